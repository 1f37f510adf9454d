// marlune-separate on inputs and surroundings that break naive tools: damaged and extreme files,
// a full output file system, folders full of things that are not audio, names that try to leave
// the output folder, and an interrupt while two files are in flight. The built program, real files.
#include "tests/support/AudioFiles.h"
#include "tests/support/CliTest.h"
#include "tests/support/Files.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
/** A music-like stereo signal: a tone common to both channels plus a different one per channel. */
float song(std::int64_t frame, int channel, int rate)
{
    const double t = static_cast<double>(frame) / rate;
    return static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * t) + 0.2 * std::sin(2 * M_PI * (150.0 + 200.0 * channel) * t));
}

void writeSong(const fs::path& path, double seconds, int rate = 44100, int channels = 2,
               int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16)
{
    writeAudio(path, rate, channels, static_cast<std::int64_t>(seconds * rate), format,
               [rate](std::int64_t f, int c) { return song(f, c % 2, rate); });
}

/** frames samples of the song as 32-bit float WAV. */
void writeFrames(const fs::path& path, std::int64_t frames, int rate, int channels)
{
    writeAudio(path, rate, channels, frames, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
               [rate](std::int64_t f, int c) { return 0.5f + song(f, c % 2, rate); });
}

class CliRobustness : public CliTest
{
protected:
    CliRobustness() : CliTest("cli-robustness") {}
};

// ------------------------------------------------------------------ damaged and extreme files ----

struct FileCase
{
    const char* name;
    const char* file;
    std::function<void(const fs::path&)> make; // writes the input
    const char* message;                       // expected in the one error line, or nullptr for success
};

void corruptHeader(const fs::path& path)
{
    writeSong(path, 1.0);
    std::string bytes = readFile(path);
    std::fill(bytes.begin() + 12, bytes.begin() + 40, '\xff'); // the whole fmt chunk
    writeFile(path, bytes);
}

void corruptFlacFrames(const fs::path& path)
{
    writeSong(path, 3.0, 44100, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    std::string bytes = readFile(path);
    for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 4000; ++i)
        bytes[i] = static_cast<char>(i * 7919);
    writeFile(path, bytes);
}

void truncateInHeader(const fs::path& path)
{
    writeSong(path, 1.0);
    writeFile(path, readFile(path).substr(0, 30));
}

class FileCaseTest : public CliRobustness, public ::testing::WithParamInterface<FileCase>
{
};

// Every input either fails with one line naming it and leaves nothing in the output folder, or
// gives two stems of exactly its own length and rate that add back up to it. The input is untouched.
TEST_P(FileCaseTest, ClearErrorOrExactStems)
{
    const FileCase& c = GetParam();
    const fs::path file = dir / "in" / c.file;
    c.make(file);
    const std::string before = readFile(file);

    const auto result = separate({"-o", out.string(), "--bits", "32f", file.string()});
    EXPECT_EQ(readFile(file), before) << "the input was modified";
    if (c.message != nullptr)
    {
        EXPECT_EQ(result.exitCode, 1) << result.err;
        const auto errLines = lines(result.err);
        ASSERT_EQ(errLines.size(), 1u) << result.err;
        EXPECT_NE(errLines[0].find(file.string()), std::string::npos) << errLines[0];
        EXPECT_NE(errLines[0].find(c.message), std::string::npos) << errLines[0];
        EXPECT_EQ(filesBelow(out), std::set<std::string>{}) << "no stems and no temporary files";
        return;
    }
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(filesBelow(out), (std::set<std::string>{"track/vocals.wav", "track/instrumental.wav"}));
    const Audio mix = readAudio(file);
    const Audio vocals = readAudio(out / "track" / "vocals.wav");
    const Audio instrumental = readAudio(out / "track" / "instrumental.wav");
    for (const Audio* stem : {&vocals, &instrumental})
    {
        EXPECT_EQ(stem->rate, mix.rate);
        EXPECT_EQ(stem->channels, 2);
        EXPECT_EQ(stem->frames, mix.frames);
    }
    double error = 0.0;
    double energy = 0.0;
    for (std::int64_t f = 0; f < std::min(mix.frames, vocals.frames); ++f)
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto i = static_cast<std::size_t>(f * 2 + ch);
            const double x = mix.samples[static_cast<std::size_t>(f * mix.channels + ch % mix.channels)];
            EXPECT_TRUE(std::isfinite(vocals.samples[i]) && std::isfinite(instrumental.samples[i]));
            error += std::pow(vocals.samples[i] + instrumental.samples[i] - x, 2);
            energy += x * x;
        }
    EXPECT_LE(std::sqrt(error / std::max(energy, 1e-30)), 2e-3) << "the stems do not add up to the input";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, FileCaseTest,
    ::testing::Values(
        FileCase{"corruptHeader", "track.wav", corruptHeader, "cannot read as audio"},
        FileCase{"corruptFlacFrames", "track.flac", corruptFlacFrames, "track.flac"},
        FileCase{"truncatedInHeader", "track.wav", truncateInHeader, "track.wav"},
        FileCase{"zeroLength", "track.wav", [](const fs::path& p) { writeSong(p, 0.0); }, "contains no audio"},
        FileCase{"eightChannels", "track.wav", [](const fs::path& p) { writeSong(p, 1.0, 44100, 8); }, "8 channels"},
        FileCase{"oneSample", "track.wav", [](const fs::path& p) { writeFrames(p, 1, 44100, 2); },
                 nullptr},
        FileCase{"oneSampleMono", "track.wav", [](const fs::path& p) { writeFrames(p, 1, 44100, 1); },
                 nullptr},
        FileCase{"rate384k", "track.wav", [](const fs::path& p) { writeSong(p, 1.5, 384000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT); },
                 nullptr},
        FileCase{"rate8k", "track.wav", [](const fs::path& p) { writeSong(p, 1.5, 8000, 2, SF_FORMAT_WAV | SF_FORMAT_FLOAT); }, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ full output file system ------

/** The program's full path as the shell would find it, or "". */
std::string onPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0, end; start <= folders.size(); start = end + 1)
    {
        end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const fs::path candidate = fs::path(folders.substr(start, end - start)) / program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
    }
    return "";
}

// The output folder is a 256 KiB tmpfs, mounted in a private mount namespace (unshare as an
// unprivileged user namespace, so it needs no root), far too small for the stems of a 10 s song.
// The write fails with a clear error, nothing is left in the folder, and the input is untouched.
TEST_F(CliRobustness, FullOutputFileSystemFailsCleanly)
{
    const fs::path input = dir / "song.wav";
    writeSong(input, 10.0);
    const std::string before = readFile(input);
    fs::create_directories(out);
    const std::string script = "mount -t tmpfs -o size=256k tmpfs \"$1\" || exit 99; \"$2\" -o \"$1\" \"$3\"; rc=$?; "
                               "echo \"exit $rc\"; find \"$1\" -type f -printf 'left %P %s\\n'; exit 0";
    const std::string unshare = onPath("unshare");
    if (unshare.empty())
        GTEST_SKIP() << "unshare is not installed";
    const auto result = runProcess({unshare, "--map-root-user", "--mount", "sh", "-c", script, "sh", out.string(),
                                    cliPath, input.string()});
    if (result.exitCode == 99 || result.exitCode == 1 || result.out.find("exit ") == std::string::npos)
        GTEST_SKIP() << "cannot mount a small file system here: " << result.err;

    const auto outLines = lines(result.out);
    ASSERT_FALSE(outLines.empty());
    EXPECT_EQ(outLines.front(), "exit 1") << result.out << result.err;
    EXPECT_EQ(outLines.size(), 1u) << "files left in the full folder:\n" << result.out;
    const auto errLines = lines(result.err);
    ASSERT_EQ(errLines.size(), 1u) << result.err;
    EXPECT_NE(errLines[0].find(input.string()), std::string::npos) << errLines[0];
    EXPECT_NE(errLines[0].find("cannot write"), std::string::npos) << errLines[0];
    EXPECT_EQ(readFile(input), before);
}

// ------------------------------------------------------------------ folders and names -----------

// Thousands of files that are not audio (other extensions, none, hidden, and audio extensions on
// text) around two real songs: the others are skipped without a word, the audio-named text files
// fail one line each, and both songs are separated.
TEST_F(CliRobustness, FolderWithThousandsOfNonAudioFiles)
{
    const fs::path library = dir / "library";
    for (int i = 0; i < 3000; ++i)
    {
        static const char* names[] = {"notes-%d.txt", "cover-%d.jpg", "README-%d", ".hidden-%d.wav.swp", "sub/%d.json"};
        char name[64];
        std::snprintf(name, sizeof name, names[i % 5], i);
        writeFile(library / name, "not audio " + std::to_string(i) + "\n");
    }
    writeFile(library / "fake.wav", "text pretending to be audio\n");
    writeFile(library / "sub" / "fake.mp3", "");
    writeSong(library / "a.wav", 0.5);
    writeSong(library / "sub" / "b.wav", 0.5, 48000);

    const auto result = separate({"-q", "-o", out.string(), library.string()});
    EXPECT_EQ(result.exitCode, 1);
    const auto errLines = lines(result.err);
    ASSERT_EQ(errLines.size(), 2u) << result.err;
    EXPECT_NE(result.err.find((library / "fake.wav").string()), std::string::npos) << result.err;
    EXPECT_NE(result.err.find((library / "sub" / "fake.mp3").string()), std::string::npos) << result.err;
    EXPECT_EQ(filesBelow(out), (std::set<std::string>{"a/vocals.wav", "a/instrumental.wav", "sub/b/vocals.wav",
                                                      "sub/b/instrumental.wav"}));

    // Only non-audio files: one error for the folder, nothing written.
    fs::remove_all(out);
    fs::remove(library / "sub" / "b.wav");
    fs::remove(library / "sub" / "fake.mp3");
    const auto empty = separate({"-o", out.string(), (library / "sub").string()});
    EXPECT_EQ(empty.exitCode, 1);
    ASSERT_EQ(lines(empty.err).size(), 1u) << empty.err;
    EXPECT_NE(empty.err.find("no audio files found"), std::string::npos) << empty.err;
    EXPECT_EQ(filesBelow(out), std::set<std::string>{});
}

// Names that would leave the output folder, whether from the template or from a track name made of
// dots, are refused and nothing is written anywhere.
TEST_F(CliRobustness, NamesNeverLeaveTheOutputFolder)
{
    const fs::path inside = dir / "work";
    writeSong(inside / "in" / "song.wav", 0.5);
    writeSong(inside / "in" / "...wav", 0.5); // its track name is ".."
    const struct
    {
        std::vector<std::string> args;
        const char* message;
        int exitCode;
    } cases[] = {
        {{"--name", "../{track}/{stem}.{ext}", (inside / "in" / "song.wav").string()}, "must not leave", 2},
        {{"--name", "{track}/../../{stem}.{ext}", (inside / "in" / "song.wav").string()}, "must not leave", 2},
        {{"--name", "{track}/{stem}.{ext}", (inside / "in" / "...wav").string()}, "must stay inside", 1},
        {{"--name", "x/{track}/{stem}.{ext}", (inside / "in" / "...wav").string()}, "must stay inside", 1},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> args{"-o", (inside / "out").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto result = separate(args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(filesBelow(dir), (std::set<std::string>{"work/in/song.wav", "work/in/...wav"})) << args[3];
    }
}

// ------------------------------------------------------------------ interruption ----------------

// SIGINT while the second of two songs is being written: the first song's finished stems stay,
// the second leaves neither a final name nor a temporary file, and both inputs are unchanged.
TEST_F(CliRobustness, InterruptDuringTheSecondFileKeepsTheFirstAndRemovesTheRest)
{
    const fs::path first = dir / "in" / "first.wav";
    const fs::path second = dir / "in" / "second.wav";
    writeSong(first, 1.0);
    writeSong(second, 90.0);
    const std::string firstBytes = readFile(first);
    const std::string secondBytes = readFile(second);
    const std::string errFile = (dir / "stderr").string();
    const pid_t pid = startProcess({cliPath, "-o", out.string(), first.string(), second.string()},
                                   (dir / "stdout").string(), errFile);

    ASSERT_TRUE(waitUntilWriting([](const std::string& file) { return file.rfind("second/.", 0) == 0; }))
        << readFile(errFile);
    ::kill(pid, SIGINT);
    EXPECT_EQ(waitProcess(pid, 300.0), 130);
    EXPECT_EQ(filesBelow(out), (std::set<std::string>{"first/vocals.wav", "first/instrumental.wav"}));
    EXPECT_EQ(readAudio(out / "first" / "vocals.wav").frames, 44100);
    EXPECT_EQ(readFile(first), firstBytes);
    EXPECT_EQ(readFile(second), secondBytes);
}
} // namespace
