#!/bin/sh
# Linker launcher of the plug-in binaries (plugin/CMakeLists.txt): runs the link command, then puts
# ONNX Runtime next to the linked binary under a name of its own and points the binary at it.
#   link-with-onnxruntime.sh <libonnxruntime.so> <bundled name> <patchelf> <link command...>
# Doing this as part of the link means the binary is complete, runtime included, before any
# post-build step: JUCE's manifest helpers load the plug-in, and for LV2 that step is added by
# juce_add_plugin itself, ahead of any post-build command of ours.
set -eu
runtime=$1
bundled=$2
patchelf=$3
shift 3

"$@"

output=
previous=
for argument in "$@"; do
    [ "$previous" = -o ] && output=$argument
    previous=$argument
done
[ -n "$output" ] || { echo "$0: the link command has no -o <output>" >&2; exit 1; }

folder=$(dirname "$output")
cp "$runtime" "$folder/$bundled.tmp"
"$patchelf" --set-soname "$bundled" "$folder/$bundled.tmp"
mv -f "$folder/$bundled.tmp" "$folder/$bundled"
"$patchelf" --replace-needed libonnxruntime.so.1 "$bundled" "$output"
