#!/usr/bin/env bash
# Installs what is missing, builds everything (Release) into build/ and runs every test, then the
# trimmed sanitizer runs (AddressSanitizer + UBSan and ThreadSanitizer of the engine and CLI tests).
# MARLUNE_SANITIZERS=0 skips the sanitizer runs; extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")"
WITH_TRAINING="${WITH_TRAINING:-1}" ./scripts/bootstrap.sh   # the training tests need python3-torch, ffmpeg, ...
./scripts/build.sh
./scripts/install-ardour.sh   # only the DAW test (tests/daw) needs it
./scripts/install-slurm.sh    # only the Slurm array test (tests/cli, label slurm) needs it
(cd build && ctest --output-on-failure --timeout 1800 -j "${CTEST_JOBS:-2}" "$@")
if [ "${MARLUNE_SANITIZERS:-1}" != 0 ]; then
    SANITIZE_SET=ci ./scripts/sanitize.sh address thread
fi
