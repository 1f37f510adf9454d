#pragma once

#include "ui/CustomLookAndFeel.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class AudioPluginAudioProcessor;
struct SeparationStatus;

/** Secondary text: default typeface, plain, 14 px, textSecondaryColor. */
class Text2 : public juce::Label
{
public:
    Text2();
};

/** Caption text: default typeface, plain, 12 px, textTertiaryColor. */
class TertiaryCaption : public juce::Label
{
public:
    TertiaryCaption();
};

/** The panel filling the editor: logo, stem choice, latency choice, status line, notice with link
    and the version line. The stem toggles show the processor's "Stem" parameter and change it: a click is a parameter
    change the host records, and a change from the host (automation, a restored state) moves them.
    The status line, empty while all is well, says when the separation stopped or fell behind. */
class PluginControlsComponent : public juce::Component, public juce::Button::Listener, private juce::Timer
{
public:
    /** Radio group shared by the two stem toggles. */
    static constexpr int stemRadioGroup = 1001;

    /** Builds the panel and shows the processor's current choice without writing it back. */
    explicit PluginControlsComponent(AudioPluginAudioProcessor& processor);
    ~PluginControlsComponent() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    /** Writes the choice of the toggle switched on to the processor; other buttons are ignored. */
    void buttonClicked(juce::Button* button) override;

    /** Reads the processor's separation report into the status line. */
    void refreshStatus();

    /** How often the status line is refreshed. */
    static constexpr int statusRefreshMs = 250;

private:
    void showStem(float index);
    void timerCallback() override;
    void showModelMenu();
    void chooseModelFile();

    AudioPluginAudioProcessor& processor;
    std::unique_ptr<juce::Drawable> logo;
    juce::ToggleButton vocalsButton;
    juce::ToggleButton instrumentalButton;
    Text2 stemSelectLabel;
    TertiaryCaption versionLabel;
    TertiaryCaption noticeLabel;
    TertiaryCaption statusLabel;
    Text2 latencyLabel;
    juce::ComboBox latencyBox;
    juce::TextButton modelButton;
    std::unique_ptr<juce::FileChooser> modelChooser;
    juce::HyperlinkButton webSiteLink;
    juce::ParameterAttachment stemAttachment; // after the toggles: it calls showStem, which needs them
    juce::ComboBoxParameterAttachment latencyAttachment;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PluginControlsComponent)
};

/** The plug-in window: a fixed 300 x 280 editor holding one PluginControlsComponent. */
class AudioPluginAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    static constexpr int editorWidth = 300;
    static constexpr int editorHeight = 280;

    explicit AudioPluginAudioProcessorEditor(AudioPluginAudioProcessor& processor);
    ~AudioPluginAudioProcessorEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    AudioPluginAudioProcessor& processorRef;
    CustomLookAndFeel lookAndFeel;
    PluginControlsComponent controls;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AudioPluginAudioProcessorEditor)
};

/** The status line for the processor's status: empty while all is well, else why the separation
    stopped, why a model file is not used, or how often it fell behind, in that order. */
juce::String separationStatusText(const SeparationStatus& status);

/** The model button's text: "Model: built-in" or "Model: " and the chosen file's name. */
juce::String modelButtonText(const juce::String& modelFileName);

/** The version line: `versionTemplate` with every "{version}" replaced by `version`. */
juce::String makeVersionLine(const juce::String& versionTemplate, const juce::String& version);
