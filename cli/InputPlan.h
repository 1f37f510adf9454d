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
};

/** One input file and where its stems go; `error` set means the input fails without processing. */
struct TrackJob
{
    std::filesystem::path input;
    std::string track;
    std::vector<StemOutput> outputs;
    std::string error;
};

/** Whether a file name has one of the audio extensions searched for in folders. */
bool hasAudioExtension(const std::filesystem::path& path);

/** Fills a template's {track}, {stem} and {ext}. */
std::string expandNameTemplate(const std::string& nameTemplate, const std::string& track, const std::string& stem,
                               const std::string& ext);

/**
 * Expands folders into their audio files and assigns every input its output paths, marking the
 * inputs that cannot be processed: missing inputs, empty folders, outputs that would land on an
 * input, outputs shared with an earlier input, and existing outputs without --overwrite.
 * Files below the output folder are never picked up from a folder input.
 */
std::vector<TrackJob> planJobs(const CliOptions& options);
