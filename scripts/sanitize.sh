#!/usr/bin/env bash
# Sanitizer runs of the engine, processor and CLI tests (and the core units under them):
#   address  AddressSanitizer + UndefinedBehaviorSanitizer, tree build-asan/
#   thread   ThreadSanitizer, tree build-tsan/
# usage: scripts/sanitize.sh [address] [thread]      (default: both)
#   SANITIZE_SET=full (default) runs every test below; SANITIZE_SET=ci the trimmed set that
#   ./test.sh (and so CI) runs: the engine (its worker thread and the copy-only real-time calls) and
#   the CLI robustness cases (reader thread, Ctrl-C, file handling). It needs no JUCE build; the full
#   set adds the plug-in processor, the end-to-end CLI runs and the core units.
# Any sanitizer report fails the run: the tests run with halt_on_error, and the CLI tests see the
# sanitized CLI's non-zero exit.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh >/dev/null

JOBS="${JOBS:-$(nproc)}"
SET="${SANITIZE_SET:-full}"
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(address thread)

case "$SET" in
    ci)   tests=(test_engine_aggregator test_engine_ring test_engine_flow cli_robustness_tests) ;;
    full) tests=(test_engine_aggregator test_engine_ring test_engine_flow test_plugin_processor test_plugin_realtime cli_robustness_tests cli_tests
                 test_dsp test_resampling inference_tests diagnostics_tests cli_library_tests) ;;
    *)    echo "SANITIZE_SET must be ci or full" >&2; exit 2 ;;
esac

# Sanitized code is slow; the tests' own deadlines are generous, ctest's is raised for it.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# Our code runs 5-15x slower under a sanitizer; the tests' hang detectors stretch with it.
export MARLUNE_TEST_DEADLINE_SCALE="${MARLUNE_TEST_DEADLINE_SCALE:-8}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$PWD/scripts/tsan.supp"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp"

for kind in "${kinds[@]}"; do
    case "$kind" in
        address) dir=build-asan ;;
        thread)  dir=build-tsan ;;
        *) echo "unknown sanitizer '$kind' (address or thread)" >&2; exit 2 ;;
    esac
    echo "== $kind: configuring and building ${tests[*]} in $dir"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARLUNE_SANITIZE="$kind" -DMARLUNE_BUILD_BENCH=OFF >/dev/null
    cmake --build "$dir" -j "$JOBS" --target "${tests[@]}"
    echo "== $kind: running"
    # One regex over the executables' test names is brittle; ctest labels each test by its executable.
    (cd "$dir" && ctest --output-on-failure --timeout 3600 -j "${CTEST_JOBS:-2}" -L "$(IFS='|'; echo "^(${tests[*]})\$")")
done
