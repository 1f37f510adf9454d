#!/usr/bin/env bash
# Installs Debian's Ardour for the real-DAW test (tests/daw). Only the test command needs it, so
# the build and the demo run never pull it in. Does nothing when it is already there.
set -euo pipefail
if command -v ardour7-lua >/dev/null 2>&1 && [ -x /usr/lib/ardour7/ardour-vst3-scanner ]; then
    exit 0
fi
if [ "$(id -u)" != 0 ]; then
    echo "install-ardour: Ardour is missing and installing it needs root; the DAW test will be skipped" >&2
    exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends ardour
