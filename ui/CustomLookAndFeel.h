#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The editor's look: palette colours, a fixed 24-pixel radio circle for toggles and labels
    drawn edge to edge without horizontal squeezing. Installed per editor, never as the default. */
class CustomLookAndFeel : public juce::LookAndFeel_V4
{
public:
    CustomLookAndFeel();
    ~CustomLookAndFeel() override;

    /** Paints the radio circle and the button text, which starts 12 px after the tick width. */
    void drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool shouldDrawButtonAsHighlighted,
                          bool shouldDrawButtonAsDown) override;

    /** Paints the 24-pixel radio circle at the component's top-left; only `ticked` matters. */
    void drawTickBox(juce::Graphics& g, juce::Component& component, float x, float y, float w, float h, bool ticked,
                     bool isEnabled, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    /** Paints the label's text over its full bounds at full width (minimum horizontal scale 1). */
    void drawLabel(juce::Graphics& g, juce::Label& label) override;

    /** No inset: label text starts at the label's edges. */
    juce::BorderSize<int> getLabelBorderSize(juce::Label& label) override;
};
