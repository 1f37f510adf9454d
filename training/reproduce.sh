#!/bin/sh
# Rebuilds models/separator.onnx from scratch (about 5 h of training on 2 idle cores).
# Resumable: run it again after an interruption; finished stages are skipped, runs resume from last.pt.
set -e
cd "$(dirname "$0")/.."
PY=/usr/bin/python3
$PY -m training.decoding_cache
$PY -m training.train --run main --design A --steps 1700 --eval-minutes 8
[ -f training/cache/main_final.onnx ] || $PY -m training.export training/runs/main/best.pt training/cache/main_final.onnx
$PY -m training.train --run ft --design A --init-onnx training/cache/main_final.onnx --loss sdr --lr 5e-4 \
    --steps 1500 --start-of-stream 0.3 --eval-d 253 60 --eval-minutes 8
# Design F is A with normalisation statistics from the frames that hold signal: the same weights,
# identical on full segments, and no longer thrown off at the start of a stream.
[ -f training/cache/ft_final.onnx ] || $PY -m training.export training/runs/ft/best.pt training/cache/ft_final.onnx --as-design F
# The third stage adds about 5 h of instrumental game music (GPL-2+ and CC BY-SA 3.0) from Debian as accompaniment.
$PY -m training.decoding_cache --debian warzone2100-music singularity-music
$PY -m training.train --run ft2 --design F --init-onnx training/cache/ft_final.onnx --loss sdr --lr 5e-4 \
    --steps 100000 --minutes 90 --frames 128 --batch 6 --start-of-stream 0.3 --eval-d 253 60 --eval-minutes 15 --select both
[ -f training/cache/ft2_final.onnx ] || $PY -m training.export training/runs/ft2/best.pt training/cache/ft2_final.onnx
# Stage 4: the loss pools errors over the batch as the score pools a song's passages. Its checkpoint
# rule, fixed before it ran: the EMA weights at the end (last.pt) averaged 50/50 with the start.
$PY -m training.train --run ftp --design F --init-onnx training/cache/ft2_final.onnx --loss sdr_pooled --lr 3e-4 \
    --steps 974 --minutes 50 --frames 128 --batch 6 --start-of-stream 0.3 --eval-d 253 60 --eval-minutes 10 \
    --select both --threads 1
[ -f training/cache/ftp_final.onnx ] || $PY -m training.export training/runs/ftp/last.pt training/cache/ftp_final.onnx \
    --blend training/cache/ft2_final.onnx
# Stage 5: the same recipe again from stage 4 (seed 1), its end averaged 50/50 with stage 4's weights.
$PY -m training.train --run fp2 --design F --init-onnx training/cache/ftp_final.onnx --loss sdr_pooled --lr 3e-4 \
    --steps 1121 --minutes 35 --frames 128 --batch 6 --start-of-stream 0.3 --eval-d 253 60 --eval-minutes 12 \
    --select both --threads 1 --seed 1
[ -f training/cache/fp2_final.onnx ] || $PY -m training.export training/runs/fp2/last.pt training/cache/fp2_final.onnx \
    --blend training/cache/ftp_final.onnx
# Stage 6: the same recipe with only the vocals of produced songs (no amateur karaoke singing).
$PY -m training.train --run fpd --design F --init-onnx training/cache/fp2_final.onnx --loss sdr_pooled --lr 3e-4 \
    --steps 906 --minutes 35 --frames 128 --batch 6 --start-of-stream 0.3 --eval-d 253 60 --eval-minutes 12 \
    --select both --threads 1 --seed 3 --vocal-pool produced
$PY -m training.export training/runs/fpd/last.pt models/separator.onnx --blend training/cache/fp2_final.onnx
$PY -m training.compare training/cache/fp2_final.onnx models/separator.onnx --d 253 60
$PY -m training.evaluate models/separator.onnx --d 253 60
