#pragma once

#include <string>
#include <vector>

/** Which stems a run writes. */
enum class StemSelection
{
    Vocals,
    Instrumental,
    Both
};

/** Container of the written stems. */
enum class OutputContainer
{
    Wav,
    Flac
};

/** Sample encoding of the written stems. */
enum class SampleEncoding
{
    Pcm16,
    Pcm24,
    Float32
};

/** Everything the command line decides; defaults are the documented ones. */
struct CliOptions
{
    std::vector<std::string> inputs;
    std::string outputFolder = "separated";
    StemSelection stems = StemSelection::Both;
    OutputContainer container = OutputContainer::Wav;
    SampleEncoding encoding = SampleEncoding::Pcm24;
    std::string nameTemplate = "{track}/{stem}.{ext}";
    std::string modelFile; // empty: the built-in model
    int jobs = 1;          // files separated at once; 0: one per core
    int shardIndex = 1;    // this process takes shard shardIndex of shardCount (1-based)
    int shardCount = 1;
    bool skipExisting = false;
    std::string reportFile; // empty: no report
    bool overwrite = false;
    bool quiet = false;
    bool showHelp = false;
    bool showVersion = false;
};

/** Outcome of parsing: options, or a one-line usage error when `error` is not empty. */
struct ParsedCommandLine
{
    CliOptions options;
    std::string error;
};

/** Parses the arguments after the program name. Never throws. */
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

/** Checks a --name template on its own: known placeholders only, relative, no "..", and {stem}
    present when two stems would otherwise share one file name. Returns an error text or "". */
std::string validateNameTemplate(const std::string& nameTemplate, StemSelection stems);

/** The --help text. */
std::string usageText();

/** File extension (without dot) of a container. */
const char* containerExtension(OutputContainer container);
