/*
 * Defines the editor's colours as inline constants, so every unit including this header shares one
 * definition of each. The two translucent entries reuse the RGB of a text colour:
 * backgroundTertiaryAlphaColor that of textSecondaryColor, dividerColor that of textPrimaryColor.
 */
#pragma once

#include <juce_graphics/juce_graphics.h>

// The editor's colours. Translucent entries take a float alpha, which juce::Colour rounds to the
// nearest byte (0.2 -> 51, 0.1 -> 26).
inline const juce::Colour windowBackgroundColor{ juce::uint8{ 50 }, juce::uint8{ 48 }, juce::uint8{ 51 } };
// The three text greys run from brightest (primary) to dimmest (tertiary).
inline const juce::Colour textPrimaryColor{ juce::uint8{ 244 }, juce::uint8{ 244 }, juce::uint8{ 244 } };
inline const juce::Colour textSecondaryColor{ juce::uint8{ 187 }, juce::uint8{ 186 }, juce::uint8{ 187 } };
inline const juce::Colour textTertiaryColor{ juce::uint8{ 141 }, juce::uint8{ 140 }, juce::uint8{ 141 } };
inline const juce::Colour backgroundTertiaryAlphaColor{ juce::uint8{ 187 }, juce::uint8{ 186 }, juce::uint8{ 187 }, 0.2f };
inline const juce::Colour dividerColor{ juce::uint8{ 244 }, juce::uint8{ 244 }, juce::uint8{ 244 }, 0.1f };
inline const juce::Colour backgroundPrimaryColor{ juce::uint8{ 248 }, juce::uint8{ 210 }, juce::uint8{ 49 } };
