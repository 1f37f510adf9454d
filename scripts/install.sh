#!/usr/bin/env bash
# Installs the built plug-in and CLI where users and hosts look for them:
#   Marlune.vst3      -> $VST3_DIR (default ~/.vst3, the folder Linux hosts scan for VST3)
#   Marlune.lv2       -> $LV2_DIR (default ~/.lv2, the folder Linux hosts scan for LV2)
#   marlune-separate  -> $PREFIX/bin (default ~/.local), its ONNX Runtime in $PREFIX/lib/marlune
# Builds what is missing first (run ./run.sh or ./test.sh once before, so the dependencies are staged).
set -euo pipefail
cd "$(dirname "$0")/.."
PREFIX="${PREFIX:-$HOME/.local}"
VST3_DIR="${VST3_DIR:-$HOME/.vst3}"
LV2_DIR="${LV2_DIR:-$HOME/.lv2}"
./scripts/build.sh marlune-separate Marlune_VST3 Marlune_LV2
cmake -S . -B build -DMARLUNE_VST3_INSTALL_DIR="$VST3_DIR" -DMARLUNE_LV2_INSTALL_DIR="$LV2_DIR" > /dev/null
cmake --install build --prefix "$PREFIX"
echo "Installed $VST3_DIR/Marlune.vst3, $LV2_DIR/Marlune.lv2 and $PREFIX/bin/marlune-separate"
