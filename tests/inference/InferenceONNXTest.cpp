/*
 * Tests the ONNX inference backend as callers see it: creating a session from model bytes, the
 * walk over execution providers and the lines it logs, shape checks at create and at run, run
 * timing, and how failures are logged and reported. Helpers load fixture bytes, make seeded random
 * segments, check that an identity network hands its input back, and compare captured log lines in
 * order, where a trailing "*" in an expected line stands for the runtime's own text. Expected
 * lines are built from the tag plus fixed message texts, so a change to any backend message must
 * be made here too.
 */
#include "inference/InferenceONNX.h"

#include <algorithm>
#include <cstdlib>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include "tests/support/LogCapture.h"

using ::testing::HasSubstr;

namespace
{
// The full segment shape. The cases below show it as 1x4x256x2048, which is 2097152 floats.
constexpr Shape networkShape = separatorShape(separatorModelConfig);

// An empty read is treated as a missing fixture and throws, so a test fails here instead of
// handing zero bytes to create.
std::vector<std::uint8_t> fixture(const std::string& name)
{
    const std::string text = readFile(std::string(MARLUNE_INFERENCE_FIXTURES) + "/" + name);
    if (text.empty())
        throw std::runtime_error("missing fixture " + name);
    return {text.begin(), text.end()};
}

// A fixed seed gives the same segment on every run. The range (-0.9, 0.9) keeps the first element
// inside (-1, 1), which the fails_on_large_first network needs for a normal run.
std::vector<float> randomSegment(std::size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> values(-0.9f, 0.9f);
    std::vector<float> segment(count);
    std::generate(segment.begin(), segment.end(), [&] { return values(generator); });
    return segment;
}

/** The session really works: the identity network hands back what it was given. */
void expectIdentityRuns(IInference& inference, const Shape& shape = networkShape)
{
    // The output starts as zeros, so the equality below also shows that the run actually wrote the
    // input through.
    const auto input = randomSegment(shape.elementCount(), 7);
    std::vector<float> output(input.size(), 0.0f);
    EXPECT_TRUE(inference.run(input.data(), output.data(), shape));
    EXPECT_EQ(output, input);
}

// The star form also needs at least one character of runtime text. With "abc*", "abc" fails
// because its size 3 is not above 3, while "abcX" passes.
bool matches(const std::string& message, const std::string& expected)
{
    // A trailing "*" stands for the runtime's own text, which varies between builds.
    if (!expected.empty() && expected.back() == '*')
        return message.size() > expected.size() - 1 && message.compare(0, expected.size() - 1, expected, 0, expected.size() - 1) == 0;
    return message == expected;
}

// Count and order must both agree. On a mismatch both lists are printed in one failure, labelled
// with the context.
void expectMessages(const std::vector<std::string>& actual, const std::vector<std::string>& expected, const std::string& context)
{
    bool same = actual.size() == expected.size();
    for (std::size_t i = 0; same && i < actual.size(); ++i)
        same = matches(actual[i], expected[i]);
    if (same)
        return;
    std::string text = "actual log lines:\n";
    for (const auto& line : actual)
        text += "  " + line + "\n";
    text += "expected:\n";
    for (const auto& line : expected)
        text += "  " + line + "\n";
    ADD_FAILURE() << context << "\n" << text;
}

// The trailing space matters: each builder gives the whole line as captured from the tag on, so
// lines are compared exactly.
const std::string tag = "[INFERENCE_onnx] ";
std::string available(const std::string& name) { return tag + "Available Provider: " + name; }
std::string append(const std::string& name) { return tag + "Append execution provider: " + name; }
std::string unknown(const std::string& name) { return tag + "Unknown EP: " + name; }
std::string notInstalled(const std::string& name) { return tag + "Not installed, skipped: " + name; }
const std::string created = tag + "Create Inference ONNX";
const std::string backendFailed = tag + "Failed to init backend: *";

/** Restores an environment variable that the QNN branch overwrites. */
class SavedEnvironmentVariable
{
public:
    // saved stays empty when the variable was unset, so the destructor can tell "restore" from
    // "remove".
    explicit SavedEnvironmentVariable(const char* name) : name(name)
    {
        if (const char* value = std::getenv(name))
            saved = value;
    }
    // Restoring with overwrite, or unsetting, keeps the paths the QNN branch sets from leaking
    // into later tests in the same process.
    ~SavedEnvironmentVariable()
    {
        if (saved)
            setenv(name, saved->c_str(), 1);
        else
            unsetenv(name);
    }

private:
    const char* name;
    std::optional<std::string> saved;
};
} // namespace

// An empty preference gives the standard six. A known provider moves to the front and leaves its
// old place, so there are still six. An unknown one is put in front of the standard six, making
// seven.
TEST(InferenceONNX, PriorityListPutsThePreferredProviderFirstExactlyOnce)
{
    const std::vector<std::string> standard{"DmlExecutionProvider",  "QNNExecutionProvider",    "CUDAExecutionProvider",
                                            "ROCmExecutionProvider", "CoreMLExecutionProvider", "CPUExecutionProvider"};
    EXPECT_EQ(InferenceONNX::providerPriority(""), standard);

    const std::vector<std::string> cudaFirst{"CUDAExecutionProvider", "DmlExecutionProvider",    "QNNExecutionProvider",
                                             "ROCmExecutionProvider", "CoreMLExecutionProvider", "CPUExecutionProvider"};
    EXPECT_EQ(InferenceONNX::providerPriority("CUDAExecutionProvider"), cudaFirst);

    auto foreignFirst = standard;
    foreignFirst.insert(foreignFirst.begin(), "XnnpackExecutionProvider");
    EXPECT_EQ(InferenceONNX::providerPriority("XnnpackExecutionProvider"), foreignFirst);
}

// Each case injects a provider list and must still end with a working session. The expected log is
// the creation line, then one "Available Provider" line per injected provider in injected order,
// then the lines of the walk itself.
TEST(InferenceONNX, ProviderWalkWithInjectedProviders)
{
    struct Case
    {
        const char* name;
        std::string preferred;
        std::vector<std::string> providers;
        std::vector<std::string> expectedAfterAvailable;
    };
    const std::string cpu = "CPUExecutionProvider", cuda = "CUDAExecutionProvider", rocm = "ROCmExecutionProvider",
                      coreml = "CoreMLExecutionProvider", dml = "DmlExecutionProvider", xnnpack = "XnnpackExecutionProvider";
    // In the priority-order case the injected order is cpu, rocm, cuda, dml, yet the walk logs
    // dml, then cuda, then rocm. It stops at cpu without a line, as in the standard list.
    const std::vector<Case> cases = {
        {"only the CPU provider: straight to the default session", "", {cpu}, {}},
        {"nothing offered at all", "", {}, {}},
        {"the list this runtime build reports: CUDA's library is not installed", "", {"TensorrtExecutionProvider", cuda, cpu}, {notInstalled(cuda)}},
        {"ROCm's library is not installed", "", {rocm, cpu}, {notInstalled(rocm)}},
        {"CoreML offered: its session ends the walk", "", {coreml, cpu}, {append(coreml)}},
        {"DirectML has no branch", "", {dml, cpu}, {append(dml), unknown(dml)}},
        {"walk follows the priority list, not the runtime's order", "", {cpu, rocm, cuda, dml},
         {append(dml), unknown(dml), notInstalled(cuda), notInstalled(rocm)}},
        {"preferred CPU stops the walk at once", cpu, {cuda, cpu}, {}},
        {"preferred but not offered is skipped", xnnpack, {cuda, cpu}, {notInstalled(cuda)}},
        {"preferred, offered, but not configurable", xnnpack, {xnnpack, cuda, cpu}, {append(xnnpack), unknown(xnnpack), notInstalled(cuda)}},
        {"preferred CoreML goes before CUDA", coreml, {cuda, coreml, cpu}, {append(coreml)}},
    };
    const auto model = fixture("identity.onnx");
    for (const auto& c : cases)
    {
        // A fresh capture at debug level for each case, so the walk's lower-severity lines are
        // seen and cases do not mix.
        LogFileCapture log(plog::debug);
        const auto inference = InferenceONNX::create(model.data(), model.size(), c.preferred, c.providers);
        ASSERT_NE(inference, nullptr) << c.name;
        expectIdentityRuns(*inference);

        std::vector<std::string> expected{created};
        for (const auto& provider : c.providers)
            expected.push_back(available(provider));
        expected.insert(expected.end(), c.expectedAfterAvailable.begin(), c.expectedAfterAvailable.end());
        expectMessages(log.messages(), expected, c.name);
    }
}

// The QNN provider is appended, its backend fails with runtime-specific text, and the session
// falls back and still runs. Both library path variables end up set to the same folder, which ends
// in "/".
TEST(InferenceONNX, QnnBranchPointsTheLibraryPathsAtThePackageCacheAndFallsBack)
{
    // Declared first, so the restorers are destroyed last, after the session and the capture are
    // gone.
    SavedEnvironmentVariable libraryPath("LD_LIBRARY_PATH");
    SavedEnvironmentVariable dspPath("ADSP_LIBRARY_PATH");
    LogFileCapture log(plog::debug);
    const auto model = fixture("identity.onnx");

    const auto inference = InferenceONNX::create(model.data(), model.size(), "", {"QNNExecutionProvider", "CPUExecutionProvider"});
    expectIdentityRuns(*inference);

    expectMessages(log.messages(),
                   {created, available("QNNExecutionProvider"), available("CPUExecutionProvider"), append("QNNExecutionProvider"), backendFailed},
                   "QNN");
    ASSERT_NE(std::getenv("LD_LIBRARY_PATH"), nullptr);
    ASSERT_NE(std::getenv("ADSP_LIBRARY_PATH"), nullptr);
    const std::string folder = std::getenv("LD_LIBRARY_PATH");
    EXPECT_EQ(std::getenv("ADSP_LIBRARY_PATH"), folder);
    EXPECT_EQ(folder.back(), '/');
}

// This runtime build lists CUDA without its library beside it: a working CPU session, and nothing in
// the log at the production threshold, where an error on every prepare would alarm whoever reads it.
TEST(InferenceONNX, RuntimeProvidersOfThisBuildFallBackToACpuSessionWithoutAFalseError)
{
    LogFileCapture log; // production threshold: only warnings and errors
    const auto model = fixture("identity.onnx");

    // No injected list, so the runtime's own providers are walked.
    const auto inference = InferenceONNX::create(model.data(), model.size(), "");
    expectIdentityRuns(*inference);
    EXPECT_EQ(log.messages(), std::vector<std::string>{});
}

// For each provider setup, bad bytes must throw, and the last tagged line must be the session
// failure with the runtime's text after it.
TEST(InferenceONNX, GarbageBytesThrowAfterLoggingTheSessionFailure)
{
    const auto garbage = fixture("garbage.bin");
    struct Case
    {
        const char* name;
        std::optional<std::vector<std::string>> providers;
    };
    const Case cases[] = {{"runtime's own providers", std::nullopt},
                          {"CPU only", std::vector<std::string>{"CPUExecutionProvider"}},
                          {"CUDA then CPU", std::vector<std::string>{"CUDAExecutionProvider", "CPUExecutionProvider"}}};
    for (const auto& c : cases)
    {
        LogFileCapture log;
        EXPECT_THROW((c.providers ? InferenceONNX::create(garbage.data(), garbage.size(), "", *c.providers)
                                  : InferenceONNX::create(garbage.data(), garbage.size(), "")),
                     std::exception)
            << c.name;
        const auto messages = log.messages();
        ASSERT_FALSE(messages.empty()) << c.name;
        EXPECT_TRUE(matches(messages.back(), tag + "Failed to initialize ONNX session: *")) << messages.back();
    }
}

// The first run happens before the capture starts, so only the failing run's lines are seen. A
// first element of 5 drives the Gather out of range, and run returns false instead of throwing.
TEST(InferenceONNX, FailedRunIsLoggedAfterItsTimingAndReportsFailure)
{
    const auto model = fixture("fails_on_large_first.onnx");
    const auto inference = InferenceONNX::create(model.data(), model.size(), "", {"CPUExecutionProvider"});
    auto input = randomSegment(networkShape.elementCount(), 3);
    std::vector<float> output(input.size(), 0.0f);

    // A first element in (-1, 1) keeps the network's Gather in range: a normal run.
    ASSERT_TRUE(inference->run(input.data(), output.data(), networkShape));
    EXPECT_EQ(output, input);

    LogFileCapture log(plog::debug);
    input[0] = 5.0f;
    EXPECT_FALSE(inference->run(input.data(), output.data(), networkShape));
    // "] " matches any bracketed tag, so profiler and inference lines come back together in log
    // order.
    const auto messages = log.messages("] ");
    ASSERT_GE(messages.size(), 2u);
    EXPECT_THAT(messages[messages.size() - 2], HasSubstr("[Profiler] Inference ONNX run took: "));
    // The line is cut at its first "] ", which can come before the tag, so it is cut again at the
    // tag before matching.
    EXPECT_TRUE(matches(messages.back().substr(messages.back().find(tag)), tag + "Exception during inference: *")) << messages.back();
}

TEST(InferenceONNX, RunIsTimedByTheProfiler)
{
    const auto model = fixture("identity.onnx");
    const auto inference = InferenceONNX::create(model.data(), model.size(), "", {"CPUExecutionProvider"});
    LogFileCapture log(plog::debug);
    expectIdentityRuns(*inference);
    const auto lines = log.messages("[Profiler]");
    ASSERT_EQ(lines.size(), 1u);
    // One timing line per run, giving an integer count and then the unit.
    EXPECT_THAT(lines[0], ::testing::MatchesRegex("\\[Profiler\\] Inference ONNX run took: [0-9]+ \xC2\xB5s"));
}

TEST(InferenceONNX, ShapeSmallerThanTheModelThrowsBeforeTheRuntimeRuns)
{
    const auto model = fixture("identity.onnx");
    const auto inference = InferenceONNX::create(model.data(), model.size(), "", {"CPUExecutionProvider"});
    LogFileCapture log(plog::debug);
    // 1x4x128x2048 is 1048576 floats, half of the model's fixed input.
    const Shape half{{1, 4, 128, 2048}};
    std::vector<float> input(networkShape.elementCount(), 1.0f), output(networkShape.elementCount(), 0.0f);

    // The throw comes before any output is written or any tagged line is logged, as the two checks
    // below confirm.
    EXPECT_THROW(inference->run(input.data(), output.data(), half), std::exception);
    EXPECT_TRUE(log.messages("] ").empty());
    EXPECT_EQ(std::count(output.begin(), output.end(), 0.0f), static_cast<std::ptrdiff_t>(output.size()));
}

// An empty messageParts list means create must accept the model and an identity run must work at
// that shape. Otherwise create throws a runtime_error whose text holds every part. For the first
// rejected case, 2097152 is 1*4*256*2048, the element count expected.
TEST(InferenceONNX, ExpectedShapeRejectsMismatchedModelsAtCreate)
{
    struct Case
    {
        const char* model;
        Shape expected;
        std::vector<std::string> messageParts; // empty: accepted
    };
    const std::vector<Case> cases = {
        {"identity.onnx", networkShape, {}},
        {"wrong_input_shape.onnx", networkShape, {"input 'input'", "1x4x128x2048", "1x4x256x2048", "2097152"}},
        {"wrong_output_shape.onnx", networkShape, {"output 'output'", "1x4x256x1024", "2097152"}},
        // A free time axis serves any segment length; a free axis anywhere else cannot be run.
        {"symbolic_dims.onnx", networkShape, {}},
        {"symbolic_dims.onnx", Shape{{1, 4, 64, 2048}}, {}},
        {"symbolic_dims.onnx", Shape{{1, 4, 64, 1024}}, {"input 'input'", "1x4x?x2048", "1x4x64x1024"}},
        {"symbolic_bins.onnx", networkShape, {"input 'input'", "1x4x256x?", "not all fixed"}},
        {"identity.onnx", Shape{{1, 2, 256, 2048}}, {"input 'input'", "1x4x256x2048", "1x2x256x2048"}},
    };
    for (const auto& c : cases)
    {
        const auto model = fixture(c.model);
        if (c.messageParts.empty())
        {
            const auto inference = InferenceONNX::create(model.data(), model.size(), "", c.expected);
            expectIdentityRuns(*inference, c.expected);
            continue;
        }
        LogFileCapture log;
        try
        {
            InferenceONNX::create(model.data(), model.size(), "", c.expected);
            ADD_FAILURE() << c.model << " was accepted";
        }
        catch (const std::runtime_error& e)
        {
            for (const auto& part : c.messageParts)
                EXPECT_THAT(e.what(), HasSubstr(part)) << c.model;
            const auto messages = log.messages();
            ASSERT_FALSE(messages.empty()) << c.model;
            // The last captured line equals the exception text, so that text itself begins with
            // the tag.
            EXPECT_EQ(messages.back(), e.what());
        }
    }
}

// The bytes are zeroed and then freed before the run, so this passes only if the session keeps
// nothing that points at the caller's buffer.
TEST(InferenceONNX, BackendOutlivesTheModelBytes)
{
    std::shared_ptr<IInference> inference;
    {
        auto model = fixture("identity.onnx");
        inference = InferenceONNX::create(model.data(), model.size(), "", networkShape);
        std::fill(model.begin(), model.end(), 0);
    }
    expectIdentityRuns(*inference);
}

// createSeparator checks the framing recorded in the model against a ModelConfig. The second field
// is checked against marlune_hop_size and the fourth against marlune_sample_rate. The third
// becomes the shape's third axis: 64 gives 1x4x64x2048.
TEST(InferenceONNX, SeparatorMustRecordTheEnginesFraming)
{
    const std::string shipped = readFile(MARLUNE_MODEL_FILE);
    const std::vector<std::uint8_t> model(shipped.begin(), shipped.end());
    ASSERT_FALSE(model.empty());
    // Same hop and rate as the shipped framing; only the segment axis shrinks from 256 to 64.
    constexpr ModelConfig shortFraming{4096, 1024, 64, 44100};
    // The shipped file serves the full segment and the short one.
    EXPECT_NO_THROW(InferenceONNX::createSeparator(model.data(), model.size(), separatorModelConfig));
    EXPECT_NO_THROW(InferenceONNX::createSeparator(model.data(), model.size(), shortFraming));
    const auto free = fixture("centre_mask_free.onnx");
    EXPECT_NO_THROW(InferenceONNX::createSeparator(free.data(), free.size(), shortFraming));

    struct Case
    {
        const char* name;
        std::vector<std::uint8_t> model;
        ModelConfig framing;
        std::vector<std::string> messageParts;
    };
    const Case cases[] = {
        {"other rate", model, {4096, 1024, 256, 48000}, {"marlune_sample_rate 44100", "frames with 48000"}},
        {"other hop", model, {4096, 512, 256, 44100}, {"marlune_hop_size 1024", "frames with 512"}},
        {"no framing recorded", fixture("identity.onnx"), separatorModelConfig, {"does not record its framing"}},
        // A model whose segment is fixed at 256 frames cannot run the short segment.
        {"fixed segment, short framing", fixture("centre_mask_framed.onnx"), shortFraming, {"1x4x256x2048", "1x4x64x2048"}},
        {"free segment, other hop", fixture("centre_mask_free.onnx"), {4096, 512, 64, 44100}, {"marlune_hop_size 1024"}},
    };
    for (const auto& c : cases)
    {
        // Only the presence of a tagged line is checked here, not its wording.
        LogFileCapture log;
        try
        {
            InferenceONNX::createSeparator(c.model.data(), c.model.size(), c.framing);
            ADD_FAILURE() << c.name << " was accepted";
        }
        catch (const std::runtime_error& e)
        {
            for (const auto& part : c.messageParts)
                EXPECT_THAT(e.what(), HasSubstr(part)) << c.name;
            ASSERT_FALSE(log.messages().empty()) << c.name;
        }
    }
}
