#!/usr/bin/env bash
# The plug-in inside a real DAW under AddressSanitizer + UndefinedBehaviorSanitizer.
# Builds the VST3 and LV2 bundles with our own code instrumented (tree build-asan-daw/, Release with
# MARLUNE_SANITIZE_OWN_CODE: marlune_core and the plug-in's sources; JUCE and ONNX Runtime are not)
# and runs the DAW test's steps of a user's session (tests/daw/daw_test.py --quick: insert, render,
# bypass, remove, switch the latency and the stem, save, reopen, both stems, six instances, close;
# the VST3 and the LV2) RUNS times in Debian's Ardour 7 (scripts/install-ardour.sh);
# SANITIZE_DAW_ALL=1 runs every step of the DAW test. The sanitizer runtime is preloaded into each
# Ardour process (ardour7-lua and the VST3 scanner), so every allocation of the process comes from
# its allocator: heap overflows and uses after free are found in Ardour and its libraries as in the
# plug-in, besides the checks of our instrumented code (stack, globals, UBSan) and leaks. A small
# library preloaded after it (tests/daw/asan_preload.c) lets the runtime start in Ardour's headless
# tool, which otherwise hangs at its start, and says where the plug-in was loaded, so that leaks of
# the plug-in Ardour unloaded before its exit can still be traced to it. A report or leak with our
# code on the stack (the plug-in's binary, our sources or the JUCE we build) fails its run; the
# others are counted and kept, as ONNX Runtime's (only the bundled runtime's frames) or Ardour's,
# and their step is tried again as after a crash of Ardour's own. scripts/lsan.supp drops one-time
# allocations of libraries we do not build.
#
# usage: scripts/sanitize-in-ardour.sh [RUNS]          (default 20)
# Each run's log is build-asan-daw/daw-runs/run-N.log, its work folder (sessions, renders, Ardour's
# logs, the sanitizer's report files *.asan.PID / *.ubsan.PID) build-asan-daw/daw-runs/run-N/.
# Runs that already finished are kept (the recipe resumes); DAW_RUNS_FRESH=1 starts over. A run
# takes a few minutes, 20 about an hour: not part of ./test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh >/dev/null

RUNS="${1:-20}"
JOBS="${JOBS:-$(nproc)}"
dir=build-asan-daw
runs_dir="$dir/daw-runs"

command -v ardour7-lua >/dev/null || { echo "$0: Ardour 7 is not installed (scripts/install-ardour.sh)" >&2; exit 2; }
runtime=$(gcc -print-file-name=libasan.so)
[ -f "$runtime" ] || { echo "$0: no AddressSanitizer runtime ($runtime)" >&2; exit 2; }
runtime=$(readlink -f "$runtime")

echo "== building the instrumented bundles in $dir"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DMARLUNE_SANITIZE= -DMARLUNE_SANITIZE_OWN_CODE=ON \
    -DMARLUNE_BUILD_BENCH=OFF >/dev/null
# JUCE's manifest helpers (not instrumented, runtime not preloaded) load the plug-in while building:
# the runtime then comes in with it, and their exit is no leak check.
ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 cmake --build "$dir" -j "$JOBS" \
    --target Marlune_VST3 Marlune_LV2 marlune_daw_crash_report marlune_daw_asan_preload

lv2_uri=$(sed -n 's/^MARLUNE_LV2_URI:INTERNAL=//p' "$dir/CMakeCache.txt")
crash_report=$(find "$dir/tests/daw" -name 'libmarlune_daw_crash_report.so' | head -n 1)
[ -n "$crash_report" ] || { echo "$0: the DAW test's crash reporter is missing" >&2; exit 2; }
preload_fix=$(find "$dir/tests/daw" -name 'libmarlune_daw_asan_preload.so' | head -n 1)
[ -n "$preload_fix" ] || { echo "$0: the sanitizer's preload fix is missing" >&2; exit 2; }

[ "${DAW_RUNS_FRESH:-0}" = 1 ] && rm -rf "$runs_dir"
mkdir -p "$runs_dir"
for n in $(seq 1 "$RUNS"); do
    log="$runs_dir/run-$n.log"
    if [ -f "$log" ] && grep -q '^RESULT ' "$log"; then
        continue
    fi
    echo "== run $n of $RUNS ($(date +%H:%M:%S))"
    status=0
    scripts/xvfb-run.sh /usr/bin/python3 tests/daw/daw_test.py \
        --bundle "$dir/Marlune.vst3" --lv2-bundle "$dir/Marlune.lv2" --lv2-uri "$lv2_uri" \
        --crash-report "$crash_report" \
        --work-dir "$runs_dir/run-$n" \
        --sanitizer-runtime "$runtime" --sanitizer-preload-fix "$preload_fix" --sanitizer-suppressions "$PWD/scripts/lsan.supp" \
        $([ "${SANITIZE_DAW_ALL:-0}" = 1 ] || echo --quick) >"$log" 2>&1 || status=$?
    echo "RESULT exit $status" >>"$log"
    grep -E '^(FAIL|SKIP|sanitizer:|leaks:)|sanitizer report' "$log" | sed 's/^/   /' || true
done

echo "== summary of $RUNS runs ($runs_dir)"
# grep finding nothing is an answer here, not an error.
passed=$( (grep -l '^RESULT exit 0$' "$runs_dir"/run-*.log || true) | wc -l)
ours=$( (grep -lE "sanitizer report with our code|[0-9]+ leak\(s\) allocated by our code" "$runs_dir"/run-*.log || true) |
    wc -l)
foreign=$( (grep -h '^sanitizer: ' "$runs_dir"/run-*.log || true) | awk '{s += $2} END {print s + 0}')
echo "runs passed: $passed of $RUNS"
echo "runs with a sanitizer report in our code: $ours"
echo "sanitizer reports without our code (Ardour's or ONNX Runtime's): $foreign"
grep -h '^leaks: ' "$runs_dir"/run-*.log | grep -oE '[0-9]+ in (Ardour|ONNX Runtime)' |
    awk '{c = $1; sub(/^[0-9]+ in /, ""); n[$0] += c} END {for (k in n) printf "leaks without our code, in %s: %d\n", k, n[k]}' || true
[ "$passed" -eq "$RUNS" ]
