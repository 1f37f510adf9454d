#!/usr/bin/env bash
# The main job: install what is missing, build the CLI and the plug-in (Release, into build/), then separate.
#   ./run.sh [INPUT...] [options]   separate audio files or folders (options: see --help)
#   ./run.sh [options]              separate the demo song, a 30-second excerpt of a real song (demo/)
#   ./run.sh --synthetic-demo [options]   separate a demo mix synthesised on the spot instead
set -euo pipefail
cd "$(dirname "$0")"

# The VST3 validator is only needed by the test suite.
WITH_VALIDATOR="${WITH_VALIDATOR:-0}" ./scripts/bootstrap.sh
./scripts/build.sh marlune-separate marlune-demo-mix Marlune_VST3 Marlune_LV2

CLI=build/marlune-separate
DEMO_SONG=demo/demo-song.opus

# Is there any INPUT among the arguments? Skip the values of the options that take one.
has_input=0
passthrough=0
synthetic=0
expect_value=0
args=()
for arg in "$@"; do
    if [ $expect_value = 1 ]; then expect_value=0; args+=("$arg"); continue; fi
    case "$arg" in
        --synthetic-demo) synthetic=1; continue ;;
        -o|--out|--stem|--format|--bits|--name|--model|-j|--jobs|--shard|--report) expect_value=1 ;;
        -h|--help|--version) passthrough=1 ;;
        --) has_input=1 ;;
        -*) ;;
        *) has_input=1 ;;
    esac
    args+=("$arg")
done

if [ $has_input = 1 ] || [ $passthrough = 1 ]; then
    exec "$CLI" "${args[@]}"
fi

if [ $synthetic = 1 ]; then
    demo=build/demo/marlune-demo-mix.wav
    mkdir -p "$(dirname "$demo")"
    echo "Synthesising a 30-second demo mix at $demo"
    build/marlune-demo-mix "$demo" --seconds 30
else
    demo=$DEMO_SONG
    echo "No input given: separating the demo song $demo (see demo/README.md)"
fi
echo "The stems are written below; run ./run.sh --help for the options"
"$CLI" --overwrite "${args[@]+"${args[@]}"}" "$demo"
