#pragma once

#include <juce_core/juce_core.h>

// Every text the editor shows. Namespace-scope consts have internal linkage, so each UI unit
// builds its own copy during static initialisation and none depends on another's.
namespace strings
{
const juce::String textPluginStemSelect = "Choose stem:";
const juce::String textPluginStemVocals = "Vocals";
const juce::String textPluginStemInstrumental = "Instrumental";
const juce::String textPluginQualityNotice = "For the top quality results visit:";
const juce::String webSiteName = "Tarvex";
const juce::String webSiteAddress = "https://tarvex.com/";

/** The version line; "{version}" is replaced by the plug-in's version string. */
const juce::String textPluginVersionTemplate = "Version {version}";
const juce::String versionPlaceholder = "{version}";
} // namespace strings
