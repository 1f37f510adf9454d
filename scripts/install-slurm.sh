#!/usr/bin/env bash
# Installs the Debian packages that only the Slurm array test (tests/cli, ctest label `slurm`) needs:
# Slurm's controller, node daemon and client commands, and munge for their authentication. The test
# starts its own private daemons; nothing is configured or started system-wide here. The build and the
# demo run never pull them in. Does nothing when they are already there.
set -euo pipefail
packages=(slurmctld slurmd slurm-client munge)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
if [ "$(id -u)" != 0 ]; then
    echo "install-slurm: ${missing[*]} missing and installing needs root; the Slurm test will be skipped" >&2
    exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
