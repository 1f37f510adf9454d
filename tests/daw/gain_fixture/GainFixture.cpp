// The smallest JUCE plug-in with a saved state: one "Gain" parameter, kept in the state as XML the
// way the product keeps its own. Built from the same JUCE as the product, it tells a fault of the
// host or of JUCE's VST3 client apart from one of the product's processor.
#include <juce_audio_processors/juce_audio_processors.h>

namespace
{
const juce::Identifier stateTag{"GainFixtureState"};
const juce::Identifier stateGain{"gain"};

class GainFixture final : public juce::AudioProcessor
{
public:
    GainFixture()
        : AudioProcessor(BusesProperties()
                             .withInput("Input", juce::AudioChannelSet::stereo(), true)
                             .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
          gain(new juce::AudioParameterFloat(juce::ParameterID{"gain", 1}, "Gain", 0.0f, 1.0f, 1.0f))
    {
        addParameter(gain);
    }

    void prepareToPlay(double, int) override {}
    void releaseResources() override {}

    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        buffer.applyGain(gain->get());
    }

    void getStateInformation(juce::MemoryBlock& destData) override
    {
        juce::XmlElement state(stateTag);
        state.setAttribute(stateGain, static_cast<double>(gain->get()));
        copyXmlToBinary(state, destData);
    }

    void setStateInformation(const void* data, int sizeInBytes) override
    {
        if (const auto state = getXmlFromBinary(data, sizeInBytes); state != nullptr && state->hasTagName(stateTag))
            *gain = static_cast<float>(state->getDoubleAttribute(stateGain, 1.0));
    }

    const juce::String getName() const override { return "GainFixture"; }
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return "Default"; }
    void changeProgramName(int, const juce::String&) override {}

private:
    juce::AudioParameterFloat* gain;
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new GainFixture();
}
