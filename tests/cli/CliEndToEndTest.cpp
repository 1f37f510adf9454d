// End-to-end tests of marlune-separate: the built program on generated audio files, with the real
// embedded model and ONNX Runtime.
#include "cli/AudioFiles.h"
#include "cli/StreamSeparation.h"
#include "inference/ModelConfig.h"
#include "engine/SeparationPipeline.h"
#include "inference/InferenceONNX.h"
#include "inference/ModelFile.h"
#include "inference/ModelResource.h"
#include "tests/support/AudioFiles.h"
#include "tests/support/CliTest.h"
#include "tests/support/ContextNetwork.h"
#include "tests/support/Files.h"
#include "tests/support/HeldNetwork.h"
#include "tests/support/TestProcess.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <xtensor/xview.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;

namespace
{
const std::string demoMixPath = MARLUNE_DEMO_MIX_PATH;

/** Writes the synthesised demo song (format from the extension). */
void makeDemo(const fs::path& path, double seconds, int rate = 44100, int channels = 2, bool floatSamples = false)
{
    fs::create_directories(path.parent_path());
    std::vector<std::string> argv{demoMixPath,  path.string(), "--seconds", std::to_string(seconds),
                                  "--rate",     std::to_string(rate), "--channels", std::to_string(channels)};
    if (floatSamples)
        argv.push_back("--float");
    const auto result = runProcess(argv);
    if (result.exitCode != 0)
        throw std::runtime_error("demo mix failed: " + result.err);
}

/** RMS of (a - b) over RMS of b, over all samples of two equally long signals. */
double relativeError(const std::vector<double>& a, const std::vector<double>& b)
{
    double error = 0.0;
    double energy = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        error += (a[i] - b[i]) * (a[i] - b[i]);
        energy += b[i] * b[i];
    }
    return std::sqrt(error / std::max(energy, 1e-30));
}

// ------------------------------------------------------------------ lengths and alignment -----

struct AlignmentCase
{
    const char* name;
    int rate;
    int channels;
    const char* inputName;
    double seconds;
    double maxRelativeError; // of (vocals + instrumental) against the input
};

class AlignmentTest : public CliTest, public ::testing::WithParamInterface<AlignmentCase>
{
};

// At the model rate the engine subtracts the vocal from the very input samples, so the stems add
// up to the input exactly; at other rates the sum goes through the 44.1 kHz round trip, and any
// misalignment of even one sample would show far above that tolerance.
TEST_P(AlignmentTest, StemsHaveTheInputsLengthAndRateAndAddUpToIt)
{
    const auto& c = GetParam();
    const fs::path input = dir / c.inputName;
    makeDemo(input, c.seconds, c.rate, c.channels, true);
    const Audio mix = readAudio(input);

    const auto result = separate({"-o", out.string(), "--bits", "32f", input.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;

    const fs::path trackDir = out / input.stem();
    EXPECT_EQ(lines(result.out), (std::vector<std::string>{(trackDir / "vocals.wav").string(),
                                                           (trackDir / "instrumental.wav").string()}));
    const auto errLines = lines(result.err);
    ASSERT_EQ(errLines.size(), 1u) << result.err;
    EXPECT_NE(errLines[0].find(input.string()), std::string::npos);
    EXPECT_NE(errLines[0].find("x real time"), std::string::npos);

    const Audio vocals = readAudio(trackDir / "vocals.wav");
    const Audio instrumental = readAudio(trackDir / "instrumental.wav");
    for (const Audio* stem : {&vocals, &instrumental})
    {
        EXPECT_EQ(stem->frames, mix.frames);
        EXPECT_EQ(stem->rate, c.rate);
        EXPECT_EQ(stem->channels, 2);
        EXPECT_EQ(stem->format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    }
    ASSERT_EQ(vocals.frames, mix.frames);
    ASSERT_EQ(instrumental.frames, mix.frames);

    std::vector<double> sum;
    std::vector<double> expected;
    double maxAbsError = 0.0;
    for (std::int64_t t = 0; t < mix.frames; ++t)
        for (int ch = 0; ch < 2; ++ch)
        {
            const double s = double(vocals.at(t, ch)) + instrumental.at(t, ch);
            const double x = mix.at(t, std::min(ch, mix.channels - 1)); // mono goes to both channels
            sum.push_back(s);
            expected.push_back(x);
            maxAbsError = std::max(maxAbsError, std::abs(s - x));
        }
    if (c.rate == 44100)
    {
        EXPECT_LT(maxAbsError, 1e-6);
    }
    EXPECT_LT(relativeError(sum, expected), c.maxRelativeError);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, AlignmentTest,
    ::testing::Values(AlignmentCase{"stereo44100", 44100, 2, "song.wav", 4.3, 1e-6},
                      AlignmentCase{"mono44100", 44100, 1, "mono song.wav", 2.5, 1e-6},
                      AlignmentCase{"stereo48000", 48000, 2, "song48.wav", 3.1, 2e-3},
                      AlignmentCase{"stereo96000", 96000, 2, "song96.wav", 2.2, 2e-3},
                      AlignmentCase{"stereo22050", 22050, 2, "song22.wav", 2.0, 2e-3}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ the stems are the engine's ---

/** Separates a whole signal with the offline pipeline directly, in one block, with the built-in model
    or the one in modelFile. */
std::pair<std::vector<double>, std::vector<double>> separateInProcess(const Audio& mix, const std::string& modelFile = "")
{
    const auto bytes = modelFile.empty() ? descrambleModel() : readModelFile(modelFile);
    auto backend = InferenceONNX::createSeparator(bytes.data(), bytes.size(), separatorModelConfig);
    SeparationPipeline pipeline(mix.rate, backend, separatorModelConfig, offlineFramesPerRun);
    const auto frames = static_cast<std::size_t>(mix.frames);
    const std::size_t total = frames + trailingSilenceFrames(mix.rate);
    xt::xarray<float> input = xt::zeros<float>({std::size_t(2), total});
    for (std::size_t t = 0; t < frames; ++t)
        for (std::size_t ch = 0; ch < 2; ++ch)
            input(ch, t) = mix.at(static_cast<std::int64_t>(t), static_cast<int>(ch));
    std::vector<double> vocal;
    std::vector<double> instrumental;
    const StemSink sink = [&](const float* const* v, const float* const* i, std::size_t n) {
        for (std::size_t t = 0; t < n && vocal.size() < 2 * frames; ++t)
            for (std::size_t ch = 0; ch < 2; ++ch)
            {
                vocal.push_back(v[ch][t]);
                instrumental.push_back(i[ch][t]);
            }
        return true;
    };
    pipeline.push(input, sink);
    pipeline.finish(sink);
    return {vocal, instrumental};
}

std::vector<double> asDoubles(const Audio& audio)
{
    return {audio.samples.begin(), audio.samples.end()};
}

// The CLI reads in blocks, the reference takes the file in one piece: the network runs on the same
// fixed grid either way, so the stems are the same to the bit (32-bit float files keep every bit).
// This also catches swapped stems, which the mixture sum cannot see.
TEST_F(CliTest, StemsMatchTheEngineRunInProcess)
{
    const fs::path input = dir / "song.wav";
    makeDemo(input, 8.0, 44100, 2, true);
    const auto result = separate({"-q", "-o", out.string(), "--bits", "32f", input.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;

    const auto [refVocal, refInstrumental] = separateInProcess(readAudio(input));
    const auto vocal = asDoubles(readAudio(out / "song" / "vocals.wav"));
    const auto instrumental = asDoubles(readAudio(out / "song" / "instrumental.wav"));
    ASSERT_EQ(refVocal.size(), vocal.size());
    EXPECT_EQ(vocal, refVocal);
    EXPECT_EQ(instrumental, refInstrumental);
}

const std::string fixtures = MARLUNE_INFERENCE_FIXTURES;

// --model separates with a model the user trained: here a stand-in network with the engine's framing,
// exported with the segment length fixed or free, whose stems differ from the built-in model's and
// match that model run in process to the bit.
TEST_F(CliTest, ModelOptionSeparatesWithThatModel)
{
    const fs::path input = dir / "song.wav";
    makeDemo(input, 8.0, 44100, 2, true);
    const auto [builtInVocal, builtInInstrumental] = separateInProcess(readAudio(input));
    for (const char* name : {"centre_mask_framed.onnx", "centre_mask_free.onnx"})
    {
        SCOPED_TRACE(name);
        const std::string model = fixtures + "/" + name;
        const auto result = separate({"-q", "--overwrite", "-o", out.string(), "--bits", "32f", "--model", model,
                                      input.string()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const auto vocal = asDoubles(readAudio(out / "song" / "vocals.wav"));

        const auto [userVocal, userInstrumental] = separateInProcess(readAudio(input), model);
        EXPECT_EQ(vocal, userVocal);
        ASSERT_EQ(builtInVocal.size(), vocal.size());
        double largest = 0.0;
        for (std::size_t i = 0; i < vocal.size(); ++i)
            largest = std::max(largest, std::abs(vocal[i] - builtInVocal[i]));
        EXPECT_GT(largest, 0.01) << "the stems are the built-in model's";
    }
}

// A model that cannot be used fails the run with one line naming the reason, and writes nothing.
TEST_F(CliTest, ModelOptionRefusesModelsItCannotUse)
{
    const fs::path input = dir / "song.wav";
    makeDemo(input, 2.0, 44100, 2, true);
    const struct
    {
        std::string model;
        const char* reason;
    } cases[] = {
        {(dir / "missing.onnx").string(), "cannot read the model file"},
        {dir.string(), "is not a regular file"},
        {fixtures + "/centre_mask_hop512.onnx", "trained with marlune_hop_size 512"},
        {fixtures + "/centre_mask.onnx", "does not record its framing"},
        {fixtures + "/garbage.bin", "cannot load the separation model"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.model);
        const auto result = separate({"-q", "-o", out.string(), "--model", c.model, input.string()});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find("cannot load the separation model"), std::string::npos) << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_FALSE(fs::exists(out / "song")) << "a stem was written";
    }
}

// A network run that fails must fail the file: the stream stops with the reason, and the stem files
// the separator was writing never reach their final names (the CLI reports the error for that file
// and exits non-zero, as for any failed input).
TEST_F(CliTest, FailedNetworkRunFailsTheFileAndLeavesNoStem)
{
    const fs::path input = dir / "song.wav";
    makeDemo(input, 8.0, 44100, 2, true);
    AudioFileReader reader(input);
    auto network = std::make_shared<HeldNetwork>(std::make_shared<ContextNetwork>());
    network->failing = true;
    SeparationPipeline pipeline(44100.0, network, separatorModelConfig, offlineFramesPerRun);
    fs::create_directories(out);
    {
        StemFileWriter writer(out / "vocals.wav", 44100, OutputContainer::Wav, SampleEncoding::Float32);
        const std::atomic<bool> cancel{false};
        const auto consume = [&](const xt::xarray<float>& vocal, const xt::xarray<float>&) { writer.write(vocal); };
        try
        {
            separateStream(pipeline, reader, consume, [](std::int64_t) {}, cancel);
            ADD_FAILURE() << "a failed network run was reported as success";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "the network run failed");
        }
    }
    EXPECT_TRUE(fs::is_empty(out)) << "an uncommitted stem file was left behind";
}

// ------------------------------------------------------------------ input formats and folders ---

// One run over a folder: every container libsndfile decodes, nested folders, a non-audio file.
TEST_F(CliTest, FolderInputReadsEveryFormatAndMirrorsSubfolders)
{
    const fs::path library = dir / "library";
    const std::map<std::string, int> inputs{{"album/one.wav", 44100}, {"two.aiff", 48000}, {"three.flac", 96000},
                                            {"four.ogg", 44100},      {"five.opus", 48000}, {"six.mp3", 44100}};
    for (const auto& [name, rate] : inputs)
        makeDemo(library / name, 1.5, rate);
    writeFile(library / "notes.txt", "not audio\n");

    const auto result = separate({"-q", "-o", out.string(), library.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");

    std::set<std::string> expectedFiles;
    for (const auto& [name, rate] : inputs)
    {
        const Audio mix = readAudio(library / name);
        const std::string track = fs::path(name).replace_extension().generic_string();
        for (const char* stem : {"vocals", "instrumental"})
        {
            const std::string file = track + "/" + stem + ".wav";
            expectedFiles.insert(file);
            SCOPED_TRACE(file);
            const Audio audio = readAudio(out / file);
            EXPECT_EQ(audio.frames, mix.frames);
            EXPECT_EQ(audio.rate, mix.rate);
            EXPECT_EQ(audio.channels, 2);
            EXPECT_EQ(audio.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
        }
    }
    EXPECT_EQ(filesBelow(out), expectedFiles);
}

// Stems written into a folder that is itself being separated must not be picked up next time.
TEST_F(CliTest, OutputFolderInsideAnInputFolderIsNotSeparatedAgain)
{
    const fs::path library = dir / "library";
    makeDemo(library / "song.wav", 1.0);
    const fs::path stems = library / "stems";
    for (int run = 0; run < 2; ++run)
    {
        const auto result = separate({"--overwrite", "-o", stems.string(), library.string()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(lines(result.out).size(), 2u) << result.out;
    }
    EXPECT_EQ(filesBelow(stems), (std::set<std::string>{"song/vocals.wav", "song/instrumental.wav"}));
}

// ------------------------------------------------------------------ output options ----------------

struct OutputCase
{
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, int> expected; // file below the output folder -> libsndfile format
};

class OutputOptionsTest : public CliTest, public ::testing::WithParamInterface<OutputCase>
{
};

TEST_P(OutputOptionsTest, WritesExactlyTheChosenStemsInTheChosenFormat)
{
    const auto& c = GetParam();
    const fs::path input = dir / "song.flac";
    makeDemo(input, 1.2, 48000);
    std::vector<std::string> args{"-q", "-o", out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(input.string());
    const auto result = separate(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;

    std::set<std::string> expectedFiles;
    for (const auto& [file, format] : c.expected)
    {
        expectedFiles.insert(file);
        SCOPED_TRACE(file);
        const Audio audio = readAudio(out / file);
        EXPECT_EQ(audio.format, format);
        EXPECT_EQ(audio.frames, readAudio(input).frames);
        EXPECT_EQ(audio.rate, 48000);
    }
    EXPECT_EQ(filesBelow(out), expectedFiles);
}

INSTANTIATE_TEST_SUITE_P(
    Options, OutputOptionsTest,
    ::testing::Values(
        OutputCase{"vocalsAsFlac16WithTemplate",
                   {"--stem", "vocals", "--format", "flac", "--bits", "16", "--name", "{stem}-{track}.{ext}"},
                   {{"vocals-song.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16}}},
        OutputCase{"instrumentalDefaults", {"--stem=instrumental"},
                   {{"song/instrumental.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24}}},
        OutputCase{"bothAsFlacInSubfolders",
                   {"--format", "flac", "--name", "flac/{track}/{stem}.{ext}"},
                   {{"flac/song/vocals.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
                    {"flac/song/instrumental.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ usage errors ------------------

struct UsageCase
{
    const char* name;
    std::vector<std::string> args;
    const char* message;
};

class UsageErrorTest : public CliTest, public ::testing::WithParamInterface<UsageCase>
{
};

TEST_P(UsageErrorTest, ExitsWithCode2AndWritesNothing)
{
    const auto& c = GetParam();
    const fs::path input = dir / "song.wav";
    makeDemo(input, 0.5);
    std::vector<std::string> args{"-o", out.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    for (auto& a : args)
        if (a == "INPUT")
            a = input.string();
    const auto result = separate(args);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(out));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, UsageErrorTest,
    ::testing::Values(UsageCase{"noInput", {}, "no input given"},
                      UsageCase{"unknownOption", {"--fast", "INPUT"}, "unknown option '--fast'"},
                      UsageCase{"missingValue", {"INPUT", "--stem"}, "--stem needs a value"},
                      UsageCase{"badStem", {"--stem", "drums", "INPUT"}, "invalid value 'drums' for --stem"},
                      UsageCase{"badFormat", {"--format", "mp3", "INPUT"}, "invalid value 'mp3' for --format"},
                      UsageCase{"badBits", {"--bits", "8", "INPUT"}, "invalid value '8' for --bits"},
                      UsageCase{"floatFlac", {"--format", "flac", "--bits", "32f", "INPUT"}, "not possible"},
                      UsageCase{"nameEscapes", {"--name", "../{track}/{stem}.{ext}", "INPUT"}, "must not leave"},
                      UsageCase{"nameEscapesLater", {"--name", "{track}/../../{stem}.{ext}", "INPUT"},
                                "must not leave"},
                      UsageCase{"nameAbsolute", {"--name", "/tmp/{track}-{stem}.{ext}", "INPUT"}, "relative"},
                      UsageCase{"nameWithoutStem", {"--name", "{track}.{ext}", "INPUT"}, "needs {stem}"},
                      UsageCase{"nameUnknownField", {"--name", "{artist}/{stem}.{ext}", "INPUT"},
                                "unknown or unclosed placeholder"},
                      UsageCase{"skipAndOverwrite", {"--skip-existing", "--overwrite", "INPUT"},
                                "--skip-existing and --overwrite contradict"},
                      UsageCase{"jobsZero", {"--jobs", "0", "INPUT"}, "invalid value '0' for --jobs"},
                      UsageCase{"jobsWord", {"-j", "many", "INPUT"}, "invalid value 'many' for --jobs"},
                      UsageCase{"shardZero", {"--shard", "0/3", "INPUT"}, "invalid value '0/3' for --shard"},
                      UsageCase{"shardBeyond", {"--shard", "4/3", "INPUT"}, "invalid value '4/3' for --shard"},
                      UsageCase{"shardNoCount", {"--shard=2", "INPUT"}, "invalid value '2' for --shard"},
                      UsageCase{"shardSigned", {"--shard", "-1/3", "INPUT"}, "invalid value '-1/3' for --shard"},
                      UsageCase{"reportMissing", {"INPUT", "--report"}, "--report needs a value"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, HelpAndVersionExitZero)
{
    const auto help = separate({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Usage: marlune-separate [options] INPUT..."), std::string::npos);
    const auto version = separate({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("marlune-separate ", 0), 0u) << version.out;
}

// ------------------------------------------------------------------ bad inputs --------------------

struct BadInputCase
{
    const char* name;
    const char* file;
    const char* message;
};

class BadInputTest : public CliTest, public ::testing::WithParamInterface<BadInputCase>
{
protected:
    /** Builds the named broken file; "missing.wav" is left absent. */
    void makeBadInput(const fs::path& path)
    {
        const std::string name = path.filename().string();
        if (name == "missing.wav")
            return;
        if (name == "garbage.wav")
            return writeFile(path, "this is a text file, not audio\n");
        if (name == "empty.wav")
            return writeFile(path, "");
        if (name == "silent.wav")
            return makeDemo(path, 0.0);
        if (name == "surround.wav")
            return makeDemo(path, 1.0, 44100, 3);
        // truncated.*: a good file cut in the middle of its audio data
        makeDemo(dir / "source" / ("whole" + path.extension().string()), 3.0);
        const std::string whole = readFile(dir / "source" / ("whole" + path.extension().string()));
        writeFile(path, whole.substr(0, whole.size() / 2));
    }
};

TEST_P(BadInputTest, FailsWithOneLineNamingTheFileAndLeavesNoOutput)
{
    const auto& c = GetParam();
    const fs::path input = dir / "in" / c.file;
    makeBadInput(input);
    const std::string before = readFile(input);

    const auto result = separate({"-o", out.string(), input.string()});
    EXPECT_EQ(result.exitCode, 1);
    const auto errLines = lines(result.err);
    ASSERT_EQ(errLines.size(), 1u) << result.err;
    EXPECT_NE(errLines[0].find(input.string()), std::string::npos) << errLines[0];
    EXPECT_NE(errLines[0].find(c.message), std::string::npos) << errLines[0];
    EXPECT_EQ(filesBelow(out), std::set<std::string>{}); // no stems and no temporary files
    EXPECT_EQ(readFile(input), before);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadInputTest,
    ::testing::Values(BadInputCase{"missing", "missing.wav", "no such file"},
                      BadInputCase{"notAudio", "garbage.wav", "cannot read as audio"},
                      BadInputCase{"zeroBytes", "empty.wav", "empty file"},
                      BadInputCase{"zeroLength", "silent.wav", "contains no audio"},
                      BadInputCase{"threeChannels", "surround.wav", "3 channels"},
                      BadInputCase{"truncatedWav", "truncated.wav", "truncated"},
                      BadInputCase{"truncatedAiff", "truncated.aiff", "truncated"},
                      BadInputCase{"truncatedFlac", "truncated.flac", "truncated"}),
    [](const auto& info) { return std::string(info.param.name); });

// A failing input does not stop the others; repeated inputs would write the same stems twice.
TEST_F(CliTest, OtherInputsAreStillProcessedAfterAFailure)
{
    const fs::path good = dir / "good.wav";
    makeDemo(good, 1.0);
    const fs::path missing = dir / "missing.wav";
    const auto result = separate({"-q", "-o", out.string(), missing.string(), good.string(), good.string()});
    EXPECT_EQ(result.exitCode, 1);
    const auto errLines = lines(result.err);
    ASSERT_EQ(errLines.size(), 2u) << result.err;
    EXPECT_NE(errLines[0].find(missing.string()), std::string::npos);
    EXPECT_NE(errLines[1].find("already the output of another input"), std::string::npos);
    EXPECT_EQ(filesBelow(out), (std::set<std::string>{"good/vocals.wav", "good/instrumental.wav"}));
    EXPECT_EQ(readAudio(out / "good" / "vocals.wav").frames, readAudio(good).frames);
}

TEST_F(CliTest, UnwritableOutputFolderIsAnErrorForTheInput)
{
    const fs::path input = dir / "song.wav";
    makeDemo(input, 0.5);
    writeFile(dir / "blocker", "a file where a folder should be\n");
    const auto result = separate({"-o", (dir / "blocker" / "stems").string(), input.string()});
    EXPECT_EQ(result.exitCode, 1);
    ASSERT_EQ(lines(result.err).size(), 1u) << result.err;
    EXPECT_NE(result.err.find(input.string()), std::string::npos);
    EXPECT_NE(result.err.find("cannot create output folder"), std::string::npos) << result.err;
}

// ------------------------------------------------------------------ inputs are never touched -----

TEST_F(CliTest, OutputPathOnAnInputIsRefused)
{
    const fs::path input = dir / "song.wav";
    makeDemo(input, 0.5);
    const std::string before = readFile(input);
    fs::create_hard_link(input, dir / "link.wav");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-o", dir.string(), "--stem", "vocals", "--name", "{track}.{ext}", input.string()},
             {"-o", dir.string(), "--stem", "vocals", "--name", "link.wav", input.string()}})
    {
        const auto result = separate(args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find("is an input file"), std::string::npos) << result.err;
        EXPECT_EQ(readFile(input), before);
    }
    EXPECT_EQ(filesBelow(dir), (std::set<std::string>{"song.wav", "link.wav"}));
}

TEST_F(CliTest, ExistingOutputIsKeptUnlessOverwriteIsGiven)
{
    const fs::path input = dir / "song.wav";
    makeDemo(input, 1.0);
    const fs::path vocals = out / "song" / "vocals.wav";
    writeFile(vocals, "precious\n");

    const auto refused = separate({"-o", out.string(), input.string()});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("already exists"), std::string::npos) << refused.err;
    EXPECT_EQ(readFile(vocals), "precious\n");
    EXPECT_EQ(filesBelow(out), std::set<std::string>{"song/vocals.wav"});

    const auto replaced = separate({"-q", "--overwrite", "-o", out.string(), input.string()});
    ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
    EXPECT_EQ(readAudio(vocals).frames, readAudio(input).frames);
    EXPECT_EQ(filesBelow(out), (std::set<std::string>{"song/vocals.wav", "song/instrumental.wav"}));
}

// ------------------------------------------------------------------ progress and interruption ----

TEST_F(CliTest, ProgressBarOnATerminalAndSilenceWithQuiet)
{
    const fs::path input = dir / "song.wav";
    makeDemo(input, 1.0);

    const auto terminal = runOnTerminal({cliPath, "-o", (dir / "tty").string(), input.string()});
    ASSERT_EQ(terminal.exitCode, 0) << terminal.out;
    EXPECT_NE(terminal.out.find("\r" + input.string()), std::string::npos) << terminal.out;
    EXPECT_NE(terminal.out.find("] 100%"), std::string::npos) << terminal.out;
    EXPECT_NE(terminal.out.find("x real time"), std::string::npos) << terminal.out;

    const auto quiet = separate({"-q", "-o", (dir / "quiet").string(), input.string()});
    ASSERT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(filesBelow(dir / "quiet"), (std::set<std::string>{"song/vocals.wav", "song/instrumental.wav"}));
}

TEST_F(CliTest, InterruptStopsCleanlyAndRemovesUnfinishedFiles)
{
    const fs::path input = dir / "long.wav";
    makeDemo(input, 90.0);
    const std::string outFile = (dir / "stdout").string();
    const std::string errFile = (dir / "stderr").string();
    const pid_t pid = startProcess({cliPath, "-o", out.string(), input.string()}, outFile, errFile);

    // Interrupt mid-stream: once stem audio is being written into the temporary files.
    ASSERT_TRUE(waitUntilWriting([](const std::string& file) { return file.find(".part-") != std::string::npos; }))
        << readFile(errFile);
    ::kill(pid, SIGINT);
    const int exitCode = waitProcess(pid, 300.0);

    EXPECT_EQ(exitCode, 130);
    EXPECT_NE(readFile(errFile).find("interrupted"), std::string::npos) << readFile(errFile);
    EXPECT_EQ(filesBelow(out), std::set<std::string>{});
}
} // namespace
