"""Validation scores through the engine's streaming framing.

    /usr/bin/python3 -m training.evaluate models/separator.onnx [--d 253 60] [--backend ort|torch]
    /usr/bin/python3 -m training.evaluate mine.onnx --dataset musdb18hq:/data/musdb18hq

Scores the 14 MUSDB18 validation songs, or with --dataset the held-out songs of a data set
(mixture = vocals + accompaniment of the decoded stems), with the utterance SDR
10 log10(sum s^2 / sum (s - s_hat)^2) per song over both channels, and prints median and mean
for vocals and instrumental (= mixture - vocal estimate).
The ``ort`` backend runs the ONNX file in ONNX Runtime through the small C++ runner
(training/ort_runner.cpp); the ``torch`` backend loads its weights into the PyTorch model.
"""
import argparse
import json
import os
import subprocess

import numpy as np
import torch

from . import decoding_cache
from .dataset_layouts import open_dataset
from .framing import BINS, FRAMES, blackman_window, separate_streaming, usdr

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "cache", "ort_runner")
ORT_DIR = os.path.normpath(os.path.join(HERE, "..", ".deps", "onnxruntime-1.21.0"))


def validation_songs(cache_dir=decoding_cache.DEFAULT_CACHE, datasets=None):
    """(name, vocals, accompaniment) of the 14 held-out MUSDB previews, or of the held-out songs of
    data sets (training.dataset_layouts; their stems stay on disk until scored)."""
    if datasets:
        return [(i["name"], i["vocals"], i["accompaniment"]) for d in datasets for i in d.items("valid")]
    _, val = decoding_cache.split_musdb(decoding_cache.load_source(cache_dir, "musdb"))
    return [(i["name"], i["vocals"].astype(np.float32), i["accompaniment"].astype(np.float32))
            for i in val]


def stereo(stem):
    """A stem as a (2, samples) float32 array (mono in the centre)."""
    x = np.asarray(stem, dtype=np.float32)
    return np.ascontiguousarray(np.broadcast_to(x, (2, x.shape[1])))


def score(net, songs, d=253):
    """Per-song (name, vocal uSDR, instrumental uSDR) and the summary dict."""
    window = blackman_window()
    rows = []
    for name, vocals, acc in songs:
        vocals, acc = stereo(vocals), stereo(acc)
        mix = vocals + acc
        est = separate_streaming(mix, net, d, window)
        rows.append((name, usdr(vocals, est), usdr(acc, mix - est)))
    v = np.array([r[1] for r in rows])
    i = np.array([r[2] for r in rows])
    summary = {"d": d, "vocals_median": float(np.median(v)), "vocals_mean": float(v.mean()),
               "instrumental_median": float(np.median(i)), "instrumental_mean": float(i.mean())}
    return rows, summary


def torch_net(model):
    """The model as a segment function; segments go to the model's device and back."""
    model.eval()
    device = next(model.parameters()).device

    def run(x):
        with torch.no_grad():
            return model(torch.from_numpy(x).to(device)).cpu().numpy()
    return run


def build_runner():
    """Compile the ONNX Runtime runner once into the cache."""
    src = os.path.join(HERE, "ort_runner.cpp")
    if os.path.exists(RUNNER) and os.path.getmtime(RUNNER) > os.path.getmtime(src):
        return RUNNER
    os.makedirs(os.path.dirname(RUNNER), exist_ok=True)
    subprocess.run(["g++", "-O2", "-std=c++17", src, "-o", RUNNER,
                    "-I", os.path.join(ORT_DIR, "include"), "-L", os.path.join(ORT_DIR, "lib"),
                    "-lonnxruntime", "-Wl,-rpath," + os.path.join(ORT_DIR, "lib")], check=True)
    return RUNNER


class OrtNet:
    """Runs segments of ``frames`` frames through ONNX Runtime 1.21 (CPU, 2 threads) in a child
    process."""

    def __init__(self, model_path, threads=2, frames=FRAMES):
        self.shape = (1, 4, frames, BINS)
        self.proc = subprocess.Popen([build_runner(), "serve", str(threads), str(frames), model_path],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def __call__(self, x):
        assert x.shape == self.shape, f"segment {x.shape}, runner serves {self.shape}"
        self.proc.stdin.write(np.ascontiguousarray(x, np.float32).tobytes())
        self.proc.stdin.flush()
        n = int(np.prod(self.shape)) * 4
        buf = self.proc.stdout.read(n)
        if len(buf) != n:
            raise RuntimeError("ONNX Runtime runner failed")
        return np.frombuffer(buf, np.float32).reshape(self.shape)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()
        self.proc.stdout.close()


def benchmark(cases, runs=20, threads=1):
    """Seconds per run in ONNX Runtime of every (model path, segment frames) in ``cases``, timed in
    turn within each round so that all see the same load: a list of {"model", "median_s",
    "min_s", "cpu_median_s", "runs"} in the order of ``cases``."""
    specs = [f"{path}:{frames}" for path, frames in cases]
    out = subprocess.run([build_runner(), "bench", str(threads), str(runs), *specs],
                         check=True, capture_output=True, text=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("model")
    ap.add_argument("--d", type=int, nargs="+", default=[253, 60],
                    help="new frames per network run: 253 offline, about 60 in real time")
    ap.add_argument("--backend", choices=["ort", "torch"], default="ort")
    ap.add_argument("--cache", default=decoding_cache.DEFAULT_CACHE)
    ap.add_argument("--per-song", action="store_true")
    ap.add_argument("--dataset", action="append", metavar="FORMAT:PATH",
                    help="score the held-out songs of this data set (training.dataset_layouts) instead")
    args = ap.parse_args()
    torch.set_num_threads(2)
    datasets = [open_dataset(dataset_arg, args.cache) for dataset_arg in args.dataset or []]
    songs = validation_songs(args.cache, datasets)
    if args.backend == "ort":
        net = OrtNet(args.model)
    else:
        from .export import load_onnx_weights
        net = torch_net(load_onnx_weights(args.model))
    for d in args.d:
        rows, summary = score(net, songs, d)
        if args.per_song:
            for name, v, i in rows:
                print(f"  {name:50s} vocals {v:6.2f}  instrumental {i:6.2f}")
        print(json.dumps(summary))


if __name__ == "__main__":
    main()
