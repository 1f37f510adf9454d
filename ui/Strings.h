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

/** The "Latency" choices, in the parameter's order, and the editor's caption for them. */
const juce::String textLatencyStandard = "Standard";
const juce::String textLatencyLow = "Low";
const juce::String textLatencyLive = "Live";
const juce::String textLatencyCaption = "Latency:";

/** The output buses as hosts list them: the chosen stem, and the other one on the optional second bus. */
const juce::String busChosenStem = "Chosen stem";
const juce::String busOtherStem = "Other stem";

/** The status line when the separation stopped; "{reason}" is replaced by what stopped it. */
const juce::String textStatusFailed = "Separation stopped: {reason}. The input plays unseparated.";
/** The status line after separated audio came late; "{count}" is replaced by how often. */
const juce::String textStatusLate = "Separation fell behind {count}x; the input played unseparated meanwhile.";
const juce::String reasonPlaceholder = "{reason}";
const juce::String filePlaceholder = "{file}";

/** Why a model file is not used; "{file}" is its name, "{reason}" what the engine said. */
const juce::String textModelRefused = "Model refused: {reason}. The previous model stays.";
const juce::String textModelMissing = "Model file {file} is missing: using the built-in model until it is back.";
const juce::String textModelChanged = "Model file {file} changed since it was saved: using the built-in model.";
const juce::String textModelRefusedAtOpen = "Model file {file} refused ({reason}): using the built-in model.";
const juce::String textLiveUnavailable =
    "Live is not available with {file} ({reason}): playing at Low latency. Export the model again to use Live.";
/** The model button: "Model: built-in" or the chosen file's name, and its menu. */
const juce::String textModelBuiltIn = "Model: built-in";
const juce::String textModelPrefix = "Model: ";
const juce::String textModelChoose = "Choose a model file...";
const juce::String textModelUseBuiltIn = "Use the built-in model";
const juce::String countPlaceholder = "{count}";

/** The version line; "{version}" is replaced by the plug-in's version string. */
const juce::String textPluginVersionTemplate = "Version {version}";
const juce::String versionPlaceholder = "{version}";
} // namespace strings
