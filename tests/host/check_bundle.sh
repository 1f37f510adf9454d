#!/usr/bin/env bash
# Checks the layout of a built plug-in bundle (VST3 or LV2) as a loader on a fresh machine would meet it:
#   check_bundle.sh <bundle.vst3|bundle.lv2> <file name of the bundled ONNX Runtime> [<LV2 URI>]
set -euo pipefail
bundle=$1
ort=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

case "$bundle" in
    *.vst3)
        bin="$bundle/Contents/x86_64-linux"
        so="$bin/$(basename "$bundle" .vst3).so"
        entry_points="GetPluginFactory ModuleEntry ModuleExit "
        [ -f "$so" ] || fail "no plug-in binary at $so"
        grep -q '"CID": "ABCDEF019182FAEB4272696D54767830"' "$bundle/Contents/Resources/moduleinfo.json" \
            || fail "moduleinfo.json missing or without the component's class id"
        ;;
    *.lv2)
        uri=${3:?the LV2 URI}
        bin="$bundle"
        so="$bin/$(basename "$bundle" .lv2).so"
        entry_points="lv2_descriptor lv2ui_descriptor "
        [ -f "$so" ] || fail "no plug-in binary at $so"
        # JUCE's manifest step writes these by loading the plug-in: they exist only if it loaded.
        for ttl in manifest dsp ui; do
            [ -s "$bundle/$ttl.ttl" ] || fail "no $ttl.ttl in the bundle"
        done
        grep -qF "<$uri>" "$bundle/manifest.ttl" || fail "manifest.ttl does not name <$uri>"
        grep -qF "lv2:binary <$(basename "$so")>" "$bundle/manifest.ttl" || fail "manifest.ttl does not name the binary"
        ;;
    *) fail "not a .vst3 or .lv2 bundle: $bundle" ;;
esac
[ -f "$bin/$ort" ] || fail "no bundled ONNX Runtime at $bin/$ort"

exports=$(nm -D --defined-only "$so" | awk '{print $3}' | sort | tr '\n' ' ')
[ "$exports" = "$entry_points" ] || fail "exported symbols are: $exports (expected $entry_points)"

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
