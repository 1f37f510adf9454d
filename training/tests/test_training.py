"""Training runs on a small MUSDB18-HQ-layout data set: several processes under PyTorch's launcher
(Gloo on the CPU) against one process, checkpoints resumed with another number of processes, and
the export of a trained run for the engine."""
import contextlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

import numpy as np
import onnx
import torch

from .. import distributed, evaluate, smoke, train
from ..dataset_layouts import open_dataset
from ..export import FRAMING
from ..framing import separate_streaming
from ..model import build, masked_group_norm
from . import ddp_grads, fixtures

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))
SHIPPED_MODEL = os.path.join(ROOT, "models", "separator.onnx")
MODEL_CONFIG = os.path.join(ROOT, "inference", "ModelConfig.h")
GLOBAL_BATCH = 4
# A hung process group must fail the test, not the whole suite's time budget.
HANG_GUARD_S = 600


def launcher(nproc, log_dir):
    """PyTorch's launcher for ``nproc`` local processes. Debian 12's (PyTorch 1.13 under Python
    3.11) cannot parse its own default --redirects 0 / --tee 0; 1 keeps every process's output on
    the console (and in log_dir), and means the same in later releases."""
    return [sys.executable, "-m", "torch.distributed.run", "--standalone", "--nproc_per_node", str(nproc),
            "--redirects", "1", "--tee", "1", "--log_dir", log_dir, "-m"]


def run(cmd):
    done = subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True, timeout=HANG_GUARD_S)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} failed:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}")
    return done.stdout


def load(path):
    return torch.load(path, map_location="cpu")


class TrainingRunsTest(fixtures.SharedDataTest):
    @classmethod
    def make_folders(cls):
        cls.cache = os.path.join(cls.root, "cache")
        cls.runs = os.path.join(cls.root, "runs")
        cls.dataset_arg = "musdb18hq:" + fixtures.musdb18hq_folder(os.path.join(cls.root, "musdb18hq"), 4.0)
        run([sys.executable, "-m", "training.decoding_cache", "--dataset", cls.dataset_arg, "--cache", cls.cache])

    def train(self, name, nproc, steps, *extra):
        """Runs training.train on ``nproc`` processes sharing batches of GLOBAL_BATCH examples."""
        args = ["training.train", "--run", name, "--runs", self.runs, "--cache", self.cache, "--dataset", self.dataset_arg,
                "--design", "F", "--loss", "sdr", "--frames", str(ddp_grads.FRAMES),
                "--batch", str(GLOBAL_BATCH // nproc), "--steps", str(steps), "--start-of-stream", "0.5",
                "--threads", "1", *extra]
        if nproc == 1:
            return run([sys.executable, "-m", *args])
        return run(launcher(nproc, os.path.join(self.root, "logs", name)) + args)

    def last(self, name):
        return load(os.path.join(self.runs, name, "last.pt"))

    def assert_resumed_to_the_same_state(self, resumed, straight, halfway):
        """``resumed`` ends where ``straight`` does: its weights, EMA and optimiser moments differ
        from it by under 1 % of what the last two steps changed (typical element, median). Not
        exactly: summing the batch in two processes rounds differently, and Adam's first steps
        move a weight whose gradient is at that rounding level by the full learning rate."""
        self.assertEqual((resumed["step"], resumed["batches"]), (straight["step"], straight["batches"]))
        for part in ("model", "ema", "exp_avg", "exp_avg_sq"):
            moved = median_difference(straight, halfway, part)
            self.assertGreater(moved, 0.0, part)
            self.assertLess(median_difference(resumed, straight, part), 0.01 * moved, part)

    def test_two_processes_average_the_gradients_of_their_shares(self):
        out = os.path.join(self.root, "grads.pt")
        run(launcher(2, os.path.join(self.root, "logs", "grads"))
            + ["training.tests.ddp_grads", out, self.dataset_arg, self.cache, str(GLOBAL_BATCH // 2)])
        torch.set_num_threads(1)
        whole = ddp_grads.gradients(distributed.Context(), self.dataset_arg, self.cache, GLOBAL_BATCH)
        shared = load(out)
        self.assertEqual(sorted(shared), sorted(whole))
        for name, g in whole.items():
            # Two processes sum the batch in another order: rounding-level differences only.
            torch.testing.assert_close(shared[name], g, rtol=1e-4, atol=1e-4 * float(g.abs().max()), msg=name)
        # One process's share alone is not the batch: the comparison can tell the two apart.
        first_half = ddp_grads.gradients(distributed.Context(), self.dataset_arg, self.cache, GLOBAL_BATCH // 2)
        self.assertGreater(max(float((first_half[n] - g).abs().max() / g.abs().max()) for n, g in whole.items()), 0.05)

    def test_checkpoints_resume_with_another_number_of_processes(self):
        self.train("straight", 1, 4)
        self.train("two_then_one", 2, 2)
        self.train("two_then_one", 1, 4)
        self.train("one_then_two", 1, 2)
        halfway = self.last("one_then_two")
        self.train("one_then_two", 2, 4)
        straight = self.last("straight")
        self.assert_resumed_to_the_same_state(self.last("two_then_one"), straight, halfway)
        self.assert_resumed_to_the_same_state(self.last("one_then_two"), straight, halfway)
        with open(os.path.join(self.runs, "one_then_two", "log.jsonl")) as f:
            log = [json.loads(line) for line in f]
        self.assertIn({"resumed": 2, "trained_min": halfway["trained_s"] / 60}, log)
        self.assertEqual([e["processes"] for e in log if "processes" in e], [1, 2])
        # PyTorch 2.6 and later load checkpoints with weights_only=True by default, which takes
        # tensors and plain Python values only (1.13's version of it cannot read floats at all).
        self.assertEqual(foreign_types(straight), set())

    def test_a_trained_run_exports_a_model_the_engine_accepts(self):
        self.train("exported", 1, 2)
        path = os.path.join(self.root, "mine.onnx")
        run([sys.executable, "-m", "training.export", os.path.join(self.runs, "exported", "last.pt"), path])
        smoke.check_onnx_file(path)
        meta = {p.key: p.value for p in onnx.load(path).metadata_props}
        shipped = {p.key: p.value for p in onnx.load(SHIPPED_MODEL).metadata_props}
        self.assertEqual({k: meta[k] for k in FRAMING}, {k: shipped[k] for k in FRAMING})
        self.assertEqual({k: meta[k] for k in FRAMING}, engine_framing())
        self.assertEqual(meta["marlune_design"], "F")
        if not (shutil.which("g++") and os.path.isdir(evaluate.ORT_DIR)):
            self.skipTest("no g++ or staged ONNX Runtime (scripts/bootstrap.sh) to run the model")
        model = build("F")
        model.load_state_dict(self.last("exported")["ema"])
        dataset = open_dataset(self.dataset_arg, self.cache, decode=False)
        _, vocals, acc = evaluate.validation_songs(datasets=[dataset])[0]
        mix = evaluate.stereo(vocals) + evaluate.stereo(acc)
        # One file serves Standard's and Low's 256-frame segment and Live's short one.
        for frames, d in ((256, 60), (64, 8)):
            with self.subTest(frames=frames, d=d):
                ort = evaluate.OrtNet(path, threads=1, frames=frames)
                try:
                    ours = separate_streaming(mix, evaluate.torch_net(model), d, frames=frames)
                    theirs = separate_streaming(mix, ort, d, frames=frames)
                finally:
                    ort.close()
                self.assertGreater(np.abs(ours).max(), 1e-3)
                self.assertLess(np.abs(theirs - ours).max() / np.abs(ours).max(), 1e-3)


def foreign_types(obj):
    """Types in a checkpoint other than tensors and plain Python values."""
    if isinstance(obj, dict):
        return set().union(*(foreign_types(k) | foreign_types(v) for k, v in obj.items()))
    if isinstance(obj, (list, tuple)):
        return set().union(*(foreign_types(v) for v in obj))
    if obj is None or isinstance(obj, (torch.Tensor, str, bool, int, float)) and type(obj).__module__ in ("builtins", "torch"):
        return set()
    return {type(obj).__name__}


def float_tensors(state, part):
    """The float tensors of a checkpoint's ``model`` or ``ema``, or its optimiser's ``part``."""
    if part in ("model", "ema"):
        return [t for t in state[part].values() if t.dtype.is_floating_point]
    return [s[part] for s in state["opt"]["state"].values()]


def median_difference(a, b, part):
    pairs = zip(float_tensors(a, part), float_tensors(b, part))
    return float(torch.cat([(x - y).abs().flatten() for x, y in pairs]).median())


def engine_framing():
    """The framing the C++ side checks a model's metadata against (inference/ModelConfig.h)."""
    with open(MODEL_CONFIG) as f:
        header = f.read()
    keys = dict(re.findall(r'framingKey(\w+) = "(\w+)"', header))
    values = re.search(r"separatorModelConfig\{(\d+), (\d+), (\d+), (\d+)\}", header).groups()
    fields = ("FftSize", "HopSize", "SegmentFrames", "SampleRate")  # ModelConfig's member order
    return {keys[field]: value for field, value in zip(fields, values)}


class OptionsTest(unittest.TestCase):
    def test_presets_fill_what_no_flag_gives(self):
        cases = [  # (arguments, expected options)
            ([], dict(design="A", batch=8, frames=64, loss="l1", amp=False, vocal_pool="base")),
            (["--preset", "one-gpu"], dict(design="F", batch=24, frames=256, loss="sdr", amp=True)),
            (["--preset", "multi-gpu", "--batch", "3", "--no-amp"], dict(design="F", batch=3, amp=False)),
            (["--preset", "laptop-cpu", "--dataset", "stems:x"], dict(batch=6, frames=128, vocal_pool="datasets")),
        ]
        for argv, expected in cases:
            with self.subTest(argv=argv):
                args = train.parse_args(["--run", "x", *argv])
                self.assertEqual({k: getattr(args, k) for k in expected}, expected)

    def test_the_shipped_pools_are_not_mixed_with_data_sets(self):
        err = io.StringIO()
        with self.assertRaises(SystemExit), contextlib.redirect_stderr(err):
            train.parse_args(["--run", "x", "--dataset", "stems:x", "--vocal-pool", "wide"])
        self.assertIn("--vocal-pool", err.getvalue())


class MixedPrecisionTest(unittest.TestCase):
    def test_normalisation_statistics_of_half_precision_features_stay_finite(self):
        """Under autocast on a GPU the features reach the masked normalisation in float16, where
        sums of squares over the bins overflow; the statistics are taken in float32."""
        gn = build("F").stem[1]
        x = torch.randn(1, gn.num_channels, 8, 512) * 40
        active = torch.ones(1, 1, 8, 1)
        active[:, :, :3] = 0
        half = masked_group_norm(x.half(), active, gn)
        self.assertEqual(half.dtype, torch.float16)
        self.assertTrue(bool(torch.isfinite(half).all()))
        torch.testing.assert_close(half.float(), masked_group_norm(x, active, gn), rtol=1e-2, atol=1e-2)


if __name__ == "__main__":
    unittest.main()
