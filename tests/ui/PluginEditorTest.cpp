/*
 * Checks the editor the processor creates: its fixed size, each child's bounds against a layout
 * table, the label classes and texts, the status line and model button, and how clicks on the two
 * stem toggles read and write the processor's vocals choice. EditorTest owns a processor and the
 * editor opened from it. openEditor sets the choice first and then replaces any earlier editor, so
 * each test and each table row starts from a freshly built editor. Children are found by type or
 * text through the harness helpers, and EditorDrawingTest paints the editor into an image to check
 * pixels at known coordinates.
 */
#include "tests/support/EditorHarness.h"

#include "plugin/PluginProcessor.h"
#include "ui/Palette.h"
#include "ui/PluginEditor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

namespace
{
const juce::String vocalsText = "Vocals";
const juce::String instrumentalText = "Instrumental";
// Built from the plugin version macro so it always matches the build;
// VersionLineCarriesThePluginVersionAndNoPlaceholder also pins the literal.
const juce::String expectedVersionLine = juce::String("Version ") + JucePlugin_VersionString;

constexpr int editorWidth = 300;
constexpr int editorHeight = 280;
// Each row is expected to be exactly one pixel tall and to span x 16 to 283.
constexpr int dividerRows[] = { 48, 177, 214 };

// Where the two stem toggles sit in the editor (from the layout table) and their radio circles.
const juce::Rectangle<int> vocalsBounds{ 16, 93, 268, 24 };
// Starts 40 px below the vocals toggle, which leaves a 16 px gap (y 117 to 132) that the click
// table probes at y 125.
const juce::Rectangle<int> instrumentalBounds{ 16, 133, 268, 24 };
juce::Point<float> circleCentre(juce::Rectangle<int> toggle)
{
    // The look and feel draws a 24 px circle at the toggle's top-left, so its centre is 12 px in
    // on both axes; for the vocals toggle that gives (28, 105).
    return toggle.getPosition().toFloat() + juce::Point<float>(12.0f, 12.0f);
}

/** `over` painted with its alpha on an opaque `under`, per channel in 8 bits. */
juce::Colour blend(juce::Colour under, juce::Colour over)
{
    const auto a = over.getFloatAlpha();
    const auto mix = [a](juce::uint8 u, juce::uint8 o) {
        // Each channel is rounded to the nearest 8-bit value; for example a = 0.5, u = 0, o = 200
        // gives 100.
        return static_cast<juce::uint8>(std::lround(o * a + u * (1.0f - a)));
    };
    // The three-component constructor gives full alpha, so the result compares directly with
    // pixels of the opaque snapshot.
    return juce::Colour(mix(under.getRed(), over.getRed()), mix(under.getGreen(), over.getGreen()),
                        mix(under.getBlue(), over.getBlue()));
}

/** The drawables placed directly on the panel (the logo's own parts are nested below it). */
std::vector<juce::Drawable*> panelDrawables(juce::Component& editor)
{
    std::vector<juce::Drawable*> found;
    // A drawable counts only when its direct parent is the panel, which the layout test expects to
    // leave exactly one: the logo.
    for (auto* drawable : findAll<juce::Drawable>(editor))
        if (dynamic_cast<PluginControlsComponent*>(drawable->getParentComponent()) != nullptr)
            found.push_back(drawable);
    return found;
}

class EditorTest : public ::testing::Test
{
protected:
    /** Opens an editor the way a host does, after setting the processor's current choice. */
    juce::AudioProcessorEditor& openEditor(bool vocalsSelected = true)
    {
        processor.selectVocals(vocalsSelected);
        // The argument is evaluated first, so the new editor is built before reset destroys the
        // previous one.
        editor.reset(processor.createEditor());
        if (editor == nullptr)
            throw std::runtime_error("createEditor returned nothing");
        return *editor;
    }

    AudioPluginAudioProcessor processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor; // declared after the processor: dies first
};

TEST_F(EditorTest, ProcessorCreatesOurFixedSizeEditor)
{
    auto& e = openEditor();
    EXPECT_NE(dynamic_cast<AudioPluginAudioProcessorEditor*>(&e), nullptr);
    EXPECT_TRUE(processor.hasEditor());
    // The editor sits at the origin at 300 by 280.
    EXPECT_EQ(e.getBounds(), juce::Rectangle<int>(0, 0, editorWidth, editorHeight));
    // The VST3 client answers canResize() and checkSizeConstraint() from this: a host cannot
    // make a non-resizable editor any other size than its own.
    EXPECT_FALSE(e.isResizable());

    const auto panels = findAll<PluginControlsComponent>(e);
    ASSERT_EQ(panels.size(), 1u);
    // The single panel must cover the whole editor.
    EXPECT_EQ(boundsIn(e, *panels.front()), e.getLocalBounds());
}

TEST_F(EditorTest, ChildBoundsFollowTheLayoutTable)
{
    auto& e = openEditor();
    using Finder = std::function<juce::Component&(juce::Component&)>;
    // Throws instead of using ASSERT_ macros, because those cannot be used in a lambda that
    // returns a reference.
    const auto only = [](auto found) -> juce::Component& {
        if (found.size() != 1)
            throw std::runtime_error("expected exactly one component of the type");
        return *found.front();
    };
    struct Row
    {
        const char* child;
        Finder find;
        juce::Rectangle<int> bounds;
    };
    // Each row names the child, says how to find it and gives its expected bounds in editor
    // coordinates; the notice label ends at x 178, where the link starts, and the link ends at
    // 284, the same right edge as the full-width rows.
    const Row table[] = {
        { "logo", [&](auto& r) -> juce::Component& { return only(panelDrawables(r)); }, { 16, 16, 268, 33 } },
        { "stemSelectLabel", [](auto& r) -> juce::Component& { return labelWithText(r, "Choose stem:"); }, { 16, 61, 268, 20 } },
        { "vocalsButton", [](auto& r) -> juce::Component& { return toggleWithText(r, vocalsText); }, vocalsBounds },
        { "instrumentalButton", [](auto& r) -> juce::Component& { return toggleWithText(r, instrumentalText); }, instrumentalBounds },
        { "noticeLabel", [](auto& r) -> juce::Component& { return labelWithText(r, "For the top quality results visit:"); }, { 16, 223, 162, 20 } },
        { "webSiteLink", [&](auto& r) -> juce::Component& { return only(findAll<juce::HyperlinkButton>(r)); }, { 178, 223, 106, 20 } },
        { "versionLabel", [](auto& r) -> juce::Component& { return labelWithText(r, expectedVersionLine); }, { 16, 251, 268, 13 } },
    };
    for (const auto& row : table)
    {
        // Puts the row's name into any failure message from this iteration.
        SCOPED_TRACE(row.child);
        EXPECT_EQ(boundsIn(e, row.find(e)), row.bounds);
    }
}

TEST_F(EditorTest, ShowsTheTextsInTheirLabelClasses)
{
    auto& e = openEditor();
    // Only the dynamic type of each label is checked here; its bounds are covered by the layout
    // table.
    EXPECT_NE(dynamic_cast<Text2*>(&labelWithText(e, "Choose stem:")), nullptr);
    EXPECT_NE(dynamic_cast<TertiaryCaption*>(&labelWithText(e, "For the top quality results visit:")), nullptr);
    EXPECT_NE(dynamic_cast<TertiaryCaption*>(&labelWithText(e, expectedVersionLine)), nullptr);

    const auto links = findAll<juce::HyperlinkButton>(e);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links.front()->getButtonText(), "Tarvex");
    EXPECT_EQ(links.front()->getURL().toString(false), "https://tarvex.com/");
}

TEST_F(EditorTest, VersionLineCarriesThePluginVersionAndNoPlaceholder)
{
    // Pins the macro so the literal "Version 1.0.0" on the next line stays in step; a version
    // change must update both.
    EXPECT_STREQ(JucePlugin_VersionString, "1.0.0");
    auto& e = openEditor();
    EXPECT_EQ(labelWithText(e, "Version 1.0.0").getText(), "Version 1.0.0");
    // A brace left in any label would mean a placeholder in the template was not replaced.
    for (auto* label : findAll<juce::Label>(e))
        EXPECT_FALSE(label->getText().contains("{")) << label->getText();
}

TEST(VersionLine, ReplacesEveryPlaceholder)
{
    struct Row
    {
        const char* versionTemplate;
        const char* version;
        const char* expected;
    };
    // The rows cover one placeholder, a repeated one where each copy must be replaced, and none,
    // where the text comes back unchanged.
    const Row table[] = {
        { "Version {version}", "1.0.0", "Version 1.0.0" },
        { "{version} ({version})", "2.1", "2.1 (2.1)" },
        { "no placeholder", "1.0.0", "no placeholder" },
    };
    for (const auto& row : table)
        EXPECT_EQ(makeVersionLine(row.versionTemplate, row.version), row.expected) << row.versionTemplate;
}

TEST(StatusLine, SaysWhyTheSeparationStoppedWhyAModelIsNotUsedOrHowOftenItFellBehind)
{
    // Builds a status from its four fields, so each case row can state them inline.
    const auto status = [](bool failed, const juce::String& failure, std::size_t late, const juce::String& notice) {
        SeparationStatus s;
        s.failed = failed;
        s.failure = failure;
        s.lateStretches = late;
        s.modelNotice = notice;
        return s;
    };
    const juce::String missing = "Model file a.onnx is missing: using the built-in model until it is back.";
    const struct
    {
        const char* name;
        SeparationStatus status;
        juce::String expected;
    } cases[] = {
        {"all well", status(false, {}, 0, {}), ""},
        {"late twice", status(false, {}, 2, {}), "Separation fell behind 2x; the input played unseparated meanwhile."},
        {"stopped", status(true, "the network run failed", 1, {}),
         "Separation stopped: the network run failed. The input plays unseparated."},
        {"model missing, late", status(false, {}, 3, missing), missing},
        {"stopped, model missing", status(true, "no model", 0, missing),
         "Separation stopped: no model. The input plays unseparated."},
    };
    // The cases fix the precedence: a failure wins over a model notice and a late count ("stopped,
    // model missing"); a model notice wins over a late count ("model missing, late"); a non-zero
    // late count alone gives the fell-behind line; and nothing set gives an empty string.
    for (const auto& c : cases)
        EXPECT_EQ(separationStatusText(c.status), c.expected) << c.name;
}

// A separation that could not start shows in the window, between the toggles and the footer, with
// the rest of the layout unchanged.
TEST(StatusLine, ShowsAFailedPrepareInTheEditor)
{
    // The inference factory always throws, so preparing cannot start a separation and the
    // exception's message becomes the failure text.
    AudioPluginAudioProcessor processor([](const ModelConfig&) -> std::shared_ptr<IInference> { throw std::runtime_error("model file damaged"); });
    // Prepared before the editor is created, so the failure already exists when the editor builds
    // its status line.
    processor.prepareToPlay(44100.0, 512);
    std::unique_ptr<juce::AudioProcessorEditor> editor(processor.createEditor());
    const juce::String expected = "Separation stopped: model file damaged. The input plays unseparated.";
    auto& status = labelWithText(*editor, expected);
    // At y 181 and 30 tall, the status line lies between the dividers at 177 and 214, in space
    // that is otherwise empty.
    EXPECT_EQ(boundsIn(*editor, status), juce::Rectangle<int>(16, 181, 268, 30));
    EXPECT_EQ(editor->getBounds(), juce::Rectangle<int>(0, 0, editorWidth, editorHeight));
}

// The model control shows which model separates, and a choice that was refused says why on the
// status line while the model in use stays.
TEST_F(EditorTest, ModelButtonShowsTheModelAndARefusalShowsOnTheStatusLine)
{
    auto& e = openEditor();
    // Takes the first TextButton found; the cast to a reference throws if it is not one.
    auto& button = dynamic_cast<juce::TextButton&>(*findAll<juce::TextButton>(e).front());
    EXPECT_EQ(button.getButtonText(), "Model: built-in");
    // Its bottom edge, at 176, stays just above the divider at 177.
    EXPECT_EQ(boundsIn(e, button), juce::Rectangle<int>(186, 159, 98, 17));

    const juce::String fixtures = MARLUNE_INFERENCE_FIXTURES;
    // The fixtures directory comes from a build definition.
    processor.useModelFile(juce::File(fixtures + "/centre_mask_framed.onnx"));
    auto* panel = findAll<PluginControlsComponent>(e).front();
    // The panel is refreshed by hand after each model change, before the button text is read.
    panel->refreshStatus();
    EXPECT_EQ(button.getButtonText(), "Model: centre_mask_framed.onnx");

    processor.useModelFile(juce::File(fixtures + "/centre_mask_hop512.onnx"));
    panel->refreshStatus();
    // The second file is refused, so the button still names the model accepted before it.
    EXPECT_EQ(button.getButtonText(), "Model: centre_mask_framed.onnx");
    // The refusal text is whatever the processor reports as its model notice; the label must show
    // it, and its start must name the hop-size mismatch.
    EXPECT_TRUE(labelWithText(e, processor.modelNotice()).getText().startsWith("Model refused: the model was trained with marlune_hop_size 512"));
}

TEST_F(EditorTest, OpensShowingTheProcessorsChoiceWithoutWritingIt)
{
    for (const bool vocals : { true, false })
    {
        SCOPED_TRACE(vocals ? "vocals chosen" : "instrumental chosen");
        auto& e = openEditor(vocals);
        EXPECT_EQ(toggleWithText(e, vocalsText).getToggleState(), vocals);
        EXPECT_EQ(toggleWithText(e, instrumentalText).getToggleState(), !vocals);
        EXPECT_EQ(processor.vocalsSelected(), vocals);
        // Destroying the editor must leave the processor's choice as it was.
        editor.reset();
        EXPECT_EQ(processor.vocalsSelected(), vocals) << "closing the editor must not write either";
    }
}

TEST_F(EditorTest, NewProcessorStartsWithVocals)
{
    // A separate processor on which selectVocals is never called, so only its default choice is
    // seen.
    AudioPluginAudioProcessor fresh;
    EXPECT_TRUE(fresh.vocalsSelected());
    std::unique_ptr<juce::AudioProcessorEditor> freshEditor(fresh.createEditor());
    EXPECT_TRUE(toggleWithText(*freshEditor, vocalsText).getToggleState());
    EXPECT_FALSE(toggleWithText(*freshEditor, instrumentalText).getToggleState());
}

TEST_F(EditorTest, MouseClicksSetTheChoice)
{
    struct Row
    {
        const char* what;
        bool initiallyVocals;
        juce::Point<int> click;
        bool expectedVocals;
    };
    // Clicks on an inactive toggle or its circle switch the choice; clicks on the already active
    // toggle keep it; and clicks in empty space change nothing, such as (150, 125) in the gap
    // between the toggles or (40, 71) inside the prompt label's bounds.
    const Row table[] = {
        { "Instrumental while Vocals is on", true, instrumentalBounds.getCentre(), false },
        { "Vocals while Instrumental is on", false, vocalsBounds.getCentre(), true },
        { "the circle of Instrumental", true, circleCentre(instrumentalBounds).toInt(), false },
        { "the active Vocals toggle", true, vocalsBounds.getCentre(), true },
        { "the active Instrumental toggle", false, instrumentalBounds.getCentre(), false },
        { "the gap between the toggles", true, { 150, 125 }, true },
        { "the prompt label", false, { 40, 71 }, false },
    };
    for (const auto& row : table)
    {
        SCOPED_TRACE(row.what);
        // Each row replaces the editor, so rows do not affect one another.
        auto& e = openEditor(row.initiallyVocals);
        showOnDesktop(e);
        clickAt(e, row.click);
        EXPECT_EQ(processor.vocalsSelected(), row.expectedVocals);
        EXPECT_EQ(toggleWithText(e, vocalsText).getToggleState(), row.expectedVocals);
        EXPECT_EQ(toggleWithText(e, instrumentalText).getToggleState(), !row.expectedVocals);
    }
}

TEST_F(EditorTest, ChoiceFollowsAlternatingClicksAndSurvivesReopening)
{
    auto& e = openEditor();
    showOnDesktop(e);
    // The sequence ends on instrumental, which the reopened editor must then show.
    for (const bool vocals : { false, true, false })
    {
        clickAt(e, (vocals ? vocalsBounds : instrumentalBounds).getCentre());
        EXPECT_EQ(processor.vocalsSelected(), vocals);
    }

    // Passes the processor's own value, so the reopened toggles must reflect the choice the clicks
    // left.
    auto& reopened = openEditor(processor.vocalsSelected());
    EXPECT_TRUE(toggleWithText(reopened, instrumentalText).getToggleState());
    EXPECT_FALSE(toggleWithText(reopened, vocalsText).getToggleState());
}

//==============================================================================
// Drawing, checked on the pixels of the editor painted into an image.

class EditorDrawingTest : public EditorTest
{
protected:
    // Paints a freshly opened editor with the given choice selected.
    juce::Image paintEditor(bool vocals = true) { return snapshot(openEditor(vocals)); }
};

TEST_F(EditorDrawingTest, BackgroundIsTheWindowColourAwayFromControls)
{
    const auto image = paintEditor();
    // Spots away from every control: corners, both side margins, the logo row right of the logo,
    // the empty status area, and below the version label.
    const juce::Point<int> emptySpots[] = {
        { 0, 0 }, { 8, 140 }, { 299, 279 }, { 150, 40 }, { 200, 24 }, { 150, 179 }, { 150, 195 }, { 292, 100 }, { 150, 270 },
    };
    for (const auto p : emptySpots)
        EXPECT_EQ(image.getPixelAt(p.x, p.y).getARGB(), 0xFF323033u) << p.toString();
}

TEST_F(EditorDrawingTest, DividersAreOnePixelRowsBlendedFromTheDividerColour)
{
    const auto image = paintEditor();
    const auto background = juce::Colour(0xFF323033);
    // The divider is expected as the divider colour composited over the background.
    const auto line = blend(background, juce::Colour(0x1AF4F4F4));
    // Without a visible difference, the per-pixel checks below would pass even with no divider
    // drawn.
    ASSERT_GT(colourDistance(line, background), 10) << "fixture: the divider must be visible at all";

    for (const auto y : dividerRows)
    {
        SCOPED_TRACE(y);
        // ASSERT stops at the first wrong pixel instead of reporting every one across the row.
        for (int x = 16; x < 284; ++x)
            ASSERT_LE(colourDistance(image.getPixelAt(x, y), line), 2) << "x " << x;
        // The background one pixel past each end, and just above and below, confirms the line is
        // exactly 268 by 1 px.
        EXPECT_EQ(image.getPixelAt(15, y), background);
        EXPECT_EQ(image.getPixelAt(284, y), background);
        EXPECT_EQ(image.getPixelAt(250, y - 1), background);
        EXPECT_EQ(image.getPixelAt(250, y + 1), background);
    }
}

TEST_F(EditorDrawingTest, AccentDotOnlyInsideTheSelectedToggleCircle)
{
    const auto background = juce::Colour(0xFF323033);
    const auto accent = juce::Colour(0xFFF8D231);
    // An unselected circle shows only the translucent circle colour over the background.
    const auto emptyCircle = blend(background, juce::Colour(0x33BBBABB));

    for (const bool vocals : { true, false })
    {
        SCOPED_TRACE(vocals ? "vocals chosen" : "instrumental chosen");
        const auto image = paintEditor(vocals);
        const auto selected = circleCentre(vocals ? vocalsBounds : instrumentalBounds);
        const auto other = circleCentre(vocals ? instrumentalBounds : vocalsBounds);

        int accentPixels = 0;
        // The union covers both toggles, y 93 to 156, so accent anywhere in either toggle is
        // counted.
        const auto toggles = vocalsBounds.getUnion(instrumentalBounds);
        for (int y = toggles.getY(); y < toggles.getBottom(); ++y)
            for (int x = toggles.getX(); x < toggles.getRight(); ++x)
                if (colourDistance(image.getPixelAt(x, y), accent) <= 8)
                {
                    ++accentPixels;
                    // Measured from the pixel's centre; the dot is 24 − 2 × 6 = 12 px across, so
                    // every accent pixel must lie within radius 6.
                    const auto distance = juce::Point<float>(x + 0.5f, y + 0.5f).getDistanceFrom(selected);
                    EXPECT_LE(distance, 6.0f) << "accent at " << x << "," << y;
                }
        // A 12 px dot covers about 113 pixels, most of them fully.
        EXPECT_GT(accentPixels, 80);
        // The centre of the other circle must show the empty circle colour, meaning no dot there.
        EXPECT_LE(colourDistance(image.getPixelAt((int) other.x, (int) other.y), emptyCircle), 2);
    }
}

TEST_F(EditorDrawingTest, TextStartsAtTheLeftEdgeOfItsLabel)
{
    auto& e = openEditor();
    const auto image = snapshot(e);
    const auto background = juce::Colour(0xFF323033);
    const juce::String labels[] = { "Choose stem:", "For the top quality results visit:", expectedVersionLine };

    for (const auto& text : labels)
    {
        SCOPED_TRACE(text);
        const auto bounds = boundsIn(e, labelWithText(e, text));
        int firstInk = -1;
        // Scans columns from left to right and each column from top to bottom; the first pixel
        // that differs from the background by more than 24 marks where the text starts, and the
        // outer loop stops once one is found.
        for (int x = bounds.getX(); x < bounds.getRight() && firstInk < 0; ++x)
            for (int y = bounds.getY(); y < bounds.getBottom(); ++y)
                if (colourDistance(image.getPixelAt(x, y), background) > 24)
                {
                    firstInk = x;
                    break;
                }
        ASSERT_GE(firstInk, 0) << "no text drawn";
        // Glyphs start within their side bearing of the edge; the library's default border would be 5 px.
        EXPECT_LE(firstInk - bounds.getX(), 2);
    }
}

TEST_F(EditorDrawingTest, LogoIsDrawnAtItsNaturalSizeFromTheTopLeft)
{
    const auto image = paintEditor();
    const auto background = juce::Colour(0xFF323033);
    const juce::Rectangle<int> logoRow{ 16, 16, 268, 32 }; // the logo's row, above the first divider
    // The logo's natural 107 by 16 px size, placed at the panel margin.
    const juce::Rectangle<int> natural{ 16, 16, 107, 16 };

    int inside = 0;
    for (int y = logoRow.getY(); y < logoRow.getBottom(); ++y)
        for (int x = logoRow.getX(); x < logoRow.getRight(); ++x)
            if (image.getPixelAt(x, y) != background)
            {
                // Ink anywhere outside the natural box would mean the logo was stretched or moved
                // within its 268 by 33 bounds.
                EXPECT_TRUE(natural.contains(x, y)) << "logo ink at " << x << "," << y;
                ++inside;
            }
    // Requires real ink, so an empty paint cannot pass.
    EXPECT_GT(inside, 200);
}
} // namespace
