"""Seconds-long check of the training code, for CI (needs no training data):

    /usr/bin/python3 -m training.smoke [--model models/separator.onnx]

- the engine framing used by evaluation reconstructs audio through an identity network and keeps
  exactly the frames the engine keeps; a release rule that waits for more later frames keeps every
  frame once, from the first run that has them, and refuses settings that would lose frames; the
  same on Live's short segments;
- the network maps the fixed segment shape to itself, never exceeds the mixture in any bin, and
  its result follows the input level (nothing outside the model normalises), also when the older
  part of the segment is still zero (start of a stream);
- export gives an opset-17 model with a symbolic time axis whose weights load back unchanged, and,
  when a C++ compiler and the staged ONNX Runtime are present, ONNX Runtime gives the PyTorch
  result on the 256-frame segment and on Live's 64-frame one;
- a design that extends another (G: F plus attention along time) starts from the other's weights
  with the same output, and its attention ignores the zero frames in front of a stream's start;
- the remixer draws batches from a tiny made-up cache that holds every kind of source, isolated
  voices with mix processing included: finite spectra of the right shape, a loss band that ends
  at each example's bandwidth;
- the shipped model has the engine's input/output shape (symbolic time axis) and fits the size limit.
Exits non-zero on the first failure.
"""
import argparse
import os
import pickle
import shutil
import sys
import tempfile

import numpy as np
import onnx
import torch

from . import decoding_cache, evaluate, example_pools
from .export import OPSET, TIME_AXIS, design_of, export, in_design, load_onnx_weights
from .framing import BINS, FRAMES, HOP, N_FFT, blackman_window, plan_runs, separate_streaming, usdr
from .model import TimeAttention, build

SHAPE = [1, 4, FRAMES, BINS]
FILE_SHAPE = [1, 4, TIME_AXIS, BINS]
LIVE_FRAMES = 64
MAX_MODEL_BYTES = 30 * 1024 * 1024


def check(ok, what):
    if not ok:
        raise AssertionError(what)
    print(f"ok  {what}")


def check_framing():
    # The engine's schedule: the first run sees d+1 frames, every frame comes from the first run
    # that holds a later frame, so with d new frames per run positions 256-d-1 .. 254 are kept.
    for d in (253, 60):
        plan = plan_runs(2000, d)
        pos = lambda e, f: f - (e - FRAMES + 1)
        first_run = (pos(plan[0][0], plan[0][1]), pos(plan[0][0], plan[0][2]))
        steady = {(pos(e, lo), pos(e, hi)) for e, lo, hi in plan[1:-1]}
        frames = [f for _, lo, hi in plan for f in range(lo, hi + 1)]
        check(first_run == (FRAMES - d - 1, FRAMES - 2) and steady == {(FRAMES - d - 1, FRAMES - 2)},
              f"d={d}: runs keep positions {FRAMES - d - 1}..{FRAMES - 2}")
        check(frames == list(range(2000)) and plan[-1][2] == 1999 == plan[-1][0],
              f"d={d}: every frame is kept exactly once, in order, the newest at the end")
    rng = np.random.default_rng(0)
    t = np.arange(200_000) / 44100
    x = np.stack([np.sin(2 * np.pi * 440 * t), np.sin(2 * np.pi * 97 * t + 1)]) * 0.5
    x = (x + 0.01 * rng.standard_normal(x.shape)).astype(np.float32)
    x[:, 1:] += 0.01 * x[:, :-1]
    for d in (253, 60):
        y = separate_streaming(x, lambda seg: seg, d)
        check(y.shape == x.shape and usdr(x, y) > 30, f"d={d}: identity network reconstructs ({usdr(x, y):.1f} dB)")
    y = separate_streaming(x, lambda seg: np.zeros_like(seg), 60)
    check(np.abs(y).max() == 0.0, "zero network gives silence")
    for d, release in ((60, 36), (16, 240)):
        y = separate_streaming(x, lambda seg: seg, d, release=release)
        check(y.shape == x.shape and usdr(x, y) > 30,
              f"d={d}, release={release}: identity network reconstructs ({usdr(x, y):.1f} dB)")
    shapes = set()
    y = separate_streaming(x, lambda seg: shapes.add(seg.shape) or seg, 8, frames=64)
    check(y.shape == x.shape and usdr(x, y) > 30 and shapes == {(1, 4, 64, BINS)},
          f"64-frame segments, d=8: identity network reconstructs ({usdr(x, y):.1f} dB)")


def check_release_rule():
    # The rule stated per frame, apart from plan_runs: a frame belongs to the first run whose newest
    # frame is at least `release` frames later, else to the last run (end of stream). release=1 is
    # the engine's plan; short streams end before a run has enough later frames.
    # (stream frames, d, release, segment frames): Live's short segments as well as 256 frames.
    cases = [(2000, 60, 1, FRAMES), (2000, 253, 1, FRAMES), (298, 16, 1, FRAMES), (2000, 60, 36, FRAMES),
             (298, 60, 36, FRAMES), (2000, 16, 240, FRAMES), (298, 30, 100, FRAMES), (50, 60, 36, FRAMES),
             (1, 60, 1, FRAMES), (2000, 8, 1, 64), (298, 6, 1, 48), (2000, 4, 28, 32)]
    for n, d, release, frames in cases:
        plan = plan_runs(n, d, release, frames)
        newest = [e for e, _, _ in plan]
        rule = [next((i for i, e in enumerate(newest) if e - f >= release), len(plan) - 1) for f in range(n)]
        kept = [(f, i) for i, (_, lo, hi) in enumerate(plan) for f in range(lo, hi + 1)]
        in_segment = all(newest[i] - frames < f <= newest[i] for f, i in kept)
        early = all(hi <= e - release for e, _, hi in plan[:-1])
        check(sorted(f for f, _ in kept) == list(range(n)) and dict(kept) == dict(enumerate(rule))
              and in_segment and early,
              f"n={n}, d={d}, release={release}, {frames}-frame segment: every frame kept once, from the "
              f"first run with {release} later frames (or the last), inside that run's segment")
    for d, release, frames in ((60, 0, FRAMES), (60, FRAMES - 60 + 1, FRAMES), (0, 1, FRAMES), (FRAMES, 1, FRAMES),
                               (64, 1, 64), (8, 57, 64)):
        try:
            plan_runs(1000, d, release, frames)
            refused = False
        except ValueError:
            refused = True
        check(refused, f"d={d}, release={release} is refused on a {frames}-frame segment")


def check_model(model):
    model.eval()
    x = torch.randn(*SHAPE) * 30
    with torch.no_grad():
        y = model(x)
        check(list(y.shape) == SHAPE and bool(torch.isfinite(y).all()), "network keeps the segment shape")
        mag = lambda t: torch.sqrt(t[:, 0::2] ** 2 + t[:, 1::2] ** 2)
        check(bool((mag(y) <= mag(x) * (1 + 1e-5) + 1e-6).all()), "vocal never exceeds the mixture in a bin")
        for g in (1e-4, 50.0):
            rel = ((model(x * g) - y * g).abs().max() / (y.abs().max() * g)).item()
            check(rel < 1e-3, f"output follows input level x{g} (rel. diff {rel:.1e})")
        check(bool(torch.isfinite(model(torch.zeros(*SHAPE))).all()), "silent segment gives finite output")
        # Stream start: only the newest frames hold audio. Normalised like the same frames
        # repeated over the whole segment, not as if the music were four times louder.
        newest = x[:, :, 192:]
        start = torch.cat([torch.zeros_like(x[:, :, :192]), newest], dim=2)
        steady = newest.repeat(1, 1, 4, 1)
        shift = (model.features(start)[:, :, 192:] - model.features(steady)[:, :, 192:]).abs().max().item()
        check(shift < 1e-4, f"zero frames in front do not change the level normalisation ({shift:.1e})")


def check_extension():
    base = build("F").eval()
    for p in base.parameters():
        p.data += 0.05 * torch.randn_like(p)
    extended = in_design(base.state_dict(), "G").eval()
    x = torch.randn(*SHAPE)
    with torch.no_grad():
        check(torch.equal(extended(x), base(x)), "G built from F's weights gives F's output")
        attention = TimeAttention(16, 4).eval()
        torch.nn.init.normal_(attention.out.weight, std=0.3)
        h = torch.randn(1, 16, 32, 8)
        active = torch.ones(1, 1, 32, 1)
        active[:, :, :20] = 0
        masked = attention(h, active)[:, :, 20:]
        alone = attention(h[:, :, 20:], active[:, :, 20:])
        diff = (masked - alone).abs().max().item()
        check(diff < 1e-5, f"attention along time ignores frames without signal ({diff:.1e})")


def check_remixer(tmp):
    rng = np.random.default_rng(0)
    sec = decoding_cache.SAMPLE_RATE
    stem = lambda ch, n: (0.1 * rng.standard_normal((ch, n))).astype(np.float16)
    # Items shorter than a crop, mono and stereo, paired and vocal-only, as in the real cache.
    pair = lambda name, ch, cut: {"name": name, "vocals": stem(ch, sec), "accompaniment": stem(ch, sec),
                                  "cutoff_hz": cut}
    voice = lambda name, ch, cut: {"name": name, "vocals": stem(ch, sec // 2), "accompaniment": None,
                                   "cutoff_hz": cut}
    fake = {"musdb": [pair("train song", 2, 16000.0)], "mir1k": [pair("clip", 1, 8000.0)],
            "album": [pair("song", 2, 12000.0)],
            "debian": [{"name": "music", "vocals": None, "accompaniment": stem(2, 3 * sec), "cutoff_hz": 16000.0}],
            "sung": [voice("sung", 1, 20000.0), voice("duet", 2, 15000.0)], "speech": [voice("talk", 1, 17000.0)],
            "debian_speech": [voice("line", 1, 9000.0)]}
    for source, items in fake.items():
        with open(decoding_cache.cache_path(tmp, source), "wb") as f:
            pickle.dump(items, f)
    remixer = example_pools.Remixer(tmp, frames=16, seed=1, start_of_stream=0.3, vocal_pool="wide", produce=1.0)
    window = torch.from_numpy(blackman_window())
    ok = True
    for _ in range(4):
        mix, vocals, weight = remixer.batch(8, window)
        ok = ok and list(mix.shape) == [8, 4, 16, BINS] and mix.shape == vocals.shape
        ok = ok and bool(torch.isfinite(mix).all() and torch.isfinite(vocals).all())
        band = weight.sum(dim=(1, 2, 3))
        ok = ok and bool(((band > 0) & (band <= 16000.0 * N_FFT / decoding_cache.SAMPLE_RATE + 1)).all())
    check(ok, "remixed batches with isolated voices: shapes, finite spectra, loss band within the sources")
    # The processing keeps a voice's length and level range and never makes silence loud.
    x = (0.1 * rng.standard_normal((2, sec))).astype(np.float32)
    y = example_pools.produce(x, np.random.default_rng(3))
    gain = 10 * np.log10(np.sum(y.astype(np.float64) ** 2) / np.sum(x.astype(np.float64) ** 2))
    check(y.shape == x.shape and np.isfinite(y).all() and -25 < gain < 10,
          f"mix processing of a voice keeps shape and a sane level ({gain:+.1f} dB)")
    check(np.abs(example_pools.produce(np.zeros_like(x), np.random.default_rng(3))).max() == 0.0,
          "mix processing of silence stays silent")


def check_onnx_file(path):
    m = onnx.load(path)
    onnx.checker.check_model(m)
    dims = lambda v: [d.dim_value if d.HasField("dim_value") else d.dim_param for d in v.type.tensor_type.shape.dim]
    check(len(m.graph.input) == 1 and dims(m.graph.input[0]) == FILE_SHAPE, f"{path}: one input {FILE_SHAPE}")
    check(dims(m.graph.output[0]) == FILE_SHAPE and m.graph.output[0].type.tensor_type.elem_type == 1,
          f"{path}: float output {FILE_SHAPE}")
    opset = max(o.version for o in m.opset_import if o.domain in ("", "ai.onnx"))
    check(opset <= 17, f"{path}: opset {opset} loads in ONNX Runtime 1.21")
    check(os.path.getsize(path) <= MAX_MODEL_BYTES, f"{path}: {os.path.getsize(path)} bytes <= 30 MB")


def check_export(model, design, tmp):
    path = os.path.join(tmp, "m.onnx")
    export(model, design, path)
    check_onnx_file(path)
    back = load_onnx_weights(path).eval()
    x = torch.randn(*SHAPE)
    with torch.no_grad():
        ref = model(x).numpy()
        check(np.array_equal(back(x).numpy(), ref), "exported weights load back unchanged")
    if shutil.which("g++") and os.path.isdir(evaluate.ORT_DIR):
        for frames in (FRAMES, LIVE_FRAMES):
            x = torch.randn(1, 4, frames, BINS)
            with torch.no_grad():
                ref = model(x).numpy()
            net = evaluate.OrtNet(path, threads=1, frames=frames)
            out = net(x.numpy())
            net.close()
            err = np.abs(out - ref).max() / np.abs(ref).max()
            check(err < 1e-3, f"ONNX Runtime matches PyTorch on {frames} frames (rel. max diff {err:.1e})")
    else:
        print("skip ONNX Runtime comparison (no g++ or staged ONNX Runtime)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--model", default=os.path.join(here, "..", "models", "separator.onnx"))
    args = ap.parse_args()
    torch.set_num_threads(2)
    torch.manual_seed(0)
    try:
        check_framing()
        check_release_rule()
        # The shipped model's design, so its graph is what gets exported and run below.
        design = design_of(onnx.load(args.model), args.model) if os.path.exists(args.model) else "A"
        model = build(design)
        for p in model.parameters():  # move away from the symmetric initial state
            p.data += 0.05 * torch.randn_like(p)
        check_model(model)
        check_extension()
        with tempfile.TemporaryDirectory() as tmp:
            check_export(model, design, tmp)
        with tempfile.TemporaryDirectory() as tmp:
            check_remixer(tmp)
        if os.path.exists(args.model):
            check_onnx_file(args.model)
        else:
            print(f"skip shipped model check ({args.model} not present)")
    except AssertionError as e:
        print(f"FAIL {e}")
        return 1
    print("training smoke check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
