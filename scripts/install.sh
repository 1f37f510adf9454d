#!/usr/bin/env bash
# Installs the built plug-in and CLI where users and hosts look for them:
#   Marlune.vst3      -> $VST3_DIR (default ~/.vst3, the folder Linux hosts scan)
#   marlune-separate  -> $PREFIX/bin (default ~/.local), its ONNX Runtime in $PREFIX/lib/marlune
# Builds what is missing first (run ./run.sh or ./test.sh once before, so the dependencies are staged).
set -euo pipefail
cd "$(dirname "$0")/.."
PREFIX="${PREFIX:-$HOME/.local}"
VST3_DIR="${VST3_DIR:-$HOME/.vst3}"
./scripts/build.sh marlune-separate Marlune_VST3
cmake -S . -B build -DMARLUNE_VST3_INSTALL_DIR="$VST3_DIR" > /dev/null
cmake --install build --prefix "$PREFIX"
echo "Installed $VST3_DIR/Marlune.vst3 and $PREFIX/bin/marlune-separate"
