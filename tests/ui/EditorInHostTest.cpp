#include "tests/support/X11Session.h"

#include "tests/support/BoundedHost.h"
#include "tests/support/JuceBuffers.h"
#include "tests/support/ReferenceSeparation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

// The built bundle in our JUCE-based VST3 host, with its editor open on a private X server. The
// plug-in's editor lives in the plug-in's own copy of JUCE, so the test sees and clicks it the way
// a user does: through the X window the host embeds it in.

namespace
{
constexpr double rate = 44100.0;
constexpr int latency = 265216;
constexpr std::size_t partLength = 40000; // separated samples checked per part of the stream
constexpr auto guiDeadline = std::chrono::milliseconds(10000);

constexpr int editorWidth = 300;
constexpr int editorHeight = 280;
// Centres of the stem toggles' radio circles and of their rows, in the plug-in editor's coordinates.
const juce::Point<int> vocalsCircle{ 28, 105 };
const juce::Point<int> instrumentalCircle{ 28, 145 };
const juce::Point<int> instrumentalRow{ 150, 145 };
constexpr std::uint32_t accent = 0xF8D231;

bool near(std::optional<std::uint32_t> pixel, std::uint32_t expected)
{
    if (!pixel)
        return false;
    const auto rgb = *pixel;
    for (int shift = 0; shift < 24; shift += 8)
        if (std::abs(static_cast<int>((rgb >> shift) & 0xFF) - static_cast<int>((expected >> shift) & 0xFF)) > 8)
            return false;
    return true;
}

/** Root-mean-square of a - b over both channels of a part; `a` and `b` are stem indices into
    `stems` or -1 for `output`. Output sample i belongs to stem column `stemStart + i`. */
double rmsDifference(const juce::AudioBuffer<float>& output, const xt::xarray<float>& stems, int a, int b,
                     std::size_t stemStart)
{
    const auto part = [&](int which) -> SampleAt {
        if (which < 0)
            return sampleOf(output);
        return [&stems, which, stemStart](std::size_t c, std::size_t i) {
            return stems(static_cast<std::size_t>(which), c, stemStart + i);
        };
    };
    return ::rmsDifference(part(a), part(b), 0, static_cast<std::size_t>(output.getNumSamples()));
}

/** Whether a part of the output is the given stem of the reference separation, that is, nearer to
    it than to the other stem. Not sample-exact on purpose: a click takes effect at whichever block
    the audio thread is in when the message thread has handled it, and fades in over 10 ms. */
::testing::AssertionResult isStem(const juce::AudioBuffer<float>& output, const xt::xarray<float>& stems, int stem,
                                  std::size_t stemStart)
{
    const double stemDistance = rmsDifference(output, stems, 0, 1, stemStart);
    const double toChosen = rmsDifference(output, stems, -1, stem, stemStart);
    const double toOther = rmsDifference(output, stems, -1, 1 - stem, stemStart);
    auto result = toChosen < toOther ? ::testing::AssertionSuccess() : ::testing::AssertionFailure();
    return result << (stem == 0 ? "vocal" : "instrumental") << " stem expected: rms distance to it " << toChosen
                  << ", to the other stem " << toOther << ", between the stems " << stemDistance;
}

class EditorInHost : public ::testing::Test
{
protected:
    void SetUp() override
    {
        copy = std::make_unique<TemporaryBundleCopy>(juce::File(MARLUNE_VST3_BUNDLE));
        host = std::make_unique<BoundedHost>(app, copy->bundle());
        instance = host->create(rate, 4096);
    }

    void TearDown() override
    {
        editor.reset();
        if (host != nullptr && instance != nullptr)
        {
            host->release(*instance);
            host->destroy(instance);
        }
        host.reset();
        copy.reset();
    }

    /** Opens the plug-in's editor in a desktop window, as a host does when the user asks for it,
        and returns the X window the plug-in draws into once it shows its stem choice. */
    X11Session::WindowId openEditor()
    {
        editor.reset(instance->createEditorIfNeeded());
        if (editor == nullptr)
            throw std::runtime_error("the plug-in returned no editor");
        editor->setVisible(true);
        editor->addToDesktop(juce::ComponentPeer::windowHasTitleBar);

        X11Session::WindowId plugInWindow = 0;
        app.pumpUntil(
            [&] {
                const auto top = reinterpret_cast<X11Session::WindowId>(editor->getPeer()->getNativeHandle());
                plugInWindow = x11.innermostChild(top);
                return plugInWindow != top && (shows(plugInWindow, true) || shows(plugInWindow, false));
            },
            guiDeadline);
        return plugInWindow;
    }

    /** Whether the window shows the accent dot in exactly the given stem's radio circle. */
    bool shows(X11Session::WindowId window, bool vocals)
    {
        const auto on = vocals ? vocalsCircle : instrumentalCircle;
        const auto off = vocals ? instrumentalCircle : vocalsCircle;
        const auto offPixel = x11.pixel(window, off.x, off.y);
        return near(x11.pixel(window, on.x, on.y), accent) && offPixel && !near(offPixel, accent);
    }

    /** Runs one part of the stream on an audio thread of its own while the GUI keeps running. */
    juce::AudioBuffer<float> process(const juce::AudioBuffer<float>& input)
    {
        return host->run(*instance, input, { 4096, 1000, 333 });
    }

    JuceTestApp app;
    X11Session x11;
    std::unique_ptr<TemporaryBundleCopy> copy;
    std::unique_ptr<BoundedHost> host;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

TEST_F(EditorInHost, ClickingInstrumentalSwitchesTheOutputAndSurvivesReopeningTheEditor)
{
    const std::size_t total = static_cast<std::size_t>(latency) + 3 * partLength;
    const xt::xarray<float> input = makeTestMix(total, rate, 7);
    const xt::xarray<float> stems = separateWithEngine(input, rate);
    ASSERT_GE(stems.shape(2), 3 * partLength);

    ASSERT_EQ(host->prepare(*instance, rate, 4096, latency), latency);

    auto window = openEditor();
    ASSERT_TRUE(shows(window, true)) << "a new instance's editor shows Vocals on";
    ASSERT_EQ(x11.size(window).width, editorWidth);

    // Part 1: everything up to and past the latency, with Vocals chosen.
    const auto part1 = process(toBuffer(input, 0, static_cast<std::size_t>(latency) + partLength));
    juce::AudioBuffer<float> tail1(2, static_cast<int>(partLength));
    for (int c = 0; c < 2; ++c)
        tail1.copyFrom(c, 0, part1, c, latency, static_cast<int>(partLength));
    ASSERT_GT(rmsDifference(tail1, stems, 0, 1, 0), 0.01) << "fixture: the two stems must differ";
    EXPECT_TRUE(isStem(tail1, stems, 0, 0)) << "before the click";

    x11.click(window, instrumentalRow.x, instrumentalRow.y);
    ASSERT_TRUE(app.pumpUntil([&] { return shows(window, false); }, guiDeadline)) << "Instrumental is not shown on";

    // Part 2: the instrumental stem from the next block on, without a gap in the timeline.
    const auto part2 = process(toBuffer(input, static_cast<std::size_t>(latency) + partLength, partLength));
    EXPECT_TRUE(isStem(part2, stems, 1, partLength)) << "after the click";

    editor.reset();
    app.pumpUntil([] { return false; }, std::chrono::milliseconds(200));
    window = openEditor();
    EXPECT_TRUE(shows(window, false)) << "the reopened editor shows Instrumental on";

    // Part 3: reopening the editor did not change the choice.
    const auto part3 = process(toBuffer(input, static_cast<std::size_t>(latency) + 2 * partLength, partLength));
    EXPECT_TRUE(isStem(part3, stems, 1, 2 * partLength)) << "after reopening the editor";

    // The host's automation of the "Stem" parameter moves the toggles.
    juce::AudioProcessorParameter* stem = findParameter(*instance, "Stem");
    ASSERT_NE(stem, nullptr);
    stem->setValueNotifyingHost(0.0f);
    EXPECT_TRUE(app.pumpUntil([&] { return shows(window, true); }, guiDeadline)) << "automation to Vocals is not shown";
}

TEST_F(EditorInHost, HostResizeRequestsLeaveTheEditorAt300By280)
{
    const auto window = openEditor();
    ASSERT_TRUE(shows(window, true));
    EXPECT_FALSE(editor->isResizable()) << "the plug-in view must tell the host it cannot be resized";

    // A host that asks first: the plug-in's size constraint answers with its own size.
    editor->setBoundsConstrained({ 0, 0, 500, 400 });
    EXPECT_EQ(editor->getWidth(), editorWidth);
    EXPECT_EQ(editor->getHeight(), editorHeight);

    // A host that just resizes its window: the plug-in's view keeps its size inside it.
    editor->setSize(500, 400);
    app.pumpUntil([] { return false; }, std::chrono::milliseconds(300));
    const auto size = x11.size(x11.innermostChild(reinterpret_cast<X11Session::WindowId>(editor->getPeer()->getNativeHandle())));
    EXPECT_EQ(size.width, editorWidth);
    EXPECT_EQ(size.height, editorHeight);
    EXPECT_TRUE(shows(window, true));
}
} // namespace
