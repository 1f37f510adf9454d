"""Paired comparison of streaming framings of one model on the validation songs.

    /usr/bin/python3 -m training.framing_study models/separator.onnx --framings 60:1 60:36 30:1 16:1
    /usr/bin/python3 -m training.framing_study models/separator.onnx --live [--steady]

A framing is d:R or d:R:S: one network run per d new frames on a segment of S frames (default
256), and each frame kept from the first run in which at least R later frames are present
(training.framing.plan_runs; the engine runs R = 1). The first framing is the reference; every
other one is scored on the same songs and compared with it per song the way training.compare
compares two models: mean and median per-song difference ± standard error, songs won, and the
vocals on quiet-vocal passages. Scores are cached per model file and framing
(training/cache/scores/). ONNX Runtime runs with one intra-op thread by default, as the plug-in
does. A segment shorter than 256 frames needs a model file with a symbolic time axis.

--live runs the study of the Live setting's short segment: Standard's framing (60:1) against
segments of 64, 48 and 32 frames at 4, 6 and 8 new frames per run, and with --timing the run time
per network run at each segment length, side by side (training.model_files time), and the share
of one core each framing takes in real time at 44.1 kHz.

The validation previews are 6.8 s (298 frames), barely longer than one 256-frame segment, so they
mostly measure the start of a stream; --steady plays each song twice in a row and scores the second
pass, where every run sees a full segment of music.
"""
import argparse
import json
import os

from . import decoding_cache
from .compare import paired_stems, print_paired, song_scores
from .evaluate import benchmark, validation_songs
from .framing import FRAMES, HOP, plan_runs

DEFAULT_FRAMINGS = ("60:1", "60:36", "30:1", "16:1")
LIVE_FRAMINGS = ("60:1",) + tuple(f"{d}:1:{s}" for s in (64, 48, 32) for d in (8, 6, 4))


def parse_framing(text):
    """'d:R' or 'd:R:S' -> (d, R, S); an error names what is wrong."""
    try:
        parts = [int(x) for x in text.split(":")]
        if len(parts) not in (2, 3):
            raise ValueError("two or three fields")
        d, release, frames = parts if len(parts) == 3 else parts + [FRAMES]
        plan_runs(1, d, release, frames)
    except ValueError as e:
        raise argparse.ArgumentTypeError(f"framing {text!r}: expected d:R or d:R:S with whole numbers ({e})")
    return d, release, frames


def label(framing):
    d, release, frames = framing
    return f"S={frames},d={d},R={release}"


def study(model_path, framings, cache_dir=decoding_cache.DEFAULT_CACHE, threads=1, steady=False, songs=None):
    """{framing: paired_stems(reference, framing)} for every framing after the first (the reference)."""
    songs = songs or validation_songs(cache_dir)
    scores = {f: song_scores(model_path, songs, f[0], release=f[1], threads=threads, steady=steady, frames=f[2])
              for f in framings}
    return {f: paired_stems(scores[framings[0]], scores[f]) for f in framings[1:]}


def run_times(model_path, framings, runs=30):
    """{segment frames: CPU seconds per network run (median)} at one intra-op thread, every
    segment length timed in turn within each round."""
    lengths = sorted({f[2] for f in framings}, reverse=True)
    rows = benchmark([(model_path, s) for s in lengths], runs=runs, threads=1)
    return {s: {"cpu_s": r["cpu_median_s"], "wall_s": r["median_s"]} for s, r in zip(lengths, rows)}


def core_share(cpu_s, d):
    """Share of one core a run of ``cpu_s`` every d hops takes in real time at 44.1 kHz."""
    return cpu_s / (d * HOP / decoding_cache.SAMPLE_RATE)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model", help="exported model (e.g. models/separator.onnx)")
    ap.add_argument("--framings", type=parse_framing, nargs="+", metavar="D:R[:S]",
                    help=f"the first is the reference (default: {' '.join(DEFAULT_FRAMINGS)})")
    ap.add_argument("--live", action="store_true",
                    help=f"the short-segment study: --framings {' '.join(LIVE_FRAMINGS)}")
    ap.add_argument("--steady", action="store_true",
                    help="play each song twice in a row and score the second pass (no stream start)")
    ap.add_argument("--timing", action="store_true",
                    help="also time one network run per segment length (one intra-op thread, side by side)")
    ap.add_argument("--threads", type=int, default=1, help="ONNX Runtime intra-op threads")
    ap.add_argument("--cache", default=decoding_cache.DEFAULT_CACHE)
    ap.add_argument("--per-song", action="store_true")
    ap.add_argument("--json", help="also write the full result here")
    args = ap.parse_args()
    if args.live and args.framings:
        ap.error("--live chooses the framings; give --framings or --live")
    names = LIVE_FRAMINGS if args.live else DEFAULT_FRAMINGS
    framings = args.framings or [parse_framing(f) for f in names]
    if not os.path.isfile(args.model):
        ap.error(f"no model file {args.model}")
    if len(framings) < 2:
        ap.error("--framings needs a reference and at least one framing to compare with it")
    result = study(args.model, framings, args.cache, args.threads, args.steady)
    passes = "second of two passes" if args.steady else "each song from the stream start"
    print(f"{args.model}, {passes}: per-song B - A in dB, A = {label(framings[0])}")
    for framing, stems in result.items():
        print_paired(f"B = {label(framing):16s}", stems, args.per_song)
    summary = {"reference": label(framings[0]), **{label(k): s for k, s in result.items()}}
    if args.timing:
        times = run_times(args.model, framings)
        print("one network run, one intra-op thread (CPU time, median), and the share of one core in real time:")
        for framing in framings:
            t = times[framing[2]]["cpu_s"]
            print(f"  {label(framing):16s} {1000 * t:6.1f} ms per run, {100 * core_share(t, framing[0]):5.1f} % of a core")
        summary["run_time"] = {str(s): t for s, t in times.items()}
    if args.json:
        with open(args.json, "w") as f:
            json.dump(summary, f, indent=1)


if __name__ == "__main__":
    main()
