#!/usr/bin/env bash
# Checks the layout of a built plug-in bundle as a loader on a fresh machine would meet it:
#   check_bundle.sh <bundle.vst3> <file name of the bundled ONNX Runtime>
set -euo pipefail
bundle=$1
ort=$2
bin="$bundle/Contents/x86_64-linux"
so="$bin/$(basename "$bundle" .vst3).so"
fail() { echo "FAIL: $*" >&2; exit 1; }

[ -f "$so" ] || fail "no plug-in binary at $so"
[ -f "$bin/$ort" ] || fail "no bundled ONNX Runtime at $bin/$ort"
grep -q '"CID": "ABCDEF019182FAEB4272696D54767830"' "$bundle/Contents/Resources/moduleinfo.json" \
    || fail "moduleinfo.json missing or without the component's class id"

exports=$(nm -D --defined-only "$so" | awk '{print $3}' | sort | tr '\n' ' ')
[ "$exports" = "GetPluginFactory ModuleEntry ModuleExit " ] || fail "exported symbols are: $exports"

dynamic=$(readelf -d "$so")
runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<<"$dynamic")
[ "$runpath" = '$ORIGIN' ] || fail "RUNPATH is '$runpath', expected \$ORIGIN"
! grep -q '(RPATH)' <<<"$dynamic" || fail "has an RPATH"
grep -q "(NEEDED).*\[$ort\]" <<<"$dynamic" || fail "does not need $ort"
! grep -q '(NEEDED).*\[libonnxruntime.so' <<<"$dynamic" || fail "still needs a generic libonnxruntime.so"
readelf -d "$bin/$ort" | grep -q "(SONAME).*\[$ort\]" || fail "$ort does not carry its own name as SONAME"

# Every dependency resolves without help from the environment, and ONNX Runtime from inside the bundle.
resolved=$(env -u LD_LIBRARY_PATH ldd "$so")
! grep -q 'not found' <<<"$resolved" || fail "unresolved dependencies: $(grep 'not found' <<<"$resolved")"
grep -q "$ort => $(cd "$bin" && pwd -P)/$ort" <<<"$resolved" || fail "$ort resolves elsewhere: $(grep "$ort" <<<"$resolved")"
echo "bundle layout OK: $bundle"
