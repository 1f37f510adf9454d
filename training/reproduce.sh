#!/bin/sh
# Rebuilds models/separator.onnx from scratch (about 1.5 h of training on 2 idle cores).
# Resumable: run it again after an interruption; finished stages are skipped, runs resume from last.pt.
set -e
cd "$(dirname "$0")/.."
PY=/usr/bin/python3
$PY -m training.data
$PY -m training.train --run main --design A --steps 1700 --eval-minutes 8
[ -f training/cache/main_final.onnx ] || $PY -m training.export training/runs/main/best.pt training/cache/main_final.onnx
$PY -m training.train --run ft --design A --init-onnx training/cache/main_final.onnx --loss sdr --lr 5e-4 \
    --steps 1500 --start-of-stream 0.3 --eval-d 253 60 --eval-minutes 8
# The shipped design F is A with normalisation statistics from the frames that hold signal: the same
# weights, identical on full segments, and no longer thrown off at the start of a stream.
$PY -m training.export training/runs/ft/best.pt models/separator.onnx --as-design F
$PY -m training.evaluate models/separator.onnx --d 253 60
