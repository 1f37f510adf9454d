#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <initializer_list>

// Header only, like JuceBuffers.h: used against the plug-in's own JUCE and against our host's.

/** A main input and output bus layout (and the second output's, where the processor has one), and
    whether a processor must accept it. */
struct LayoutCase
{
    juce::AudioChannelSet in, out;
    bool accepted;
    juce::AudioChannelSet other = juce::AudioChannelSet::disabled();
};

/** Expects processor to accept exactly the layouts marked accepted. */
inline void expectLayoutSupport(juce::AudioProcessor& processor, std::initializer_list<LayoutCase> cases)
{
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.in);
        layout.outputBuses.add(c.out);
        if (processor.getBusCount(false) > 1)
            layout.outputBuses.add(c.other);
        EXPECT_EQ(processor.checkBusesLayoutSupported(layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription() << " + " << c.other.getDescription();
    }
}
