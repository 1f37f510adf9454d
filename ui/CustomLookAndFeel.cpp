/*
 * Paints the editor's controls in palette colours: a toggle becomes a fixed 24 px circle with a
 * centred dot when ticked, with its text placed after the tick width, and a label draws its text
 * across its full bounds with no border. The constructor sets the default colour ids, so
 * components without their own colours use the palette. drawToggleButton works out the font and
 * tick sizes and calls drawTickBox, which ignores the position it is given.
 */
#include "ui/CustomLookAndFeel.h"

#include "ui/Palette.h"

#include <cmath>

namespace
{
constexpr float radioCircleSize = 24.0f;
// Insets the dot 6 px on each side, so it is 12 px across and centred in the circle.
constexpr float radioDotInset = 6.0f;
constexpr int toggleTextGap = 12;
} // namespace

CustomLookAndFeel::CustomLookAndFeel()
{
    setColour(juce::ResizableWindow::backgroundColourId, windowBackgroundColor);
    setColour(juce::ToggleButton::textColourId, textPrimaryColor);
    setColour(juce::Label::textColourId, textPrimaryColor);
    setColour(juce::HyperlinkButton::textColourId, backgroundPrimaryColor);
}

CustomLookAndFeel::~CustomLookAndFeel() = default;

void CustomLookAndFeel::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button,
                                         bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    const auto height = static_cast<float>(button.getHeight());
    // Capped at 15; for a 24 px toggle, 0.75 × 24 = 18, so the font is 15 and the tick width is
    // 16.5.
    const auto fontSize = std::min(15.0f, height * 0.75f);
    const auto tickWidth = fontSize * 1.1f;

    drawTickBox(g, button, 4.0f, (height - tickWidth) * 0.5f, tickWidth, tickWidth, button.getToggleState(),
                button.isEnabled(), shouldDrawButtonAsHighlighted, shouldDrawButtonAsDown);

    g.setColour(button.findColour(juce::ToggleButton::textColourId));
    g.setFont(fontSize);

    // Dims only the text; the circle has already been drawn at full opacity.
    if (!button.isEnabled())
        g.setOpacity(0.5f);

    // lrint rounds half to even in the default rounding mode: a 16.5 px tick gives 16, so the
    // text of a 24 px toggle starts at 28, four pixels clear of the circle.
    const auto textLeft = static_cast<int>(std::lrint(tickWidth)) + toggleTextGap;
    // Leaves 2 px clear on the right, centres the text vertically, and allows up to 10 lines.
    g.drawFittedText(button.getButtonText(), button.getLocalBounds().withTrimmedLeft(textLeft).withTrimmedRight(2),
                     juce::Justification::centredLeft, 10);
}

void CustomLookAndFeel::drawTickBox(juce::Graphics& g, juce::Component&, float, float, float, float, bool ticked,
                                    bool, bool, bool)
{
    // The circle ignores the box the base layout computes: it is always 24 px at the top-left.
    g.setColour(backgroundTertiaryAlphaColor);
    // Drawn at the component's origin whatever its height, so a 24 px toggle holds the circle
    // exactly.
    g.fillEllipse(0.0f, 0.0f, radioCircleSize, radioCircleSize);

    if (ticked)
    {
        const auto dotSize = radioCircleSize - 2.0f * radioDotInset;
        g.setColour(backgroundPrimaryColor);
        g.fillEllipse(radioDotInset, radioDotInset, dotSize, dotSize);
    }
}

void CustomLookAndFeel::drawLabel(juce::Graphics& g, juce::Label& label)
{
    // Fills the label's background colour before any text is drawn.
    g.fillAll(label.findColour(juce::Label::backgroundColourId));

    if (!label.isBeingEdited())
    {
        const auto alpha = label.isEnabled() ? 1.0f : 0.5f;
        const juce::Font font(getLabelFont(label));

        g.setColour(label.findColour(juce::Label::textColourId).withMultipliedAlpha(alpha));
        g.setFont(font);

        const auto textArea = getLabelBorderSize(label).subtractedFrom(label.getLocalBounds());
        // At least one line: a 20 px area with a 15 px font fits one line, and so does an area
        // shorter than the font.
        const auto maxLines = std::max(1, static_cast<int>(static_cast<float>(textArea.getHeight()) / font.getHeight()));
        g.drawFittedText(label.getText(), textArea, label.getJustificationType(), maxLines, 1.0f);

        g.setColour(label.findColour(juce::Label::outlineColourId).withMultipliedAlpha(alpha));
    }
    else if (label.isEnabled())
    {
        // While the label is being edited its text is not drawn here; only the outline colour is
        // chosen, and only when enabled.
        g.setColour(label.findColour(juce::Label::outlineColourId));
    }

    g.drawRect(label.getLocalBounds());
}

juce::BorderSize<int> CustomLookAndFeel::getLabelBorderSize(juce::Label&)
{
    // With no inset, the text starts at the label's left edge, which the drawing test checks to
    // within 2 px.
    return juce::BorderSize<int>(0);
}
