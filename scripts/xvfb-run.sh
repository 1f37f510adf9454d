#!/usr/bin/env bash
# Runs a command under a private Xvfb that JUCE's X11 code can use without a window manager.
# JUCE looks up several WM atoms with XInternAtom(only_if_exists=True); on a bare server they don't
# exist, which ends in BadAtom and Xlib's default handler calling exit(1). So the atoms are interned
# up front, and Xvfb runs with -noreset, or it would forget them when xprop disconnects.
# The server picks a free display itself (-displayfd), so parallel tests never collide.
set -euo pipefail
if [ $# -eq 0 ]; then
    echo "usage: $0 command [args...]" >&2
    exit 2
fi
for tool in Xvfb xprop; do
    command -v "$tool" >/dev/null || { echo "$0: $tool is not installed (apt-get install xvfb x11-utils)" >&2; exit 2; }
done

displayFile=$(mktemp)
Xvfb -displayfd 3 -screen 0 "${XVFB_SCREEN:-800x600x24}" -nolisten tcp -noreset 3>"$displayFile" >/dev/null 2>&1 &
xvfbPid=$!
trap 'kill "$xvfbPid" 2>/dev/null || true; wait "$xvfbPid" 2>/dev/null || true; rm -f "$displayFile"' EXIT

for _ in $(seq 100); do
    [ -s "$displayFile" ] && break
    kill -0 "$xvfbPid" 2>/dev/null || { echo "$0: Xvfb failed to start" >&2; exit 1; }
    sleep 0.05
done
displayNumber=$(head -n1 "$displayFile")
[ -n "$displayNumber" ] || { echo "$0: Xvfb did not report a display" >&2; exit 1; }
export DISPLAY=":$displayNumber"

for _ in $(seq 50); do xprop -root >/dev/null 2>&1 && break; sleep 0.1; done
for atom in WM_PROTOCOLS WM_TAKE_FOCUS WM_DELETE_WINDOW _NET_WM_PING WM_CHANGE_STATE WM_STATE \
            _NET_WM_WINDOW_TYPE _NET_WM_STATE _NET_WM_STATE_HIDDEN; do
    xprop -root -f "$atom" 32a -set "$atom" "$atom"
done

# Not exec: the trap has to stop the server once the command is done.
"$@"
