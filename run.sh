#!/usr/bin/env bash
# The main job: install what is missing, build (Release, into build/), then separate.
#   ./run.sh [INPUT...] [options]   separate audio files or folders (options: see --help)
#   ./run.sh [options]              separate a demo mix that is synthesised on the spot
set -euo pipefail
cd "$(dirname "$0")"

./scripts/bootstrap.sh
./scripts/build.sh

CLI=build/marlune-separate

# Is there any INPUT among the arguments? Skip the values of the options that take one.
has_input=0
passthrough=0
expect_value=0
for arg in "$@"; do
    if [ $expect_value = 1 ]; then expect_value=0; continue; fi
    case "$arg" in
        -o|--out|--stem|--format|--bits|--name) expect_value=1 ;;
        -h|--help|--version) passthrough=1 ;;
        --) has_input=1 ;;
        -*) ;;
        *) has_input=1 ;;
    esac
done

if [ $has_input = 1 ] || [ $passthrough = 1 ]; then
    exec "$CLI" "$@"
fi

demo=build/demo/marlune-demo-mix.wav
mkdir -p "$(dirname "$demo")"
echo "No input given: synthesising a 30-second demo mix at $demo"
build/marlune-demo-mix "$demo" --seconds 30
echo "Separating it (the stems are written below; run ./run.sh --help for the options)"
"$CLI" --overwrite "$@" "$demo"
