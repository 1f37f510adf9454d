/*
 * Pixel tests of the plug-in's palette and of CustomLookAndFeel. Each test builds a stock JUCE
 * widget or one of the editor's label classes and paints it into a software ARGB image through
 * render, with the look-and-feel attached. It then checks colours, positions or alpha at chosen
 * pixels. firstBrightColumn finds where text starts, and mostOpaquePixel finds the ink colour on a
 * transparent image. Expected values are literal ARGB numbers, so a palette change must be matched
 * in both the palette table and the widget tests.
 */
#include "tests/support/EditorHarness.h"

#include "ui/Palette.h"
#include "ui/PluginEditor.h"
#include "ui/CustomLookAndFeel.h"

#include <gtest/gtest.h>

namespace
{
// Equals the window background value checked in the palette test. Opaque renders are drawn over
// it, so translucent colours can be checked against a known blend.
const auto background = juce::Colour(0xFF323033);

/** `component` painted with `lookAndFeel` over an opaque background (or a transparent image). */
juce::Image render(juce::Component& component, CustomLookAndFeel& lookAndFeel, bool transparent = false)
{
    // The look-and-feel is attached only for the paint and cleared afterwards, so the component
    // keeps no pointer to a lookAndFeel that may be destroyed first.
    component.setLookAndFeel(&lookAndFeel);
    // The final true clears the image to transparent black, which is what a transparent render
    // leaves behind the component.
    juce::Image image(juce::Image::ARGB, component.getWidth(), component.getHeight(), true, juce::SoftwareImageType());
    {
        juce::Graphics g(image);
        if (!transparent)
            g.fillAll(background);
        // With true for ignoreAlphaLevel, the component paints at full strength whatever its own
        // alpha.
        component.paintEntireComponent(g, true);
    }
    component.setLookAndFeel(nullptr);
    return image;
}

/** First column holding a pixel brighter than `threshold` in every channel, or -1. */
int firstBrightColumn(const juce::Image& image, int threshold)
{
    // Scans column by column, so the leftmost matching column wins; it returns -1 when no pixel
    // qualifies.
    for (int x = 0; x < image.getWidth(); ++x)
        for (int y = 0; y < image.getHeight(); ++y)
        {
            const auto c = image.getPixelAt(x, y);
            if (c.getRed() > threshold && c.getGreen() > threshold && c.getBlue() > threshold)
                return x;
        }
    return -1;
}

/** The most opaque pixel of an image painted on transparency. */
juce::Colour mostOpaquePixel(const juce::Image& image)
{
    // Starts at alpha 0, so a fully transparent image yields transparent black; on ties, the first
    // pixel in row order is kept.
    juce::Colour best = juce::Colours::transparentBlack;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt(x, y).getAlpha() > best.getAlpha())
                best = image.getPixelAt(x, y);
    return best;
}

TEST(Palette, ColoursHaveTheirArgbValues)
{
    // Colours are compared as full 32-bit ARGB values, alpha first; for example, 0x33BBBABB is
    // BBBABB at alpha 0x33.
    const std::pair<juce::Colour, juce::uint32> table[] = {
        { windowBackgroundColor, 0xFF323033 },        { textPrimaryColor, 0xFFF4F4F4 },
        { textSecondaryColor, 0xFFBBBABB },           { textTertiaryColor, 0xFF8D8C8D },
        { backgroundTertiaryAlphaColor, 0x33BBBABB }, { dividerColor, 0x1AF4F4F4 },
        { backgroundPrimaryColor, 0xFFF8D231 },
    };
    for (const auto& [colour, argb] : table)
        EXPECT_EQ(colour.getARGB(), argb) << std::hex << argb;
}

TEST(CustomLookAndFeel, AssignsPaletteColoursToTheWidgets)
{
    CustomLookAndFeel lookAndFeel;
    const std::pair<int, juce::uint32> table[] = {
        { juce::ResizableWindow::backgroundColourId, 0xFF323033 },
        { juce::ToggleButton::textColourId, 0xFFF4F4F4 },
        { juce::Label::textColourId, 0xFFF4F4F4 },
        { juce::HyperlinkButton::textColourId, 0xFFF8D231 },
    };
    for (const auto& [id, argb] : table)
        EXPECT_EQ(lookAndFeel.findColour(id).getARGB(), argb) << std::hex << id;

    juce::Label label;
    EXPECT_EQ(lookAndFeel.getLabelBorderSize(label), juce::BorderSize<int>(0));
}

TEST(CustomLookAndFeel, ToggleTextStartsTwelvePixelsAfterTheRoundedTickWidth)
{
    CustomLookAndFeel lookAndFeel;
    // text start = round-half-even(1.1 * min(15, 0.75 * height)) + 12
    const std::pair<int, int> table[] = { { 24, 28 }, { 20, 28 }, { 16, 25 }, { 12, 22 } };
    // Worked rows: at height 20, 0.75 * 20 = 15, then 1.1 * 15 = 16.5, which rounds to 16, plus 12
    // gives 28. At height 12, 9 becomes 9.9, rounds to 10, and gives 22.
    for (const auto& [height, textStart] : table)
    {
        SCOPED_TRACE(height);
        juce::ToggleButton toggle("Instrumental");
        toggle.setBounds(0, 0, 200, height);
        const auto image = render(toggle, lookAndFeel);
        // Brighter than the translucent circle (about 77) that the text may overlap.
        const auto column = firstBrightColumn(image, 100);
        ASSERT_GE(column, 0) << "no text drawn";
        // The text may start up to two columns late, which allows for antialiased glyph edges that
        // stay below the threshold.
        EXPECT_GE(column, textStart);
        EXPECT_LE(column, textStart + 2);
    }
}

TEST(CustomLookAndFeel, RadioCircleIsAlways24PixelsAtTheTopLeft)
{
    CustomLookAndFeel lookAndFeel;
    // The expected circle colour is the translucent tertiary colour blended over the background,
    // as render paints it.
    const auto circle = juce::Colour(background).overlaidWith(backgroundTertiaryAlphaColor);
    for (const int height : { 24, 40 })
    {
        SCOPED_TRACE(height);
        juce::ToggleButton toggle;
        toggle.setBounds(0, 0, 100, height);
        const auto image = render(toggle, lookAndFeel);
        // Checks the centre and points near the top, right and bottom edges of a 24-pixel circle
        // at the origin; the corner (0,0) lies outside the curve.
        EXPECT_LE(colourDistance(image.getPixelAt(12, 12), circle), 2);
        EXPECT_LE(colourDistance(image.getPixelAt(12, 1), circle), 2);
        EXPECT_LE(colourDistance(image.getPixelAt(22, 12), circle), 2);
        EXPECT_LE(colourDistance(image.getPixelAt(12, 22), circle), 2);
        EXPECT_EQ(image.getPixelAt(0, 0), background);
        if (height > 24)
        {
            // At height 40, y = 26 lies below a 24-pixel circle, so a circle scaled to the
            // button's height would cover it.
            EXPECT_EQ(image.getPixelAt(12, 26), background) << "the circle does not follow the button's height";
        }
    }
}

TEST(CustomLookAndFeel, DisabledToggleDimsItsTextButNotItsCircle)
{
    CustomLookAndFeel lookAndFeel;
    juce::ToggleButton toggle("Instrumental");
    toggle.setBounds(0, 0, 200, 24);
    toggle.setToggleState(true, juce::dontSendNotification);
    const auto enabled = render(toggle, lookAndFeel);
    // Only the enabled state changes between the two renders, so any difference comes from it.
    toggle.setEnabled(false);
    const auto disabled = render(toggle, lookAndFeel);

    // The top-left 24×24 pixels hold the circle and must match exactly in both states.
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x)
            ASSERT_EQ(enabled.getPixelAt(x, y), disabled.getPixelAt(x, y)) << x << "," << y;

    // Reads only the red channel from x = 28 onward, right of the circle. The near-white text
    // makes red track its brightness.
    const auto brightestText = [](const juce::Image& image) {
        int best = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 28; x < image.getWidth(); ++x)
                best = std::max(best, (int) image.getPixelAt(x, y).getRed());
        return best;
    };
    EXPECT_GE(brightestText(enabled), 0xF0);
    // half opacity over the background: (0xF4 + 0x32) / 2
    EXPECT_NEAR(brightestText(disabled), (0xF4 + 0x32) / 2, 4);
}

TEST(LabelClasses, UseTheirFontHeightAndColourWhateverTheDefaultLabelColour)
{
    CustomLookAndFeel lookAndFeel;
    Text2 text2;
    TertiaryCaption caption;
    struct Row
    {
        juce::Label& label;
        float height;
        juce::uint32 argb;
    };
    // Rows hold references to the two labels, so setText and setBounds below act on the labels
    // themselves.
    const Row table[] = { { text2, 14.0f, 0xFFBBBABB }, { caption, 12.0f, 0xFF8D8C8D } };
    for (const auto& row : table)
    {
        EXPECT_EQ(row.label.getFont().getHeight(), row.height);
        EXPECT_TRUE(row.label.getText().isEmpty());
        row.label.setText("Instrumental", juce::dontSendNotification);
        row.label.setBounds(0, 0, 200, 20);
        // Rendered on transparency so the ink's own alpha and colour are read without a background
        // blend. Alpha is then forced to 255 before the RGB comparison.
        const auto ink = mostOpaquePixel(render(row.label, lookAndFeel, true));
        EXPECT_GE(ink.getAlpha(), 0xF0);
        EXPECT_LE(colourDistance(ink.withAlpha((juce::uint8) 0xFF), juce::Colour(row.argb)), 3) << std::hex << row.argb;
    }
}

TEST(CustomLookAndFeel, DisabledLabelDrawsTextAtHalfAlpha)
{
    CustomLookAndFeel lookAndFeel;
    for (const bool enabled : { true, false })
    {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        juce::Label label({}, "Instrumental");
        label.setBounds(0, 0, 200, 20);
        label.setEnabled(enabled);
        const auto ink = mostOpaquePixel(render(label, lookAndFeel, true));
        // Disabled text is expected at about half alpha, 128 of 255, within 3.
        EXPECT_NEAR(ink.getAlpha(), enabled ? 255 : 128, 3);
    }
}

TEST(CustomLookAndFeel, LabelTextIsNeverSqueezedHorizontally)
{
    CustomLookAndFeel lookAndFeel;
    const juce::String text = "Instrumental Instrumental Instrumental";
    // Each call builds a fresh 20-pixel-high label; the text is far wider than 120 pixels.
    const auto paintAtWidth = [&](int width) {
        juce::Label label({}, text);
        label.setBounds(0, 0, width, 20);
        return render(label, lookAndFeel);
    };
    const auto wide = paintAtWidth(400);
    const auto narrow = paintAtWidth(120);

    // Squeezing would narrow every glyph; unsqueezed, the start of the text is pixel-identical.
    ASSERT_GE(firstBrightColumn(wide, 150), 0);
    // A horizontal squeeze at width 120 would shift pixels within the first 40 columns of the
    // text.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x)
            ASSERT_EQ(wide.getPixelAt(x, y), narrow.getPixelAt(x, y)) << x << "," << y;
}
} // namespace
