"""Paired comparison of two exported models on the same validation songs.

    /usr/bin/python3 -m training.compare A.onnx B.onnx [--d 253 60] [--per-song]

With 14 songs the median of one model moves by about +-0.5 dB from which songs happen to be hard,
but two models on the same songs differ far less from song to song: the per-song difference
B - A is what can show a 0.3 dB change. For every framing and stem this prints the mean and median
per-song difference, its standard error, and on how many songs B wins. It also scores the
vocals on the quiet-vocal passages alone (one-second windows where the vocal sits 8 to 30 dB
below the accompaniment, pooled per song), so a gain bought by muting quiet singing shows up.

The instrumental estimate is the mixture minus the vocal estimate, so both stems have the same
error signal: per song, uSDR(vocals) - uSDR(instrumental) depends only on the song, and the paired
difference of two models is the same number for both stems. Only the medians over songs differ
between the stems. A model cannot buy vocals with instrumental on a song; it can only move which
songs gain. Loss weights between the two stems' SDR are inert for the same reason.

Scores of a file are cached by its content hash (training/cache/scores/), so the shipped model is
run once per framing however many candidates are compared with it.
"""
import argparse
import hashlib
import json
import os

import numpy as np

from . import decoding_cache
from .evaluate import OrtNet, validation_songs
from .framing import FRAMES, blackman_window, separate_streaming, usdr

HERE = os.path.dirname(os.path.abspath(__file__))
SCORE_CACHE = os.path.join(HERE, "cache", "scores")
QUIET_WINDOW = decoding_cache.SAMPLE_RATE  # one second
QUIET_RANGE_DB = (-30.0, -8.0)   # vocal level relative to the accompaniment in the window


def file_hash(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()[:16]


def quiet_vocal_energies(vocals, acc, est):
    """(sum s^2, sum (s - s_hat)^2) of the vocal over the quiet-vocal windows of one song."""
    n = vocals.shape[1] // QUIET_WINDOW * QUIET_WINDOW
    cut = lambda x: x[:, :n].reshape(x.shape[0], -1, QUIET_WINDOW)
    ev = np.sum(np.square(cut(vocals), dtype=np.float64), axis=(0, 2))
    ea = np.sum(np.square(cut(acc), dtype=np.float64), axis=(0, 2))
    ee = np.sum(np.square(cut(vocals) - cut(est), dtype=np.float64), axis=(0, 2))
    rel = 10 * np.log10((ev + 1e-12) / (ea + 1e-12))
    quiet = (rel > QUIET_RANGE_DB[0]) & (rel < QUIET_RANGE_DB[1])
    return float(ev[quiet].sum()), float(ee[quiet].sum())


def song_scores(model_path, songs, d, cache=True, release=1, threads=2, steady=False, frames=FRAMES):
    """{song: {"vocals", "instrumental", "quiet_ref", "quiet_err"}} for one model and framing
    (``release``, ``frames``: the segment's length: framing.plan_runs).

    ``steady`` plays each song twice in a row and scores the second pass: the validation previews
    are barely longer than one segment, so on their own they mostly measure the start of a stream,
    where the segment is still zero-padded.
    """
    rule = ("" if release == 1 else f"_r{release}") + ("" if frames == FRAMES else f"_s{frames}") \
        + ("_steady" if steady else "")
    key = os.path.join(SCORE_CACHE, f"{file_hash(model_path)}_d{d}{rule}.json")
    if cache and os.path.exists(key):
        with open(key) as f:
            return json.load(f)
    net = OrtNet(model_path, threads, frames)
    window = blackman_window()
    out = {}
    try:
        for name, vocals, acc in songs:
            mix = vocals + acc
            stream = np.concatenate([mix, mix], axis=1) if steady else mix
            est = separate_streaming(stream, net, d, window, release, frames)[:, -mix.shape[1]:]
            qr, qe = quiet_vocal_energies(vocals, acc, est)
            out[name] = {"vocals": usdr(vocals, est), "instrumental": usdr(acc, mix - est),
                         "quiet_ref": qr, "quiet_err": qe}
    finally:
        net.close()
    if cache:
        os.makedirs(SCORE_CACHE, exist_ok=True)
        with open(key + ".tmp", "w") as f:
            json.dump(out, f)
        os.replace(key + ".tmp", key)
    return out


def quiet_sdr(rows):
    """Per-song SDR of the vocal on its quiet-vocal windows (None where a song has none)."""
    return {k: (10 * np.log10(r["quiet_ref"] / (r["quiet_err"] + 1e-12)) if r["quiet_ref"] > 0 else None)
            for k, r in rows.items()}


def paired(a, b):
    """Summary of per-song differences b - a over the songs both have a value for."""
    names = [k for k in a if a[k] is not None and b.get(k) is not None]
    diff = np.array([b[k] - a[k] for k in names])
    return {"songs": len(names), "a_median": float(np.median([a[k] for k in names])),
            "b_median": float(np.median([b[k] for k in names])),
            "mean_diff": float(diff.mean()), "median_diff": float(np.median(diff)),
            "stderr": float(diff.std(ddof=1) / np.sqrt(len(diff))) if len(diff) > 1 else 0.0,
            "b_wins": int((diff > 0).sum()), "per_song": dict(zip(names, diff.tolist()))}


def paired_stems(a, b):
    """{stem: paired summary} of two song_scores results, for vocals, instrumental and quiet vocals."""
    result = {stem: paired({k: r[stem] for k, r in a.items()}, {k: r[stem] for k, r in b.items()})
              for stem in ("vocals", "instrumental")}
    result["quiet_vocals"] = paired(quiet_sdr(a), quiet_sdr(b))
    return result


def compare(path_a, path_b, ds=(253, 60), cache_dir=decoding_cache.DEFAULT_CACHE, songs=None):
    """{d: {stem: paired summary}} for stems vocals, instrumental and quiet vocals."""
    songs = songs or validation_songs(cache_dir)
    return {d: paired_stems(song_scores(path_a, songs, d), song_scores(path_b, songs, d)) for d in ds}


def verdict(result):
    """Whether B beats A in every framing: a positive mean difference on both stems (which share
    their error, so the two differences agree up to rounding)."""
    return all(s["vocals"]["mean_diff"] > 0 and s["instrumental"]["mean_diff"] > 0 for s in result.values())


def print_paired(label, stems, per_song=False):
    """One line per stem of a paired_stems result, and the per-song differences if asked."""
    for stem, s in stems.items():
        print(f"{label} {stem:13s} median A {s['a_median']:5.2f} B {s['b_median']:5.2f}  "
              f"mean diff {s['mean_diff']:+.3f} +- {s['stderr']:.3f}  median diff {s['median_diff']:+.3f}  "
              f"B wins {s['b_wins']}/{s['songs']}")
        if per_song:
            for name, x in s["per_song"].items():
                print(f"      {name:50s} {x:+.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("a", help="reference model (e.g. models/separator.onnx)")
    ap.add_argument("b", help="candidate model")
    ap.add_argument("--d", type=int, nargs="+", default=[253, 60])
    ap.add_argument("--cache", default=decoding_cache.DEFAULT_CACHE)
    ap.add_argument("--per-song", action="store_true")
    ap.add_argument("--json", help="also write the full result here")
    args = ap.parse_args()
    result = compare(args.a, args.b, args.d, args.cache)
    print(f"B = {args.b}  vs  A = {args.a}  (per-song B - A in dB)")
    for d, stems in result.items():
        print_paired(f"d={d:3d}", stems, args.per_song)
    clear = all(s["vocals"]["mean_diff"] > 2 * s["vocals"]["stderr"] for s in result.values())
    print(f"verdict: B beats A in every framing: {'yes' if verdict(result) else 'no'}; "
          f"by more than twice the standard error in every framing: {'yes' if clear else 'no'}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({str(d): s for d, s in result.items()}, f, indent=1)


if __name__ == "__main__":
    main()
