/*
 * Turns the command-line inputs into TrackJobs. A file argument becomes one job. A folder is
 * searched recursively for audio files, skipping directories inside the output folder. Each job
 * then gets one output path per stem from the name template. Those paths are checked in input
 * order against every input file, against outputs claimed by earlier jobs and against files
 * already on disk. Problems are recorded in the job's error text rather than thrown, so one bad
 * input leaves the others planned. The shard filter runs only after all jobs are planned.
 */
#include "cli/InputPlan.h"

#include "cli/Sharding.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{
// Resolves symlinks in the existing part of the path so that different spellings of one file
// compare equal, for example "a/./b.wav" and "a/b.wav". If resolution fails, it falls back to the
// normalised absolute path.
fs::path comparable(const fs::path& path)
{
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? fs::absolute(path).lexically_normal() : canonical;
}

bool isInside(const fs::path& path, const fs::path& folder)
{
    const auto rel = comparable(path).lexically_relative(comparable(folder));
    // Empty means the paths share no root, and a leading ".." means the path lies outside the
    // folder. The folder itself gives "." and so counts as inside.
    return !rel.empty() && *rel.begin() != "..";
}

/** Identity of every input, by resolved path and by file identity (catches hard links). */
class InputIndex
{
public:
    explicit InputIndex(const std::vector<TrackJob>& jobs)
    {
        for (const auto& job : jobs)
        {
            paths.insert(comparable(job.input));
            if (const auto id = fileId(job.input))
                ids.insert(*id);
        }
    }

    bool contains(const fs::path& path) const
    {
        const auto id = fileId(path);
        // A match on either key counts, so a hard link to an input under another name is caught
        // through its device and inode. A path that cannot be stat'ed is matched by path only.
        return paths.count(comparable(path)) > 0 || (id && ids.count(*id) > 0);
    }

private:
    static std::optional<std::pair<dev_t, ino_t>> fileId(const fs::path& path)
    {
        struct stat info{};
        if (::stat(path.c_str(), &info) != 0)
            return std::nullopt;
        return std::make_pair(info.st_dev, info.st_ino);
    }

    std::set<fs::path> paths;
    std::set<std::pair<dev_t, ino_t>> ids;
};

std::vector<fs::path> audioFilesBelow(const fs::path& folder, const fs::path& outputFolder)
{
    std::vector<fs::path> files;
    std::error_code ec;
    // An iteration error ends the search quietly, returning whatever was found before it;
    // unreadable directories are skipped.
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
    {
        if (it->is_directory(ec) && isInside(it->path(), outputFolder))
        {
            it.disable_recursion_pending(); // earlier stems must not be separated again
            continue;
        }
        if (it->is_regular_file(ec) && hasAudioExtension(it->path()))
            files.push_back(it->path());
    }
    // Sorting makes the job order independent of directory listing order, which matters because
    // earlier jobs claim shared output names first.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<TrackJob> expandInputs(const CliOptions& options)
{
    std::vector<TrackJob> jobs;
    for (const auto& arg : options.inputs)
    {
        const fs::path input(arg);
        std::error_code ec;
        const auto status = fs::status(input, ec);
        if (!fs::exists(status))
        {
            jobs.push_back({input, "", {}, "no such file or folder", arg});
            continue;
        }
        if (!fs::is_directory(status))
        {
            // The track is the file name without its extension, so "song.mp3" gives "song". A file
            // named directly is not checked for an audio extension.
            jobs.push_back({input, input.stem().string(), {}, "", arg});
            continue;
        }
        const auto files = audioFilesBelow(input, options.outputFolder);
        if (files.empty())
            jobs.push_back({input, "", {}, "no audio files found in this folder", arg});
        for (const auto& file : files)
        {
            // The track keeps the subfolders: folder "music" and file "music/a/b.flac" give track
            // "a/b" and shard key "a/b.flac", using '/' on every platform.
            const auto relative = file.lexically_relative(input);
            auto track = relative;
            track.replace_extension();
            jobs.push_back({file, track.generic_string(), {}, "", relative.generic_string()});
        }
    }
    return jobs;
}

std::vector<std::string> stemNames(StemSelection stems)
{
    switch (stems)
    {
    case StemSelection::Vocals: return {"vocals"};
    case StemSelection::Instrumental: return {"instrumental"};
    default: return {"vocals", "instrumental"};
    }
}

std::string checkRelativeName(const fs::path& relative)
{
    if (relative.empty() || relative.is_absolute())
        return "output name '" + relative.string() + "' is not a relative file name";
    // Checks each path component. A trailing separator yields an empty last component, so a name
    // like "a/" is rejected as well.
    for (const auto& part : relative)
        if (part == ".." || part == "." || part.empty())
            return "output name '" + relative.string() + "' must stay inside the output folder";
    return "";
}

void assignOutputs(TrackJob& job, const CliOptions& options)
{
    // With template "{stem}/{track}.{ext}", track "a/b" and the default folder, the vocals output
    // is "separated/vocals/a/b.wav". The first bad name stops the loop with the error set.
    const std::string ext = containerExtension(options.container);
    for (const auto& stem : stemNames(options.stems))
    {
        const fs::path relative(expandNameTemplate(options.nameTemplate, job.track, stem, ext));
        job.error = checkRelativeName(relative);
        if (!job.error.empty())
            return;
        job.outputs.push_back({stem, fs::path(options.outputFolder) / relative});
    }
}

std::string checkOutput(StemOutput& output, const InputIndex& inputs, const std::set<fs::path>& taken,
                        const CliOptions& options)
{
    // Checks run in order: collision with an input, then collision with an earlier job's output,
    // then the file already existing on disk.
    if (inputs.contains(output.path))
        return "output " + output.path.string() + " is an input file; refusing to replace it";
    if (taken.count(comparable(output.path)))
        return "output " + output.path.string() + " is already the output of another input";
    std::error_code ec;
    // Using symlink_status means a dangling symlink counts as existing. With --skip-existing, only
    // a regular file is kept, so a symlink in the way still produces an error.
    if (options.overwrite || !fs::exists(fs::symlink_status(output.path, ec)))
        return "";
    // Stems only ever reach their final names complete, so one that is there is finished.
    if (options.skipExisting && fs::is_regular_file(fs::symlink_status(output.path, ec)))
    {
        output.exists = true;
        return "";
    }
    // When --skip-existing was already given, the message suggests only --overwrite.
    return "output " + output.path.string() + " already exists (use --overwrite to replace it" +
           (options.skipExisting ? ")" : ", or --skip-existing to keep it)");
}
} // namespace

bool hasAudioExtension(const fs::path& path)
{
    static const std::set<std::string> extensions{".wav", ".wave", ".aif", ".aiff", ".aifc", ".flac",
                                                  ".ogg", ".oga",  ".opus", ".mp3"};
    std::string ext = path.extension().string();
    // Lowercased, so "SONG.WAV" matches. The cast to unsigned char keeps tolower defined for bytes
    // above 127.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return extensions.count(ext) > 0;
}

std::string expandNameTemplate(const std::string& nameTemplate, const std::string& track, const std::string& stem,
                               const std::string& ext)
{
    // Scans left to right, trying each placeholder at each position. Substituted text is not
    // rescanned, and unknown braces are copied unchanged. For example, "{track}/{stem}.{ext}" with
    // "a/b", "vocals" and "flac" gives "a/b/vocals.flac".
    const std::map<std::string, std::string> fields{{"{track}", track}, {"{stem}", stem}, {"{ext}", ext}};
    std::string result;
    for (std::size_t pos = 0; pos < nameTemplate.size();)
    {
        bool replaced = false;
        for (const auto& [key, value] : fields)
            if (nameTemplate.compare(pos, key.size(), key) == 0)
            {
                result += value;
                pos += key.size();
                replaced = true;
                break;
            }
        if (!replaced)
            result += nameTemplate[pos++];
    }
    return result;
}

std::vector<TrackJob> planJobs(const CliOptions& options)
{
    auto jobs = expandInputs(options);
    const InputIndex inputs(jobs);
    std::set<fs::path> taken;
    for (auto& job : jobs)
    {
        if (!job.error.empty())
            continue;
        assignOutputs(job, options);
        for (auto& output : job.outputs)
            if (job.error.empty())
                job.error = checkOutput(output, inputs, taken, options);
        if (job.error.empty())
            for (const auto& output : job.outputs)
                taken.insert(comparable(output.path));
    }
    // Jobs with errors are filtered by their shard key as well, so each error is reported by only
    // one shard.
    if (options.shardCount > 1)
        jobs.erase(std::remove_if(jobs.begin(), jobs.end(),
                                  [&](const TrackJob& job) {
                                      return !belongsToShard(job.shardKey, options.shardIndex, options.shardCount);
                                  }),
                   jobs.end());
    return jobs;
}

bool TrackJob::skipped() const
{
    // A job with an error, or with no outputs, is never skipped.
    return error.empty() && !outputs.empty() &&
           std::all_of(outputs.begin(), outputs.end(), [](const StemOutput& output) { return output.exists; });
}
