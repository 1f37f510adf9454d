#!/usr/bin/env bash
# Installs what is missing, builds everything (Release) into build/ and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/bootstrap.sh
./scripts/build.sh
cd build
ctest --output-on-failure --timeout 1800 -j "${CTEST_JOBS:-2}" "$@"
