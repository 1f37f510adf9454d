#pragma once

#include "cli/CliOptions.h"

#include <filesystem>
#include <string>
#include <vector>

/** One stem file a job writes. */
struct StemOutput
{
    std::string stem; // "vocals" or "instrumental"
    std::filesystem::path path;
    bool exists = false; // already in place and kept (--skip-existing): not written again
};

/** One input file and where its stems go; `error` set means the input fails without processing. */
struct TrackJob
{
    std::filesystem::path input;
    std::string track;
    std::vector<StemOutput> outputs;
    std::string error;
    std::string shardKey; // the input's path relative to the folder given, or the argument itself

    /** Every stem is already in place (--skip-existing): nothing to do. */
    bool skipped() const;
};

/** Whether a file name has one of the audio extensions searched for in folders. */
bool hasAudioExtension(const std::filesystem::path& path);

/** Fills a template's {track}, {stem} and {ext}. */
std::string expandNameTemplate(const std::string& nameTemplate, const std::string& track, const std::string& stem,
                               const std::string& ext);

/**
 * Expands folders into their audio files and assigns every input its output paths, marking the
 * inputs that cannot be processed: missing inputs, empty folders, outputs that would land on an
 * input, outputs shared with an earlier input, and existing outputs without --overwrite or
 * --skip-existing (which marks them as existing instead). Files below the output folder are never
 * picked up from a folder input. Keeps only the inputs of the chosen --shard, decided after every
 * input was planned, so that all shards agree on every input's outputs and errors.
 */
std::vector<TrackJob> planJobs(const CliOptions& options);
