// marlune-separate on a whole library: --shard splits, --jobs, --skip-existing after a killed run and
// --report lines. The planner in process where only the split is in question; the built program,
// the real model and real files for everything the stems depend on.
#include "cli/CliOptions.h"
#include "cli/InputPlan.h"
#include "cli/RunReport.h"
#include "tests/support/AudioFiles.h"
#include "tests/support/CliTest.h"
#include "tests/support/Files.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{
/** A short stereo song whose tones depend on `pitch`, so that every song has stems of its own. */
void writeSong(const fs::path& path, double seconds, int pitch)
{
    constexpr int rate = 44100;
    writeAudio(path, rate, 2, static_cast<std::int64_t>(seconds * rate), SF_FORMAT_WAV | SF_FORMAT_PCM_16,
               [pitch](std::int64_t f, int c) {
                   const double t = static_cast<double>(f) / rate;
                   return static_cast<float>(0.3 * std::sin(2 * M_PI * (220.0 + 37.0 * pitch) * t) +
                                             0.2 * std::sin(2 * M_PI * (90.0 + 11.0 * pitch + 50.0 * c) * t));
               });
}

/** Every file below a folder with its bytes, reports and hidden temporary files left out. */
std::map<std::string, std::string> stemFiles(const fs::path& folder)
{
    std::map<std::string, std::string> result;
    for (const auto& file : filesBelow(folder))
        if (file.find("/.") == std::string::npos && file[0] != '.' && file.size() > 4 &&
            file.compare(file.size() - 4, 4, ".wav") == 0)
            result[file] = readFile(folder / file);
    return result;
}

/** The value of a top-level "key":"string" field of a report line ("" when absent). */
std::string stringField(const std::string& line, const std::string& key)
{
    const std::string start = "\"" + key + "\":\"";
    const auto begin = line.find(start);
    if (begin == std::string::npos)
        return "";
    const auto end = line.find("\",\"", begin + start.size());
    return line.substr(begin + start.size(), end - begin - start.size());
}

// ------------------------------------------------------------------ shards -------------------------

// Names that stay distinct as tracks when named one by one, where only the file name counts.
const std::vector<std::string> librarySongs{"a.wav",        "b.flac",       "c.wav",           "album/01.wav",
                                            "album/02.wav", "album/03.wav", "album/cd2/x.wav", "live/\u00e9.wav",
                                            "live/e.wav",   "z z.wav",      "other/d.wav",     "other/f.mp3"};

/** The relative paths of the songs that planJobs gives this shard. */
std::set<std::string> shardOf(const std::vector<std::string>& inputs, const fs::path& root, int index, int count)
{
    CliOptions options;
    options.inputs = inputs;
    options.outputFolder = (root / "out").string();
    options.shardIndex = index;
    options.shardCount = count;
    std::set<std::string> songs;
    for (const auto& job : planJobs(options))
    {
        EXPECT_EQ(job.error, "") << job.input;
        const auto relative = fs::weakly_canonical(job.input).lexically_relative(fs::weakly_canonical(root)).generic_string();
        EXPECT_TRUE(songs.insert(relative).second) << relative << " twice in one shard";
    }
    return songs;
}

class ShardSplitTest : public CliTest, public ::testing::WithParamInterface<int>
{
};

// N shards of a folder cover every song exactly once, and a song's shard is decided by its path
// below the folder given: the same folder at another place (another node's mount point) splits the
// same way, and so do the songs named one by one in any order.
TEST_P(ShardSplitTest, ShardsCoverEverySongExactlyOnceWhateverTheOrderAndPlace)
{
    const int count = GetParam();
    for (const auto& place : {"here", "elsewhere/mounted"})
        for (const auto& song : librarySongs)
            writeFile(dir / place / "library" / song, "a song\n");
    const std::set<std::string> all(librarySongs.begin(), librarySongs.end());

    std::vector<std::string> forward;
    for (const auto& song : librarySongs)
        forward.push_back(song);
    const std::vector<std::string> backward(forward.rbegin(), forward.rend());
    std::vector<std::string> rotated(forward.begin() + 5, forward.end());
    rotated.insert(rotated.end(), forward.begin(), forward.begin() + 5);

    std::set<std::string> covered;
    std::size_t total = 0;
    for (int index = 1; index <= count; ++index)
    {
        const auto here = shardOf({(dir / "here" / "library").string()}, dir / "here" / "library", index, count);
        const auto elsewhere = shardOf({(dir / "elsewhere/mounted/library").string()},
                                       dir / "elsewhere/mounted/library", index, count);
        EXPECT_EQ(here, elsewhere) << "shard " << index << "/" << count;
        covered.insert(here.begin(), here.end());
        total += here.size();

        // Named one by one (relative to the working folder, as on a command line run there).
        const fs::path previous = fs::current_path();
        fs::current_path(dir / "here" / "library");
        const auto inForward = shardOf(forward, ".", index, count);
        const auto inBackward = shardOf(backward, ".", index, count);
        const auto inRotated = shardOf(rotated, ".", index, count);
        fs::current_path(previous);
        EXPECT_EQ(inForward, here) << "shard " << index << "/" << count;
        EXPECT_EQ(inBackward, here) << "shard " << index << "/" << count;
        EXPECT_EQ(inRotated, here) << "shard " << index << "/" << count;
    }
    EXPECT_EQ(covered, all);
    EXPECT_EQ(total, all.size()); // no song in two shards
}

INSTANTIATE_TEST_SUITE_P(Counts, ShardSplitTest, ::testing::Values(1, 2, 3, 4, 5));

// ------------------------------------------------------------------ splits equal one run ----------

struct SplitCase
{
    const char* name;
    std::vector<std::vector<std::string>> runs; // extra arguments of each run, into one output folder
};

class SplitRunTest : public CliTest, public ::testing::WithParamInterface<SplitCase>
{
};

// However the work is split, across processes (--shard) or threads (--jobs), the stems are those of
// one plain run byte for byte (32-bit float keeps every bit of the network's output).
TEST_P(SplitRunTest, StemsEqualOnePlainRunByteForByte)
{
    const fs::path library = dir / "library";
    for (int i = 0; i < 5; ++i)
        writeSong(library / (i < 3 ? "set/" : "") / ("song " + std::to_string(i) + ".wav"), 1.0 + 0.4 * i, i);
    const auto plain = separate({"-q", "--bits", "32f", "-o", (dir / "plain").string(), library.string()});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    const auto expected = stemFiles(dir / "plain");
    ASSERT_EQ(expected.size(), 10u);

    std::vector<std::string> reported;
    int runIndex = 0;
    for (const auto& extra : GetParam().runs)
    {
        const fs::path report = dir / ("report-" + std::to_string(runIndex++) + ".jsonl");
        std::vector<std::string> args{"-q", "--bits", "32f", "-o", out.string(), "--report", report.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(library.string());
        const auto result = separate(args);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        for (const auto& line : lines(readFile(report)))
        {
            EXPECT_EQ(stringField(line, "outcome"), "separated") << line;
            reported.push_back(stringField(line, "path"));
        }
    }
    EXPECT_EQ(stemFiles(out), expected);
    std::sort(reported.begin(), reported.end());
    std::vector<std::string> songs;
    for (const auto& file : filesBelow(library))
        songs.push_back((library / file).string());
    EXPECT_EQ(reported, songs); // every song once across the runs' reports
}

INSTANTIATE_TEST_SUITE_P(
    Splits, SplitRunTest,
    ::testing::Values(SplitCase{"jobs2", {{"--jobs", "2"}}}, SplitCase{"jobsAuto", {{"-j", "auto"}}},
                      SplitCase{"threeShards", {{"--shard", "1/3"}, {"--shard", "2/3"}, {"--shard", "3/3"}}},
                      SplitCase{"twoShardsTwoJobs", {{"--shard=2/2", "--jobs=2"}, {"--shard=1/2", "--jobs=2"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ resuming -----------------------

struct FileIdentity
{
    ino_t inode;
    std::int64_t mtimeNs;
    bool operator==(const FileIdentity& other) const { return inode == other.inode && mtimeNs == other.mtimeNs; }
};

FileIdentity identityOf(const fs::path& file)
{
    struct stat info{};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    return {info.st_ino, static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

// A run killed outright (SIGKILL: no clean-up) while it writes the second of two songs leaves the
// first song's stems and a partial temporary file. Run again with --skip-existing, it skips the
// first song without touching its stems, separates the second, and the stems are those of an
// uninterrupted run; the leftover temporary file never takes a final name.
TEST_F(CliTest, SkipExistingFinishesAKilledRunWithoutRewritingFinishedStems)
{
    const fs::path library = dir / "library";
    writeSong(library / "1 first.wav", 1.5, 1);
    writeSong(library / "2 second.wav", 40.0, 2);
    const auto plain = separate({"-q", "-o", (dir / "plain").string(), library.string()});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;

    const pid_t pid = startProcess({cliPath, "-o", out.string(), library.string()}, (dir / "stdout").string(),
                                   (dir / "stderr").string());
    ASSERT_TRUE(waitUntilWriting([](const std::string& file) {
        return file.rfind("2 second/.", 0) == 0 && file.find(".part-") != std::string::npos;
    })) << readFile(dir / "stderr");
    ::kill(pid, SIGKILL);
    EXPECT_EQ(waitProcess(pid, 60.0), 128 + SIGKILL);
    const std::set<std::string> finished{"1 first/instrumental.wav", "1 first/vocals.wav"};
    ASSERT_EQ(stemFiles(out).size(), 2u);
    std::vector<std::string> leftovers;
    for (const auto& file : filesBelow(out))
        if (!finished.count(file))
            leftovers.push_back(file);
    ASSERT_FALSE(leftovers.empty()) << "the kill left no partial file behind";
    const auto firstVocals = identityOf(out / "1 first/vocals.wav");
    const auto firstInstrumental = identityOf(out / "1 first/instrumental.wav");

    const fs::path report = dir / "report.jsonl";
    const auto again = separate({"--skip-existing", "--report", report.string(), "-o", out.string(), library.string()});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.err.find((library / "1 first.wav").string() + ": skipped"), std::string::npos) << again.err;
    EXPECT_EQ(lines(again.out), (std::vector<std::string>{(out / "2 second/vocals.wav").string(),
                                                          (out / "2 second/instrumental.wav").string()}));
    EXPECT_EQ(identityOf(out / "1 first/vocals.wav"), firstVocals);
    EXPECT_EQ(identityOf(out / "1 first/instrumental.wav"), firstInstrumental);
    EXPECT_EQ(stemFiles(out), stemFiles(dir / "plain"));
    const auto reportLines = lines(readFile(report));
    ASSERT_EQ(reportLines.size(), 2u);
    EXPECT_EQ(stringField(reportLines[0], "outcome"), "skipped");
    EXPECT_EQ(stringField(reportLines[1], "outcome"), "separated");
}

// A song with one stem in place (a run ended between its two renames) gets only the other one; the
// one in place is kept as it is.
TEST_F(CliTest, SkipExistingWritesOnlyTheMissingStem)
{
    const fs::path song = dir / "song.wav";
    writeSong(song, 1.0, 3);
    const auto plain = separate({"-q", "-o", (dir / "plain").string(), song.string()});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    fs::create_directories(out / "song");
    fs::copy_file(dir / "plain/song/vocals.wav", out / "song/vocals.wav");
    const auto vocals = identityOf(out / "song/vocals.wav");

    const auto result = separate({"--skip-existing", "-o", out.string(), song.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(lines(result.out), std::vector<std::string>{(out / "song/instrumental.wav").string()});
    EXPECT_EQ(identityOf(out / "song/vocals.wav"), vocals);
    EXPECT_EQ(stemFiles(out), stemFiles(dir / "plain"));
}

// Ctrl-C with files in flight on several threads: every one of them stops and removes its
// temporary files, and the run ends as interrupted.
TEST_F(CliTest, InterruptStopsEveryJobInFlight)
{
    const fs::path library = dir / "library";
    for (int i = 0; i < 3; ++i)
        writeSong(library / ("long " + std::to_string(i) + ".wav"), 40.0, i);
    const std::string errFile = (dir / "stderr").string();
    const pid_t pid = startProcess({cliPath, "--jobs", "2", "-o", out.string(), library.string()},
                                   (dir / "stdout").string(), errFile);
    ASSERT_TRUE(waitUntilWriting([](const std::string& file) { return file.find(".part-") != std::string::npos; }))
        << readFile(errFile);
    ::kill(pid, SIGINT);
    EXPECT_EQ(waitProcess(pid, 300.0), 130);
    EXPECT_NE(readFile(errFile).find("interrupted"), std::string::npos) << readFile(errFile);
    EXPECT_EQ(filesBelow(out), std::set<std::string>{}); // no song of 40 s could finish in the meantime
}

// ------------------------------------------------------------------ reports ------------------------

// One line per input, in a form a JSON reader takes: a failed input with its message, a skipped one,
// a separated one, and file names that need escaping.
TEST_F(CliTest, ReportHasALinePerInputWithItsOutcome)
{
    const fs::path good = dir / "in" / "quote\" back\\slash.wav";
    writeSong(good, 1.0, 4);
    const fs::path skipped = dir / "in" / "done.wav";
    writeSong(skipped, 1.0, 5);
    writeFile(out / "done" / "vocals.wav", "finished earlier\n");
    writeFile(out / "done" / "instrumental.wav", "finished earlier\n");
    const fs::path broken = dir / "in" / "broken.wav";
    writeFile(broken, "not audio\n");
    const fs::path report = dir / "report.jsonl";

    const auto result = separate({"-q", "--skip-existing", "--report", report.string(), "-o", out.string(),
                                  broken.string(), skipped.string(), good.string()});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    const auto reportLines = lines(readFile(report));
    ASSERT_EQ(reportLines.size(), 3u) << readFile(report);

    const auto outputs = [&](const std::string& track) {
        return "\"outputs\":[" + jsonString((out / track / "vocals.wav").string()) + "," +
               jsonString((out / track / "instrumental.wav").string()) + "],";
    };
    const struct
    {
        std::string start; // the line up to the wall time, which varies
    } expected[] = {
        {"{\"path\":" + jsonString(broken.string()) + ",\"outcome\":\"failed\",\"message\":\"cannot read as audio: " +
         "Format not recognised.\",\"outputs\":[],\"audio_seconds\":0.000,\"wall_seconds\":"},
        {"{\"path\":" + jsonString(skipped.string()) + ",\"outcome\":\"skipped\",\"message\":\"all stems exist\"," +
         outputs("done") + "\"audio_seconds\":0.000,\"wall_seconds\":"},
        {"{\"path\":" + jsonString(good.string()) + ",\"outcome\":\"separated\",\"message\":\"\"," +
         outputs("quote\" back\\slash") + "\"audio_seconds\":1.000,\"wall_seconds\":"},
    };
    for (std::size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(reportLines[i].substr(0, expected[i].start.size()), expected[i].start);
        EXPECT_EQ(reportLines[i].back(), '}');
    }
    EXPECT_NE(readFile(report).find("quote\\\" back\\\\slash.wav"), std::string::npos) << readFile(report);
    EXPECT_EQ(readFile(out / "done" / "vocals.wav"), "finished earlier\n");
}

TEST(ReportLineTest, StringsAreEscapedIntoValidJson)
{
    const struct
    {
        std::string text;
        std::string json;
    } cases[] = {
        {"plain/path.wav", "\"plain/path.wav\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nbreak\ttab\rret", "\"line\\nbreak\\ttab\\rret\""},
        {std::string("nul\0bell\x07", 9), "\"nul\\u0000bell\\u0007\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5\""},
        {"latin1 caf\xe9.wav", "\"latin1 caf\\ufffd.wav\""},
        {"cut \xe2\x82", "\"cut \\ufffd\\ufffd\""},
        {"overlong \xc0\xaf", "\"overlong \\ufffd\\ufffd\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jsonString(c.text), c.json);
}
} // namespace
