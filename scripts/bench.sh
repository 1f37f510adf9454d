#!/usr/bin/env bash
# Builds the benchmark programs and runs every benchmark once (under ten minutes on two cores).
#
#   scripts/bench.sh [build-dir]            default build dir: build/
#
# Environment:
#   MARLUNE_BENCH_MODELS   further .onnx files (space-separated) whose network run and offline engine
#                          are measured too, e.g. candidates from training before one is shipped
#   MARLUNE_BENCH_SECONDS  audio length of the offline engine benchmark (default 300 = the CLI's 5-minute file)
#   MARLUNE_BENCH_PACE     how many times real time processBlock is driven at (default 4)
#   MARLUNE_BENCH_FILTER   only benchmarks matching this regex
#   MARLUNE_BENCH_CLI_FILES, MARLUNE_BENCH_CLI_SECONDS  the library the CLI throughput is measured on
#                          (default 4 files of 20 s)
# Results: <build-dir>/bench-results/*.json and a summary on stdout.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
results="$build/bench-results"
filter="${MARLUNE_BENCH_FILTER:-.}"

if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
fi
nice -n 5 cmake --build "$build" --target marlune_bench marlune_bench_plugin marlune_bench_cli -j2

mkdir -p "$results"
# The processor logs into the per-user data folder; keep that inside the build tree.
export XDG_CONFIG_HOME="$results/config"
mkdir -p "$XDG_CONFIG_HOME"

run() { # name program [benchmark args...]
    local name="$1" program="$2"
    shift 2
    echo "== $name"
    "$program" --benchmark_filter="$filter" --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@"
}

start=$(date +%s)
run stages "$build/bench/marlune_bench"
run processblock "$build/bench/marlune_bench_plugin"
run cli "$build/bench/marlune_bench_cli"
for model in ${MARLUNE_BENCH_MODELS:-}; do
    MARLUNE_BENCH_MODEL="$model" run "network-$(basename "$model" .onnx)" "$build/bench/marlune_bench" \
        --benchmark_filter='BM_NetworkRun|BM_EngineOffline/.*/1'
done
echo "== all benchmarks took $(( $(date +%s) - start )) s; JSON in $results"
