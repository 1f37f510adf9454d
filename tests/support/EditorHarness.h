#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

// Helpers shared by the editor tests: they reach controls the way a user would see them (by type
// and text through the component tree) and send real mouse events through a desktop peer.

/** All descendants of `root` of type T, depth first. */
template <class T>
std::vector<T*> findAll(juce::Component& root)
{
    std::vector<T*> found;
    for (auto* child : root.getChildren())
    {
        if (auto* match = dynamic_cast<T*>(child))
            found.push_back(match);
        auto nested = findAll<T>(*child);
        found.insert(found.end(), nested.begin(), nested.end());
    }
    return found;
}

/** The one toggle button showing `text`; fails the test if there is not exactly one. */
juce::ToggleButton& toggleWithText(juce::Component& root, const juce::String& text);

/** The one label showing `text`; fails the test if there is not exactly one. */
juce::Label& labelWithText(juce::Component& root, const juce::String& text);

/** Bounds of `component` in the coordinates of `root`. */
juce::Rectangle<int> boundsIn(juce::Component& root, juce::Component& component);

/** Puts `component` on the desktop (own X window) so that it receives real mouse input. */
void showOnDesktop(juce::Component& component);

/** A left click at `position` (in `component`'s coordinates) through the component's peer. */
void clickAt(juce::Component& component, juce::Point<int> position);

/** The component painted into an opaque RGB image at scale 1. */
juce::Image snapshot(juce::Component& component);

/** Largest per-channel difference between two colours, alpha included. */
int colourDistance(juce::Colour a, juce::Colour b);
