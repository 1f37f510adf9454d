"""Checks that two model files give the same stems, and times model files side by side.

    /usr/bin/python3 -m training.model_files same models/separator.onnx new.onnx --frames 256 --d 60
    /usr/bin/python3 -m training.model_files time models/separator.onnx:256 new.onnx:256 new.onnx:64

``same`` feeds both files, in ONNX Runtime 1.21, every segment the engine's framing cuts from the
validation songs (``frames`` frames, ``d`` new frames per run) and counts the runs whose outputs
are bit-identical; it exits non-zero if any run differs. ``time`` runs every file at its segment
length in turn within each round, one intra-op thread, so that all see the same machine load, and
prints wall and CPU time per run (CPU time is the steadier figure on a shared machine).
"""
import argparse
import json
import sys

import numpy as np

from . import decoding_cache
from .evaluate import OrtNet, benchmark, stereo, validation_songs
from .framing import FRAMES, separate_streaming


def same_outputs(path_a, path_b, frames=FRAMES, d=60, songs=None, threads=1):
    """{"runs", "identical", "max_abs_diff"} over every segment of the validation songs."""
    songs = songs or validation_songs(decoding_cache.DEFAULT_CACHE)
    a, b = OrtNet(path_a, threads, frames), OrtNet(path_b, threads, frames)
    tally = {"runs": 0, "identical": 0, "max_abs_diff": 0.0}

    def both(segment):
        out_a, out_b = a(segment), b(segment)
        tally["runs"] += 1
        tally["identical"] += int(np.array_equal(out_a, out_b))
        tally["max_abs_diff"] = max(tally["max_abs_diff"], float(np.abs(out_a - out_b).max()))
        return out_a
    try:
        for _, vocals, acc in songs:
            separate_streaming(stereo(vocals) + stereo(acc), both, d, frames=frames)
    finally:
        a.close()
        b.close()
    return tally


def parse_case(text):
    path, _, frames = text.rpartition(":")
    if not path or not frames.isdigit():
        raise argparse.ArgumentTypeError(f"{text!r}: expected model.onnx:frames")
    return path, int(frames)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    same = sub.add_parser("same", help="bit-identical outputs on the validation songs' segments")
    same.add_argument("a")
    same.add_argument("b")
    same.add_argument("--frames", type=int, default=FRAMES, help="segment length both files run at")
    same.add_argument("--d", type=int, default=60, help="new frames per run")
    timing = sub.add_parser("time", help="run time per network run, side by side")
    timing.add_argument("cases", type=parse_case, nargs="+", metavar="MODEL:FRAMES")
    timing.add_argument("--runs", type=int, default=30, help="rounds (one run of every case each)")
    timing.add_argument("--threads", type=int, default=1, help="ONNX Runtime intra-op threads")
    args = ap.parse_args()
    if args.command == "same":
        tally = same_outputs(args.a, args.b, args.frames, args.d)
        print(json.dumps({"a": args.a, "b": args.b, "frames": args.frames, "d": args.d, **tally}))
        return 0 if tally["runs"] and tally["identical"] == tally["runs"] else 1
    for row in benchmark(args.cases, args.runs, args.threads):
        print(json.dumps(row))
    return 0


if __name__ == "__main__":
    sys.exit(main())
