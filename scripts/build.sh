#!/usr/bin/env bash
# Configures (once) and builds the Release tree in build/; incremental on later runs.
#   scripts/build.sh               everything: plug-in, CLI, test suite, benchmarks
#   scripts/build.sh TARGET...     only these targets (and what they need)
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS="${JOBS:-$(nproc)}"
if [ ! -f build/CMakeCache.txt ]; then
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
fi
if [ $# -eq 0 ]; then
    cmake --build build -j "$JOBS"
else
    cmake --build build -j "$JOBS" --target "$@"
fi
