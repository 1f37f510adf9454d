#!/usr/bin/env bash
# Applies Marlune's changes to the staged JUCE 8.0.6 modules (called by scripts/bootstrap.sh right
# after staging them; the staged folder is the argument). Every change is checked: a JUCE whose text
# differs fails here rather than building without it.
#
# 1. The VST3 edit controller's setComponentState tells the host about the new parameter values from
#    the message loop, not from inside the call. A host may call it holding its own lock on the
#    plug-in and take that lock again in restartComponent: Ardour 7.3 loads a preset with the
#    plug-in's process lock held, and a synchronous restartComponent there never returns (any JUCE
#    plug-in; tests/daw/gain_fixture shows it without our code). Every other notification of the
#    controller already goes the same asynchronous way when it starts off the message thread.
set -euo pipefail

juce="${1:?usage: $0 STAGED_JUCE_FOLDER}"
common="$juce/modules/juce_audio_processors/format_types/juce_VST3Common.h"
client="$juce/modules/juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp"

fail() { echo "$0: $*" >&2; exit 1; }
[ -f "$common" ] && [ -f "$client" ] || fail "no JUCE VST3 sources under $juce"

# ComponentRestarter::restartLater: like restart, but always through the message loop. (JUCE's files
# end their lines with CR LF; \R matches either ending.)
perl -0pi -e 's{(\R    void restart \(int32 newFlags\)\R    \{.*?\R    \}\R)}{$1\r
    // Marlune: always from the message loop, also when called on the message thread, for changes the\r
    // host must not hear about while it may hold its own locks.\r
    void restartLater (int32 newFlags)\r
    {\r
        if (newFlags == 0)\r
            return;\r
\r
        flags.fetch_or (newFlags);\r
        triggerAsyncUpdate();\r
    }\r
}s' "$common"
grep -q 'void restartLater (int32 newFlags)' "$common" || fail "ComponentRestarter::restart not found in $common"

perl -0pi -e 's{(tresult PLUGIN_API setComponentState \(IBStream\*\) override\R.*?)        if \(auto\* handler = getComponentHandler\(\)\)\R            handler->restartComponent \(Vst::kParamValuesChanged \| Vst::kParamIDMappingChanged\);(\R)}{$1        componentRestarter.restartLater (Vst::kParamValuesChanged | Vst::kParamIDMappingChanged); // Marlune$2}s' "$client"
grep -q 'componentRestarter.restartLater (Vst::kParamValuesChanged | Vst::kParamIDMappingChanged); // Marlune' "$client" ||
    fail "setComponentState's restartComponent not found in $client"
