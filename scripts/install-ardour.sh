#!/usr/bin/env bash
# Installs the Debian packages that only the test command's real hosts need: Ardour for the DAW test
# (tests/daw), gdb for the stacks of every thread of a DAW step that hangs, and lilv's tools with the
# Turtle parser for the LV2 test (tests/host/lv2_lilv_test.py).
# The build and the demo run never pull them in. Does nothing when they are already there.
set -euo pipefail
packages=(ardour gdb lilv-utils serdi)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
if [ "$(id -u)" != 0 ]; then
    echo "install-ardour: ${missing[*]} missing and installing needs root; the DAW and LV2 host tests will be skipped" >&2
    exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
