#include "tests/support/EditorHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace
{
// JUCE's GUI needs its message manager and font system for the whole test run.
class JuceGuiEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { gui = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { gui.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> gui;
};

[[maybe_unused]] auto* const juceGuiEnvironment = ::testing::AddGlobalTestEnvironment(new JuceGuiEnvironment);

template <class T, class Text>
T& uniqueWithText(juce::Component& root, const juce::String& text, Text textOf)
{
    std::vector<T*> matches;
    for (auto* candidate : findAll<T>(root))
        if (textOf(*candidate) == text)
            matches.push_back(candidate);
    if (matches.size() != 1)
        throw std::runtime_error("expected one component showing \"" + text.toStdString() + "\", found "
                                 + std::to_string(matches.size()));
    return *matches.front();
}
} // namespace

juce::ToggleButton& toggleWithText(juce::Component& root, const juce::String& text)
{
    return uniqueWithText<juce::ToggleButton>(root, text, [](auto& b) { return b.getButtonText(); });
}

juce::Label& labelWithText(juce::Component& root, const juce::String& text)
{
    return uniqueWithText<juce::Label>(root, text, [](auto& l) { return l.getText(); });
}

juce::Rectangle<int> boundsIn(juce::Component& root, juce::Component& component)
{
    // Through floats: the SVG logo carries a transform a hair off identity (107 / 107 in float),
    // which the integer overload would round outwards by a pixel.
    return root.getLocalArea(&component, component.getLocalBounds().toFloat()).toNearestInt();
}

void showOnDesktop(juce::Component& component)
{
    component.setVisible(true);
    component.addToDesktop(juce::ComponentPeer::windowIsTemporary);
    ASSERT_NE(component.getPeer(), nullptr);
}

void clickAt(juce::Component& component, juce::Point<int> position)
{
    auto* peer = component.getPeer();
    ASSERT_NE(peer, nullptr) << "clickAt needs a component on the desktop";
    const auto inPeer = peer->getComponent().getLocalPoint(&component, position).toFloat();
    const auto type = juce::MouseInputSource::InputSourceType::mouse;
    const auto pressure = juce::MouseInputSource::defaultPressure;
    const auto orientation = juce::MouseInputSource::defaultOrientation;
    static juce::int64 time = juce::Time::currentTimeMillis();
    time += 1000; // far enough apart that two clicks never count as a double click

    peer->handleMouseEvent(type, inPeer, juce::ModifierKeys::noModifiers, pressure, orientation, time);
    peer->handleMouseEvent(type, inPeer, juce::ModifierKeys::leftButtonModifier, pressure, orientation, time + 1);
    peer->handleMouseEvent(type, inPeer, juce::ModifierKeys::noModifiers, pressure, orientation, time + 2);
}

juce::Image snapshot(juce::Component& component)
{
    juce::Image image(juce::Image::RGB, component.getWidth(), component.getHeight(), true,
                      juce::SoftwareImageType());
    juce::Graphics g(image);
    component.paintEntireComponent(g, true);
    return image;
}

int colourDistance(juce::Colour a, juce::Colour b)
{
    return std::max({ std::abs(a.getRed() - b.getRed()), std::abs(a.getGreen() - b.getGreen()),
                      std::abs(a.getBlue() - b.getBlue()), std::abs(a.getAlpha() - b.getAlpha()) });
}
