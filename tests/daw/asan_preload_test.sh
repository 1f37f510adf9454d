#!/usr/bin/env bash
# Ardour's headless tool starts and runs a script with the AddressSanitizer runtime preloaded, as in
# scripts/sanitize-in-ardour.sh. Without the preload fix it hangs in ARDOUR::init (see
# asan_preload.c), which the timeout turns into a failure.
# usage: asan_preload_test.sh <sanitizer runtime> <preload fix> <work folder>
set -euo pipefail
runtime=$1 fix=$2 work=$3
command -v ardour7-lua >/dev/null || { echo "SKIP: Ardour 7 is not installed (scripts/install-ardour.sh)"; exit 77; }
[ -f "$runtime" ] || { echo "FAIL: no AddressSanitizer runtime at $runtime"; exit 1; }

rm -rf "$work"
mkdir -p "$work/home"
echo 'print("MARLUNE started " .. ARDOUR.LuaAPI.build_filename("a", "b"))' >"$work/start.lua"
status=0
output=$(cd "$work" && HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" \
    LD_PRELOAD="$runtime:$fix" ASAN_OPTIONS="detect_leaks=0:log_path=$work/asan" \
    timeout 30 ardour7-lua "$work/start.lua" 2>&1) || status=$?
if [ "$status" -eq 124 ]; then
    echo "FAIL: ardour7-lua with the sanitizer runtime preloaded did not start within 30 s"
    exit 1
fi
if [ "$status" -ne 0 ] || ! grep -q '^MARLUNE started a/b$' <<<"$output"; then
    echo "FAIL: ardour7-lua with the sanitizer runtime preloaded exited with $status:"
    echo "$output" | tail -n 20
    cat "$work"/asan.* 2>/dev/null | head -n 40
    exit 1
fi
echo "ok   ardour7-lua starts with the sanitizer runtime preloaded"
