/*
 * Builds the plug-in's fixed-size panel and keeps it in step with the processor. The stem toggles
 * and the latency box are bound to processor parameters through attachments: clicks go out as
 * complete gestures, and parameter changes come back through showStem or the combo box attachment.
 * A timer polls the processor's separation status and model file name through refreshStatus, which
 * the model menu and file chooser also call right after changing the model. The outer editor only
 * installs the custom look-and-feel and stretches the panel over its bounds.
 */
#include "ui/PluginEditor.h"

#include "plugin/PluginProcessor.h"
#include "plugin/SeparationStatus.h"
#include "ui/LogoResource.h"
#include "ui/Palette.h"
#include "ui/Strings.h"

namespace
{
// Pixel layout for the 300 x 280 panel; resized stacks the top rows from these heights, and with
// them the instrumental toggle ends at y 157, just above latencyTop.
constexpr int panelMargin = 16;
constexpr int logoHeight = 33;
constexpr int footerHeight = 57;
constexpr int sectionGap = 12;
constexpr int stemSelectHeight = 20;
constexpr int toggleHeight = 24;
constexpr int toggleGap = 16;
constexpr int footerGap = 16;
constexpr int noticeWidth = 162;
constexpr int versionGap = 8;
constexpr int latencyTop = 159; // between the toggles and the divider under them
constexpr int latencyHeight = 17;
constexpr int latencyCaptionWidth = 64;
constexpr int latencyBoxWidth = 100;
constexpr int modelButtonGap = 6;
constexpr int statusTop = 181; // between the dividers under the toggles and above the footer
constexpr int statusHeight = 30;
// Absolute y positions of the one-pixel dividers painted across the panel, between its margins.
constexpr int dividerRows[] = { 48, 177, 214 };

// Falls back to black when the look-and-feel defines no window background colour, so painting
// never depends on that colour being set.
juce::Colour windowBackground(const juce::LookAndFeel& lookAndFeel)
{
    const auto id = juce::ResizableWindow::backgroundColourId;
    return lookAndFeel.isColourSpecified(id) ? lookAndFeel.findColour(id) : juce::Colours::black;
}

/** Fills box with the parameter's choices (ids from 1, in order), as its attachment expects them. */
juce::ComboBox& withChoicesOf(const juce::AudioParameterChoice& parameter, juce::ComboBox& box)
{
    // Runs inside the member initialiser, so the items exist before the
    // ComboBoxParameterAttachment first selects the parameter's current choice.
    box.addItemList(parameter.choices, 1);
    return box;
}

std::unique_ptr<juce::Drawable> createLogo()
{
    // Returns null if the embedded data cannot be parsed; the panel then checks for null and
    // simply shows no logo.
    return juce::Drawable::createFromImageData(logo_svg, static_cast<std::size_t>(logo_svg_size));
}
} // namespace

juce::String separationStatusText(const SeparationStatus& status)
{
    // Checked in order of severity: a failure hides any model notice, and both hide the late
    // count. For example, lateStretches 3 with no failure or notice gives "Separation fell behind
    // 3x; ...".
    if (status.failed)
        return strings::textStatusFailed.replace(strings::reasonPlaceholder, status.failure);
    if (status.modelNotice.isNotEmpty())
        return status.modelNotice;
    if (status.lateStretches > 0)
        return strings::textStatusLate.replace(strings::countPlaceholder, juce::String(status.lateStretches));
    return {};
}

juce::String modelButtonText(const juce::String& modelFileName)
{
    return modelFileName.isEmpty() ? strings::textModelBuiltIn : strings::textModelPrefix + modelFileName;
}

juce::String makeVersionLine(const juce::String& versionTemplate, const juce::String& version)
{
    return versionTemplate.replace(strings::versionPlaceholder, version);
}

Text2::Text2()
{
    setFont(juce::Font(juce::FontOptions(14.0f)));
    setColour(juce::Label::textColourId, textSecondaryColor);
}

TertiaryCaption::TertiaryCaption()
{
    setFont(juce::Font(juce::FontOptions(12.0f)));
    setColour(juce::Label::textColourId, textTertiaryColor);
}

PluginControlsComponent::PluginControlsComponent(AudioPluginAudioProcessor& p)
    : processor(p),
      logo(createLogo()),
      vocalsButton(strings::textPluginStemVocals),
      instrumentalButton(strings::textPluginStemInstrumental),
      webSiteLink(strings::webSiteName, juce::URL(strings::webSiteAddress)),
      stemAttachment(p.stemParameter(), [this](float index) { showStem(index); }),
      latencyAttachment(p.latencyParameter(), withChoicesOf(p.latencyParameter(), latencyBox))
{
    // The panel takes the editor's fixed size up front, so its layout is valid before the editor
    // sizes it again.
    setSize(AudioPluginAudioProcessorEditor::editorWidth, AudioPluginAudioProcessorEditor::editorHeight);

    if (logo != nullptr)
        addAndMakeVisible(*logo);
    addAndMakeVisible(vocalsButton);
    addAndMakeVisible(instrumentalButton);
    addAndMakeVisible(webSiteLink);
    addAndMakeVisible(versionLabel);
    addAndMakeVisible(stemSelectLabel);
    addAndMakeVisible(noticeLabel);
    addAndMakeVisible(statusLabel);
    addAndMakeVisible(latencyLabel);
    addAndMakeVisible(latencyBox);
    addAndMakeVisible(modelButton);
    // The menu is built on each click, so its enabled state follows the processor's current model.
    modelButton.onClick = [this] { showModelMenu(); };
    latencyLabel.setText(strings::textLatencyCaption, juce::dontSendNotification);

    // Both toggles share one radio group, so switching one on switches the other off; the listener
    // then sees both changes, which buttonClicked filters.
    for (auto* toggle : { &vocalsButton, &instrumentalButton })
    {
        toggle->setMouseCursor(juce::MouseCursor::PointingHandCursor);
        toggle->addListener(this);
        toggle->setRadioGroupId(stemRadioGroup);
    }

    // Opening the editor only reflects the processor's choice; it must never write it.
    stemAttachment.sendInitialUpdate();

    webSiteLink.setJustificationType(juce::Justification::bottomLeft);
    versionLabel.setColour(juce::Label::textColourId, textTertiaryColor);

    noticeLabel.setText(strings::textPluginQualityNotice, juce::dontSendNotification);
    stemSelectLabel.setText(strings::textPluginStemSelect, juce::dontSendNotification);
    versionLabel.setText(makeVersionLine(strings::textPluginVersionTemplate, JucePlugin_VersionString),
                         juce::dontSendNotification);

    statusLabel.setColour(juce::Label::textColourId, textSecondaryColor);
    statusLabel.setJustificationType(juce::Justification::centredLeft);
    // One refresh fills the status line and model button at once instead of waiting for the first
    // timer tick.
    refreshStatus();
    startTimer(statusRefreshMs);
}

PluginControlsComponent::~PluginControlsComponent()
{
    // The timer is stopped first so no callback can reach the members being destroyed.
    stopTimer();
    vocalsButton.removeListener(this);
    instrumentalButton.removeListener(this);
}

void PluginControlsComponent::paint(juce::Graphics& g)
{
    g.fillAll(windowBackground(getLookAndFeel()));

    g.setColour(dividerColor);
    // Clamped at zero so a panel narrower than both margins draws nothing rather than a
    // negative-width rectangle; at 300 px wide each divider spans 268 px.
    const auto dividerWidth = std::max(0, getWidth() - 2 * panelMargin);
    for (const auto y : dividerRows)
        g.fillRect(panelMargin, y, dividerWidth, 1);
}

void PluginControlsComponent::resized()
{
    auto area = getLocalBounds().reduced(panelMargin);

    // The logo keeps its natural size inside its row: the drawable is positioned, not scaled.
    const auto logoRow = area.removeFromTop(logoHeight);
    if (logo != nullptr)
        logo->setBounds(logoRow);

    auto footer = area.removeFromBottom(footerHeight);

    area.removeFromTop(sectionGap);
    stemSelectLabel.setBounds(area.removeFromTop(stemSelectHeight));
    area.removeFromTop(sectionGap);
    vocalsButton.setBounds(area.removeFromTop(toggleHeight));
    area.removeFromTop(toggleGap);
    instrumentalButton.setBounds(area.removeFromTop(toggleHeight));

    // These rows use absolute positions rather than the stacked area, to sit between the dividers
    // at 177 and above.
    latencyLabel.setBounds(panelMargin, latencyTop, latencyCaptionWidth, latencyHeight);
    latencyBox.setBounds(panelMargin + latencyCaptionWidth, latencyTop, latencyBoxWidth, latencyHeight);
    // 16 + 64 + 100 + 6 = 186, so at 300 px wide the model button takes the remaining 98 px up to
    // the right margin.
    const int modelLeft = panelMargin + latencyCaptionWidth + latencyBoxWidth + modelButtonGap;
    modelButton.setBounds(modelLeft, latencyTop, std::max(0, getWidth() - panelMargin - modelLeft), latencyHeight);
    statusLabel.setBounds(panelMargin, statusTop, std::max(0, getWidth() - 2 * panelMargin), statusHeight);

    footer.removeFromTop(footerGap);
    // Halves what is left after the gap: with a 41 px remainder the notice row gets 20 px, and the
    // version line gets the last 13 px after versionGap.
    auto row = footer.removeFromTop(footer.getHeight() / 2);
    noticeLabel.setBounds(row.removeFromLeft(noticeWidth));
    webSiteLink.setBounds(row);
    footer.removeFromTop(versionGap);
    versionLabel.setBounds(footer);
}

void PluginControlsComponent::buttonClicked(juce::Button* button)
{
    // The radio group also notifies the toggle it switches off; only the one switched on is a choice,
    // so the host records one change per click.
    if (!button->getToggleState())
        return;
    // Vocals writes 0 and instrumental 1, matching showStem's 0.5 threshold in the other
    // direction.
    if (button == &vocalsButton)
        stemAttachment.setValueAsCompleteGesture(0.0f);
    else if (button == &instrumentalButton)
        stemAttachment.setValueAsCompleteGesture(1.0f);
}

void PluginControlsComponent::refreshStatus()
{
    const SeparationStatus status = processor.separationStatus();
    const juce::String text = separationStatusText(status);
    // Text is only set when it differs, so the regular polling does not relabel controls that have
    // not changed.
    if (text != statusLabel.getText())
        statusLabel.setText(text, juce::dontSendNotification);
    const juce::String model = modelButtonText(status.modelFileName);
    if (model != modelButton.getButtonText())
    {
        modelButton.setButtonText(model);
        // The tooltip repeats the text so a long file name cut off by the narrow button can still
        // be read.
        modelButton.setTooltip(model);
    }
}

void PluginControlsComponent::showModelMenu()
{
    juce::PopupMenu menu;
    menu.addItem(strings::textModelChoose, [this] { chooseModelFile(); });
    // Enabled only while a model file is in use, since switching to the built-in model is
    // otherwise no change.
    menu.addItem(strings::textModelUseBuiltIn, processor.modelFileName().isNotEmpty(), false, [this] {
        processor.useBuiltInModel();
        // Refreshes at once so the button shows the built-in model without waiting for the next
        // timer tick.
        refreshStatus();
    });
    // The menu runs asynchronously, so its item callbacks run after this method has returned.
    menu.showMenuAsync(juce::PopupMenu::Options().withTargetComponent(&modelButton));
}

void PluginControlsComponent::chooseModelFile()
{
    // Held in a member because launchAsync returns at once and the dialog needs its chooser alive;
    // a second call replaces the previous chooser.
    modelChooser = std::make_unique<juce::FileChooser>(strings::textModelChoose, juce::File(), "*.onnx");
    modelChooser->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                              [this](const juce::FileChooser& chooser) {
                                  const juce::File file = chooser.getResult();
                                  // A cancelled dialog yields a default File, which leaves the
                                  // current model untouched; the status is refreshed either way.
                                  if (file != juce::File())
                                      processor.useModelFile(file);
                                  refreshStatus();
                              });
}

void PluginControlsComponent::timerCallback()
{
    refreshStatus();
}

void PluginControlsComponent::showStem(float index)
{
    // Any value below 0.5 shows vocals and anything else instrumental, e.g. 0 shows vocals and 1
    // shows instrumental.
    auto& selected = index < 0.5f ? vocalsButton : instrumentalButton;
    // No notification, so reflecting the parameter does not run buttonClicked and write the value
    // back.
    selected.setToggleState(true, juce::dontSendNotification);
}

AudioPluginAudioProcessorEditor::AudioPluginAudioProcessorEditor(AudioPluginAudioProcessor& p)
    : juce::AudioProcessorEditor(p), processorRef(p), controls(p)
{
    setSize(editorWidth, editorHeight);
    // The look-and-feel member is declared before controls, so it exists when set here, and the
    // panel inherits it as a child.
    setLookAndFeel(&lookAndFeel);
    addAndMakeVisible(controls);
}

AudioPluginAudioProcessorEditor::~AudioPluginAudioProcessorEditor()
{
    // Detached before the members are destroyed, so no component keeps pointing at the
    // look-and-feel member once it is gone.
    setLookAndFeel(nullptr);
}

void AudioPluginAudioProcessorEditor::paint(juce::Graphics& g)
{
    g.fillAll(windowBackground(getLookAndFeel()));
}

void AudioPluginAudioProcessorEditor::resized()
{
    controls.setBounds(getLocalBounds());
}
