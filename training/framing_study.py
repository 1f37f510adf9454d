"""Paired comparison of streaming framings of one model on the validation songs.

    /usr/bin/python3 -m training.framing_study models/separator.onnx --framings 60:1 60:36 30:1 16:1

A framing is d:R: one network run per d new frames, and each frame kept from the first run in
which at least R later frames are present (training.framing.plan_runs; the engine runs R = 1). The
first framing is the reference; every other one is scored on the same songs and compared with it
per song the way training.compare compares two models: mean and median per-song difference ±
standard error, songs won, and the vocals on quiet-vocal passages. Scores are cached per model
file and framing (training/cache/scores/). ONNX Runtime runs with one intra-op thread by default,
as the plug-in does.

The validation previews are 6.8 s (298 frames), barely longer than one 256-frame segment, so they
mostly measure the start of a stream; --steady plays each song twice in a row and scores the second
pass, where every run sees a full segment of music.
"""
import argparse
import json
import os

from . import decoding_cache
from .compare import paired_stems, print_paired, song_scores
from .evaluate import validation_songs
from .framing import plan_runs

DEFAULT_FRAMINGS = ("60:1", "60:36", "30:1", "16:1")


def parse_framing(text):
    """'d:R' -> (d, R); an error names what is wrong."""
    try:
        d, release = (int(x) for x in text.split(":"))
        plan_runs(1, d, release)
    except ValueError as e:
        raise argparse.ArgumentTypeError(f"framing {text!r}: expected d:R with whole numbers ({e})")
    return d, release


def label(framing):
    return f"d={framing[0]},R={framing[1]}"


def study(model_path, framings, cache_dir=decoding_cache.DEFAULT_CACHE, threads=1, steady=False, songs=None):
    """{framing: paired_stems(reference, framing)} for every framing after the first (the reference)."""
    songs = songs or validation_songs(cache_dir)
    scores = {f: song_scores(model_path, songs, f[0], release=f[1], threads=threads, steady=steady)
              for f in framings}
    return {f: paired_stems(scores[framings[0]], scores[f]) for f in framings[1:]}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model", help="exported model (e.g. models/separator.onnx)")
    ap.add_argument("--framings", type=parse_framing, nargs="+", metavar="D:R",
                    default=[parse_framing(f) for f in DEFAULT_FRAMINGS],
                    help=f"the first is the reference (default: {' '.join(DEFAULT_FRAMINGS)})")
    ap.add_argument("--steady", action="store_true",
                    help="play each song twice in a row and score the second pass (no stream start)")
    ap.add_argument("--threads", type=int, default=1, help="ONNX Runtime intra-op threads")
    ap.add_argument("--cache", default=decoding_cache.DEFAULT_CACHE)
    ap.add_argument("--per-song", action="store_true")
    ap.add_argument("--json", help="also write the full result here")
    args = ap.parse_args()
    if not os.path.isfile(args.model):
        ap.error(f"no model file {args.model}")
    if len(args.framings) < 2:
        ap.error("--framings needs a reference and at least one framing to compare with it")
    result = study(args.model, args.framings, args.cache, args.threads, args.steady)
    passes = "second of two passes" if args.steady else "each song from the stream start"
    print(f"{args.model}, {passes}: per-song B - A in dB, A = {label(args.framings[0])}")
    for framing, stems in result.items():
        print_paired(f"B = {label(framing):11s}", stems, args.per_song)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"reference": label(args.framings[0]), **{label(k): s for k, s in result.items()}}, f, indent=1)


if __name__ == "__main__":
    main()
