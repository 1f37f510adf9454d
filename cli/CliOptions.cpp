/*
 * Turns the argument list into a CliOptions, or into the first error met. Each argument is either
 * an input, a flag from applyFlag, or an option from the valueOptions table, whose parser writes
 * the field and reports whether the value was acceptable. Only after the whole list is read does
 * crossCheck test combinations, including the name template through validateNameTemplate. Later
 * values overwrite earlier ones, and options and inputs may be mixed in any order.
 */
#include "cli/CliOptions.h"

#include <filesystem>
#include <functional>
#include <map>

namespace
{
bool parseStems(const std::string& value, CliOptions& options)
{
    // Only exact lower-case names match; options are left untouched on failure.
    static const std::map<std::string, StemSelection> names{
        {"vocals", StemSelection::Vocals}, {"instrumental", StemSelection::Instrumental}, {"both", StemSelection::Both}};
    const auto it = names.find(value);
    if (it == names.end())
        return false;
    options.stems = it->second;
    return true;
}

bool parseContainer(const std::string& value, CliOptions& options)
{
    // Anything but exactly wav or flac is rejected.
    if (value == "wav")
        options.container = OutputContainer::Wav;
    else if (value == "flac")
        options.container = OutputContainer::Flac;
    else
        return false;
    return true;
}

bool parseEncoding(const std::string& value, CliOptions& options)
{
    // 32f is only a spelling here; whether FLAC can take it is decided later in crossCheck.
    static const std::map<std::string, SampleEncoding> names{
        {"16", SampleEncoding::Pcm16}, {"24", SampleEncoding::Pcm24}, {"32f", SampleEncoding::Float32}};
    const auto it = names.find(value);
    if (it == names.end())
        return false;
    options.encoding = it->second;
    return true;
}

/** A whole decimal number in [low, high], nothing else (no sign, no spaces, no trailing text). */
bool parseBoundedInt(const std::string& value, int low, int high, int& result)
{
    // The nine-digit cap keeps stoi below int's range (at most 999999999), and the digit check
    // refuses signs, spaces and trailing text, while leading zeros are accepted: 007 gives 7.
    if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int parsed = std::stoi(value);
    if (parsed < low || parsed > high)
        return false;
    result = parsed;
    return true;
}

bool parseJobs(const std::string& value, CliOptions& options)
{
    if (value == "auto")
    {
        // Zero stands for auto, which the bounded range below can never produce.
        options.jobs = 0;
        return true;
    }
    return parseBoundedInt(value, 1, 1024, options.jobs);
}

bool parseShard(const std::string& value, CliOptions& options)
{
    const auto slash = value.find('/');
    if (slash == std::string::npos)
        return false;
    int index = 0;
    int count = 0;
    // E.g. 3/8 gives index 3 of 8; 0/4 and 5/4 fail the bounds, and 3/8/2 fails because 8/2 is not
    // all digits. Options are written only once both parts pass.
    if (!parseBoundedInt(value.substr(0, slash), 1, 1000000, index) ||
        !parseBoundedInt(value.substr(slash + 1), 1, 1000000, count) || index > count)
        return false;
    options.shardIndex = index;
    options.shardCount = count;
    return true;
}

struct ValueOption
{
    // Writes the parsed value into the options and returns false when the value is refused.
    std::function<bool(const std::string&, CliOptions&)> apply;
    // Wording of the accepted values, used in both the missing-value and the invalid-value
    // message.
    const char* expected;
};

const std::map<std::string, ValueOption>& valueOptions()
{
    // Built once on first use. The lambdas refuse an empty value, so --out= is reported as invalid
    // rather than setting an empty folder.
    static const std::map<std::string, ValueOption> options{
        {"--out", {[](const std::string& v, CliOptions& o) { o.outputFolder = v; return !v.empty(); }, "a folder"}},
        {"--stem", {parseStems, "vocals, instrumental or both"}},
        {"--format", {parseContainer, "wav or flac"}},
        {"--bits", {parseEncoding, "16, 24 or 32f"}},
        {"--name", {[](const std::string& v, CliOptions& o) { o.nameTemplate = v; return !v.empty(); }, "a template"}},
        {"--model", {[](const std::string& v, CliOptions& o) { o.modelFile = v; return !v.empty(); }, "an ONNX model file"}},
        {"--jobs", {parseJobs, "a number of files from 1 to 1024, or auto"}},
        {"--shard", {parseShard, "K/N with 1 <= K <= N"}},
        {"--report", {[](const std::string& v, CliOptions& o) { o.reportFile = v; return !v.empty(); }, "a file"}},
    };
    return options;
}

/** Applies one flag without a value; false when the name is not such a flag. */
bool applyFlag(const std::string& name, CliOptions& options)
{
    // Matched on the whole argument, so --quiet=1 does not match here and later fails as an
    // unknown option.
    if (name == "--overwrite")
        options.overwrite = true;
    else if (name == "--skip-existing")
        options.skipExisting = true;
    else if (name == "-q" || name == "--quiet")
        options.quiet = true;
    else if (name == "-h" || name == "--help")
        options.showHelp = true;
    else if (name == "--version")
        options.showVersion = true;
    else
        return false;
    return true;
}

std::string crossCheck(const CliOptions& options)
{
    // Checks run in this order and the first failure is the one reported; an empty string means no
    // error, as validateNameTemplate also returns.
    if (options.container == OutputContainer::Flac && options.encoding == SampleEncoding::Float32)
        return "--bits 32f is not possible with --format flac (FLAC stores integer samples only)";
    if (options.overwrite && options.skipExisting)
        return "--skip-existing and --overwrite contradict each other (keep existing stems, or replace them)";
    if (options.inputs.empty())
        return "no input given";
    return validateNameTemplate(options.nameTemplate, options.stems);
}
} // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args)
{
    ParsedCommandLine result;
    CliOptions& options = result.options;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i)
    {
        std::string arg = args[i];
        // Empty strings, words without a leading dash and a lone dash are inputs, and after --
        // every argument is.
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-")
        {
            options.inputs.push_back(arg);
            continue;
        }
        if (arg == "--")
        {
            optionsEnded = true;
            continue;
        }
        // Flags are tried before any = is split off.
        if (applyFlag(arg, options))
            continue;

        std::string value;
        bool hasInlineValue = false;
        // Only arguments starting with -- are split at the first =, so -o=x stays whole and is
        // reported as an unknown option.
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos)
        {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasInlineValue = true;
        }
        // The short forms are mapped after the split, so they take their value only from the next
        // argument.
        if (arg == "-o")
            arg = "--out";
        else if (arg == "-j")
            arg = "--jobs";
        const auto option = valueOptions().find(arg);
        if (option == valueOptions().end())
        {
            // Quotes the argument as given, before any = was split off.
            result.error = "unknown option '" + args[i] + "'";
            return result;
        }
        if (!hasInlineValue)
        {
            if (i + 1 >= args.size())
            {
                result.error = "option " + arg + " needs a value (" + option->second.expected + ")";
                return result;
            }
            // The next argument is taken as the value even if it starts with a dash, so --out
            // --quiet names a folder called --quiet.
            value = args[++i];
        }
        if (!option->second.apply(value, options))
        {
            result.error = "invalid value '" + value + "' for " + arg + " (expected " + option->second.expected + ")";
            return result;
        }
    }
    // Help and version skip the cross-checks, so asking for help without any input is not an
    // error.
    if (!options.showHelp && !options.showVersion)
        result.error = crossCheck(options);
    return result;
}

std::string validateNameTemplate(const std::string& nameTemplate, StemSelection stems)
{
    // A sample name with each placeholder replaced by x, so the path checks below see a real
    // shape: {track}/{stem}.{ext} becomes x/x.x.
    std::string probe;
    for (std::size_t pos = 0; pos < nameTemplate.size();)
    {
        if (nameTemplate[pos] != '{')
        {
            probe += nameTemplate[pos++];
            continue;
        }
        const auto close = nameTemplate.find('}', pos);
        // An unclosed brace gives an empty field, which fails the test below like an unknown
        // placeholder.
        const std::string field = close == std::string::npos ? "" : nameTemplate.substr(pos, close - pos + 1);
        if (field != "{track}" && field != "{stem}" && field != "{ext}")
            return "--name template '" + nameTemplate + "': unknown or unclosed placeholder at '" +
                   nameTemplate.substr(pos) + "' (use {track}, {stem}, {ext})";
        probe += "x";
        pos = close + 1;
    }
    if (probe.empty())
        return "--name template must not be empty";
    const std::filesystem::path path(probe);
    // The leading slash is checked separately from is_absolute.
    if (path.is_absolute() || probe.front() == '/')
        return "--name template '" + nameTemplate + "' must be relative to the output folder";
    // Each component is tested, so {track}/../x is refused as well as a leading ...
    for (const auto& part : path)
        if (part == "..")
            return "--name template '" + nameTemplate + "' must not leave the output folder ('..')";
    // A trailing slash would name a folder, e.g. {track}/.
    if (probe.back() == '/')
        return "--name template '" + nameTemplate + "' names a folder, not a file";
    // Without {stem} both stems would get the same path.
    if (stems == StemSelection::Both && nameTemplate.find("{stem}") == std::string::npos)
        return "--name template '" + nameTemplate + "' needs {stem} when both stems are written";
    return "";
}

const char* containerExtension(OutputContainer container)
{
    // Any container other than FLAC gets the wav extension, the same rule as the writer's format
    // choice.
    return container == OutputContainer::Flac ? "flac" : "wav";
}

std::string usageText()
{
    // Plain text, not checked against valueOptions or applyFlag, so an added option has to be
    // listed here by hand.
    return R"(Usage: marlune-separate [options] INPUT...

Splits each INPUT (an audio file, or a folder searched recursively for audio files) into a
vocal and an instrumental stem with the same sample rate and length as the input.
Reads WAV, AIFF, FLAC, Ogg Vorbis, Opus and MP3; mono input is written as stereo.

Options:
  -o, --out DIR          output folder (default: separated)
      --stem WHICH       vocals, instrumental or both (default: both)
      --format FMT       wav or flac (default: wav)
      --bits B           16, 24 or 32f (32-bit float, WAV only) (default: 24)
      --name TEMPLATE    output path below DIR, with {track}, {stem}, {ext}
                         (default: {track}/{stem}.{ext}; {track} is the input's name without
                         extension, prefixed by its sub-folder for inputs found in a folder)
      --model FILE       separate with this ONNX model (exported by our training) instead of
                         the built-in one; a model framed otherwise is refused
      --overwrite        replace existing output files (otherwise they are an error)
      --skip-existing    skip an input whose stems all exist (listed as skipped); write only
                         the missing stems of one that has some; not with --overwrite
  -j, --jobs N           separate N files at once (default: 1); auto: one per core, each with a
                         single-threaded network; the stems are the same as with --jobs 1
      --shard K/N        take only shard K of N (1 <= K <= N): inputs are split by their path
                         relative to the folder given (or the name given for files), so N
                         processes with the same arguments cover every input exactly once
      --report FILE      write one JSON line per input (path, outcome, message, outputs,
                         audio_seconds, wall_seconds), flushed as each input ends
  -q, --quiet            no progress or summary output, errors only
      --version          print the version and exit
  -h, --help             print this help and exit

Exit status: 0 all inputs separated or skipped, 1 at least one input failed, 2 usage error,
130 interrupted.
)";
}
