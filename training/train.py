"""Resumable training of the separator, on the CPU or a GPU, in one process or in many.

    nohup nice -n 10 /usr/bin/python3 -m training.train --run main --design A --steps 3000 \
        --export models/separator.onnx > training/runs/main.out 2>&1 &

    python3 -m training.train --run mine --dataset musdb18hq:/data/musdb18hq --preset one-gpu --export mine.onnx
    torchrun --nproc_per_node 4 -m training.train --run mine --dataset musdb18hq:/data/musdb18hq --preset multi-gpu

Every run lives in training/runs/<run>/: last.pt (resume point, written every few minutes),
best.pt (best validation score so far, see --select) and log.jsonl (loss and validation scores against
training time). Re-running the same command continues from last.pt, with any number of processes;
with no checkpoint, --init-onnx starts from the weights of an exported model instead of from scratch.

Without --dataset a run draws from the decoded shared data (training.decoding_cache) by the shipped
recipe's pools; with --dataset FORMAT:PATH (training.dataset_layouts) only from those data sets, and
validates on their held-out songs. The GPU is used when PyTorch sees one. Under torchrun every
process takes its own share of every batch (--batch is per process), the gradients are averaged
by DistributedDataParallel, and the first process validates and writes the checkpoints.
"""
import argparse
import contextlib
import copy
import json
import os
import time

import numpy as np
import torch

from . import decoding_cache, distributed
from .example_pools import Batches, Remixer, single_threaded_worker, spectra
from .dataset_layouts import describe, open_dataset
from .evaluate import score, torch_net, validation_songs
from .export import export, load_onnx_weights
from .framing import blackman_window
from .model import build, param_count
from .source_table import DATASET_FORMATS, DATASETS_POOL, SHIPPED_POOLS

HERE = os.path.dirname(os.path.abspath(__file__))


def spectral_loss(est, target, weight, mix):
    """L1 on real/imaginary parts and on magnitudes, inside each example's bandwidth, relative to
    the example's mean in-band mixture magnitude (so quiet and loud examples count alike).
    The instrumental error is the same as the vocal error, since instrumental = mixture - vocal."""
    def mag(x):
        return torch.sqrt(x[:, 0::2] ** 2 + x[:, 1::2] ** 2 + 1e-12)
    bins = weight.sum(dim=(1, 2, 3)).clamp(min=1)
    def band_mean(x):
        return (x * weight).sum(dim=(2, 3)).mean(dim=1) / (bins * x.shape[2])
    scale = band_mean(mag(mix)) + 1e-8
    err = band_mean((est - target).abs()) * 2 + band_mean((mag(est) - mag(target)).abs())
    return (err / scale).mean()


def sdr_loss(est, target, weight, mix):
    """Negative in-band SDR of vocals and of the instrumental (mixture - vocal), per example.

    Spectral energy stands for signal energy (overlap-add with the same window keeps the ratio),
    so this is the validation metric itself; the floor, relative to the mixture's energy, keeps
    vocal-free examples from dominating."""
    def energy(x):
        return (x * x * weight).sum(dim=(1, 2, 3))
    floor = 1e-3 * energy(mix) + 1e-12
    err = energy(est - target)
    def sdr(ref):
        return 10 * torch.log10((energy(ref) + floor) / (err + floor))
    return -(sdr(target) + sdr(mix - target)).mean() / 2


def pooled_sdr_loss(est, target, weight, mix):
    """SDR pooled over the batch as a song's uSDR pools its passages: every example is scaled to
    the same mixture energy, then errors and references are summed before the logarithm. Loud
    passages of the vocal count by their energy as in the score, where the per-example loss counts
    every crop alike (quiet-vocal crops then weigh as much as loud ones)."""
    def energy(x):
        return (x * x * weight).sum(dim=(1, 2, 3))
    norm = 1.0 / (energy(mix) + 1e-12)
    # The same floor as the per-example loss (1e-3 of the mixture's energy per example): a batch
    # whose crops hold no singing at all would otherwise give log(0) and poison the weights.
    floor = 1e-3 * mix.shape[0]
    err = (energy(est - target) * norm).sum() + floor
    def sdr(ref):
        return 10 * torch.log10(((energy(ref) * norm).sum() + floor) / err)
    return -(sdr(target) + sdr(mix - target)) / 2


LOSSES = {"l1": spectral_loss, "sdr": sdr_loss, "sdr_pooled": pooled_sdr_loss}


def learning_rate(step, progress, base):
    """Warm-up over 100 steps, flat until 60 % of the run, then a cosine down to 5 %."""
    warm = min(1.0, (step + 1) / 100)
    if progress < 0.6:
        return base * warm
    t = min(1.0, (progress - 0.6) / 0.4)
    # A Python float: a numpy scalar in the optimiser's state would keep PyTorch 2.6 and later
    # from loading the checkpoint with their default weights_only=True.
    return float(base * (0.05 + 0.95 * 0.5 * (1 + np.cos(np.pi * t))))


def save(path, state):
    torch.save(state, path + ".tmp")
    os.replace(path + ".tmp", path)


# ---------------------------------------------------------------- options --------------------------

# What a run is without a preset: the shipped model's first stage, so its commands keep their meaning.
DEFAULTS = dict(design="A", steps=3000, batch=8, frames=64, lr=2e-3, loss="l1", start_of_stream=0.0,
                eval_d=[253], eval_minutes=10.0, select="vocals", threads=2, workers=1, amp=False)
# The shipped network trained from scratch on a data set: design F with the SDR loss, shown the
# start of a stream in 30 % of the examples, best.pt by both stems.
RECIPE = dict(design="F", loss="sdr", lr=2e-3, start_of_stream=0.3, select="both")
# Per-device settings (batch and threads per process). Explicit flags win over a preset.
PRESETS = {
    # Stage 3's crops and batch: about one step a second on two idle cores (all cores compute; the
    # one data worker is mostly idle).
    "laptop-cpu": dict(RECIPE, batch=6, frames=128, steps=20000, threads=os.cpu_count() or 2,
                       workers=1, amp=False, eval_d=[253], eval_minutes=30.0),
    # Whole 256-frame segments, as the engine runs them; float16 on the GPU.
    "one-gpu": dict(RECIPE, batch=24, frames=256, steps=50000, threads=2, workers=6, amp=True,
                    eval_d=[253, 60], eval_minutes=15.0),
    # Per GPU: four GPUs make batches of 64 crops, so fewer steps see more examples.
    "multi-gpu": dict(RECIPE, batch=16, frames=256, steps=30000, threads=2, workers=4, amp=True,
                      eval_d=[253, 60], eval_minutes=15.0),
}


def parser():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--run", required=True)
    ap.add_argument("--preset", choices=sorted(PRESETS),
                    help="batch, crop length, steps, threads, data workers, precision and validation "
                         "for this kind of machine, with the shipped design and loss (see README)")
    ap.add_argument("--dataset", action="append", metavar="FORMAT:PATH",
                    help=f"train on this data set instead of the shared data; FORMAT one of "
                         f"{', '.join(DATASET_FORMATS)} (training.dataset_layouts); repeat for several")
    ap.add_argument("--musdb-test", choices=["skip", "train"], default="skip",
                    help="MUSDB18's test/ songs: left unseen, or trained on (never validated on)")
    ap.add_argument("--device", choices=["auto", "cpu", "cuda"], default="auto",
                    help="auto: the GPU when PyTorch sees one (CUDA or ROCm), else the CPU")
    ap.add_argument("--amp", action=argparse.BooleanOptionalAction, default=None,
                    help="mixed precision (float16 autocast and a gradient scaler); GPU only")
    ap.add_argument("--workers", type=int, help="processes making examples, per training process")
    ap.add_argument("--design")
    ap.add_argument("--steps", type=int)
    ap.add_argument("--minutes", type=float,
                    help="also end after this much training time; the schedule follows whichever "
                         "of steps and minutes runs out first, so a busy machine still gets a full decay")
    ap.add_argument("--batch", type=int, help="examples per step and process")
    ap.add_argument("--frames", type=int)
    ap.add_argument("--lr", type=float)
    ap.add_argument("--loss", choices=sorted(LOSSES),
                    help="sdr_pooled pools over each process's share of the batch")
    ap.add_argument("--start-of-stream", type=float,
                    help="share of examples whose first frames are zeroed, as at the start of a stream")
    ap.add_argument("--eval-d", type=int, nargs="+",
                    help="framings to validate; best.pt maximises the mean over them of the medians --select names")
    ap.add_argument("--pitch-shift", type=float, default=0.0,
                    help="share of remixed examples whose vocals are played up to 2 semitones faster or slower")
    ap.add_argument("--vocal-pool", choices=SHIPPED_POOLS,
                    help="vocal sources and weights of the shared data (source_table.SOURCES, default base); "
                         "wide adds isolated voices, produced keeps only the vocals of produced songs")
    ap.add_argument("--produce", type=float, default=0.0,
                    help="share of isolated-voice examples given light mix processing (example_pools.produce)")
    ap.add_argument("--eval-minutes", type=float)
    ap.add_argument("--select", choices=["vocals", "both"],
                    help="best.pt by the vocals median, or by the mean of the vocals and instrumental medians")
    ap.add_argument("--checkpoint-minutes", type=float, default=4.0)
    ap.add_argument("--init-onnx", help="start from this exported model when there is no checkpoint")
    ap.add_argument("--export", help="export best.pt to this ONNX path at the end")
    ap.add_argument("--cache", default=decoding_cache.DEFAULT_CACHE)
    ap.add_argument("--runs", default=os.path.join(HERE, "runs"), help="folder of the runs")
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--threads", type=int)
    return ap


def parse_args(argv=None):
    """Options with the preset's values where no flag was given, then the defaults."""
    ap = parser()
    args = ap.parse_args(argv)
    preset = PRESETS.get(args.preset, {})
    for key, value in {**DEFAULTS, **preset}.items():
        if getattr(args, key) is None:
            setattr(args, key, value)
    if args.dataset and args.vocal_pool:
        ap.error("--vocal-pool chooses among the shared data; with --dataset the data sets are the pool")
    args.vocal_pool = DATASETS_POOL if args.dataset else args.vocal_pool or "base"
    return args


# ---------------------------------------------------------------- the run --------------------------

class Log:
    """log.jsonl and the console, written by the first process only."""

    def __init__(self, path, enabled):
        self.file = open(path, "a") if enabled else None

    def note(self, entry):
        if self.file:
            self.file.write(json.dumps(entry) + "\n")
            self.file.flush()
            print(json.dumps(entry), flush=True)


class Stepper:
    """Backward pass, gradient clipping and optimiser step; with mixed precision through a
    gradient scaler, so float16 gradients neither underflow nor poison the weights."""

    def __init__(self, opt, params, amp):
        self.opt, self.params = opt, list(params)
        self.scaler = _grad_scaler() if amp else None

    def autocast(self):
        if self.scaler is None:
            return contextlib.nullcontext()
        return torch.autocast(device_type="cuda", dtype=torch.float16)

    def step(self, loss):
        self.opt.zero_grad()
        if self.scaler is None:
            loss.backward()
            torch.nn.utils.clip_grad_norm_(self.params, 5.0)
            self.opt.step()
            return
        self.scaler.scale(loss).backward()
        self.scaler.unscale_(self.opt)
        torch.nn.utils.clip_grad_norm_(self.params, 5.0)
        self.scaler.step(self.opt)
        self.scaler.update()

    def state_dict(self):
        return self.scaler.state_dict() if self.scaler else None

    def load_state_dict(self, state):
        if self.scaler and state:
            self.scaler.load_state_dict(state)


def _grad_scaler():
    # torch.amp.GradScaler is the current name (PyTorch 2.3 on); torch.cuda.amp's is older.
    if hasattr(torch.amp, "GradScaler"):
        return torch.amp.GradScaler("cuda")
    return torch.cuda.amp.GradScaler()


def shard(ctx, batch):
    """Indices of this process's examples in every batch: process r of n takes r*batch ...
    (r+1)*batch - 1 of the n*batch examples, so n processes see what one would with n times the batch."""
    return range(ctx.rank * batch, (ctx.rank + 1) * batch)


def forward_loss(net, drawn, window, loss_fn, autocast=None):
    """The loss of a drawn batch (tensors on the device)."""
    mix, vocals, weight = spectra(drawn, window)
    with autocast or contextlib.nullcontext():
        est = net(mix)
    return loss_fn(est.float(), vocals, weight, mix)


def update_ema(ema, model, step):
    decay = min(0.995, (1 + step) / (10 + step))
    with torch.no_grad():
        for pe, pm in zip(ema.state_dict().values(), model.state_dict().values()):
            if pe.dtype.is_floating_point:
                pe.mul_(decay).add_(pm, alpha=1 - decay)
            else:
                pe.copy_(pm)


def open_datasets(args, ctx):
    """The --dataset data sets; the first process of every machine decodes what is not cached
    while the others wait, then they read the cache."""
    if not args.dataset:
        return None
    if ctx.is_local_main:
        datasets = [open_dataset(dataset_arg, args.cache, args.musdb_test) for dataset_arg in args.dataset]
    ctx.barrier()
    if not ctx.is_local_main:
        datasets = [open_dataset(dataset_arg, args.cache, args.musdb_test, decode=False) for dataset_arg in args.dataset]
    return datasets


def starting_state(args, last_path, ctx):
    """The checkpoint to resume from, or the weights of --init-onnx, or None. The first process of
    every machine looks for last.pt; the newest one found anywhere goes to every process, so a run
    resumes whichever machine the launcher makes the first this time."""
    state = None
    if ctx.is_local_main and os.path.exists(last_path):
        state = torch.load(last_path, map_location="cpu")
    holder = ctx.highest(state["step"] if state else -1)
    state = ctx.broadcast(state if ctx.rank == holder else None, src=holder)
    if state is None and args.init_onnx:
        state = ctx.broadcast({"model": load_onnx_weights(args.init_onnx).state_dict()} if ctx.is_main else None)
    if state and "design" in state and state["design"] != args.design:
        raise SystemExit(f"{last_path} holds design {state['design']}, not {args.design}")
    return state


def data_loader(remixer, args, ctx, first_batch):
    batches = Batches(remixer, args.seed, first_batch, shard(ctx, args.batch))
    return iter(torch.utils.data.DataLoader(
        batches, batch_size=None, num_workers=args.workers, pin_memory=ctx.device.type == "cuda",
        worker_init_fn=single_threaded_worker if args.workers else None))


def to_device(drawn, device):
    return {k: v.to(device, non_blocking=True) for k, v in drawn.items()}


def main(argv=None):
    args = parse_args(argv)
    ctx = distributed.setup(args.device)
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    try:
        Trainer(args, ctx).run()
    finally:
        ctx.close()


class Trainer:
    """One training process: its model, optimiser, data and the first process's bookkeeping."""

    def __init__(self, args, ctx):
        self.args, self.ctx = args, ctx
        run_dir = os.path.join(args.runs, args.run)
        if ctx.is_main:
            os.makedirs(run_dir, exist_ok=True)
        self.last_path, self.best_path = os.path.join(run_dir, "last.pt"), os.path.join(run_dir, "best.pt")
        self.log = Log(os.path.join(run_dir, "log.jsonl"), ctx.is_main)
        if args.amp and ctx.device.type != "cuda":
            self.log.note({"note": "mixed precision runs on a GPU only; training in float32"})
            args.amp = False
        if args.preset in ("one-gpu", "multi-gpu") and ctx.device.type != "cuda":
            self.log.note({"note": f"preset {args.preset} without a GPU: running on the CPU"})
        self.model = build(args.design).to(ctx.device)
        self.opt = torch.optim.AdamW(self.model.parameters(), lr=args.lr, weight_decay=1e-4)
        self.stepper = Stepper(self.opt, self.model.parameters(), args.amp)
        self.step, self.trained_s, self.best, self.batches = 0, 0.0, -1e9, 0
        self._start(starting_state(args, self.last_path, ctx))
        self.net = ctx.wrap(self.model)
        datasets = open_datasets(args, ctx)
        self.remixer = Remixer(args.cache, args.frames, seed=args.seed, start_of_stream=args.start_of_stream,
                               pitch_shift=args.pitch_shift, vocal_pool=args.vocal_pool, produce=args.produce,
                               datasets=datasets)
        self.songs = validation_songs(args.cache, datasets) if ctx.is_main else []
        self.window = torch.from_numpy(blackman_window()).to(ctx.device)
        self.log.note({"design": args.design, "params": param_count(self.model), "processes": ctx.world,
                       "device": str(ctx.device), "args": vars(args),
                       **({"datasets": [describe(d) for d in datasets]} if datasets else {})})

    def _start(self, state):
        if state and "step" in state:
            self.model.load_state_dict(state["model"])
            self.opt.load_state_dict(state["opt"])
            self.stepper.load_state_dict(state.get("scaler"))
            self.step, self.trained_s, self.best = state["step"], state["trained_s"], state["best"]
            # Checkpoints from before batches were counted drew one batch per step.
            self.batches = state.get("batches", self.step)
            self.ema = copy.deepcopy(self.model)
            self.ema.load_state_dict(state["ema"])
            self.log.note({"resumed": self.step, "trained_min": self.trained_s / 60})
            return
        if state:
            self.model.load_state_dict(state["model"])
        self.ema = copy.deepcopy(self.model)

    def checkpoint(self):
        save(self.last_path, {"design": self.args.design, "model": self.model.state_dict(),
                              "ema": self.ema.state_dict(), "opt": self.opt.state_dict(),
                              "scaler": self.stepper.state_dict(), "step": self.step,
                              "trained_s": self.trained_s, "best": self.best, "batches": self.batches})

    def evaluate(self):
        """Validation of the EMA weights and the checkpoints, on the first process only."""
        args = self.args
        summary = {"step": self.step, "trained_min": round(self.trained_s / 60, 2)}
        for d in args.eval_d:
            rows, scores = score(torch_net(self.ema), self.songs, d)
            summary.update({f"{k}@{d}": round(v, 3) for k, v in scores.items() if k != "d"})
            # Per-song vocal uSDR, for paired differences against another model at every point.
            summary[f"songs@{d}"] = {name: round(v, 3) for name, v, _ in rows}
        self.ema.train()
        stems = ["vocals"] if args.select == "vocals" else ["vocals", "instrumental"]
        summary["criterion"] = float(np.mean([summary[f"{s}_median@{d}"] for s in stems for d in args.eval_d]))
        if summary["criterion"] > self.best:
            self.best = summary["criterion"]
            save(self.best_path, {"design": args.design, "ema": self.ema.state_dict(),
                                  "model": self.model.state_dict(), "step": self.step,
                                  "trained_s": self.trained_s, "summary": summary})
            summary["best"] = True
        self.log.note(summary)
        self.checkpoint()

    def progress(self):
        by_time = self.trained_s / (self.args.minutes * 60) if self.args.minutes else 0.0
        return max(self.step / self.args.steps, by_time)

    def run(self):
        args, ctx = self.args, self.ctx
        loader = data_loader(self.remixer, args, ctx, self.batches)
        self.model.train()
        self.ema.train()
        losses = []
        last_eval = last_ck = self.trained_s
        clock = self.trained_s  # this process's own training time; the first process's is the run's
        while self.progress() < 1.0:
            t0 = time.time()
            drawn = to_device(next(loader), ctx.device)
            self.batches += 1
            for g in self.opt.param_groups:
                g["lr"] = learning_rate(self.step, self.progress(), args.lr)
            loss = forward_loss(self.net, drawn, self.window, LOSSES[args.loss], self.stepper.autocast())
            finite, mean_loss, self.trained_s = ctx.agree(loss, clock + time.time() - t0)
            if not finite:
                # One bad batch must not turn every weight into NaN; every process skips it.
                self.log.note({"step": self.step, "skipped_non_finite_loss": float(loss.item())})
                clock += time.time() - t0
                continue
            self.stepper.step(loss)
            update_ema(self.ema, self.model, self.step)
            self.step += 1
            clock += time.time() - t0
            losses.append(mean_loss)
            if self.step % 50 == 0:
                self.log.note({"step": self.step, "trained_min": round(self.trained_s / 60, 2),
                               "loss": float(np.mean(losses)), "lr": self.opt.param_groups[0]["lr"]})
                losses = []
            if self.trained_s - last_eval >= args.eval_minutes * 60:
                self._on_main(self.evaluate)
                last_eval = last_ck = self.trained_s
            elif self.trained_s - last_ck >= args.checkpoint_minutes * 60:
                self._on_main(self.checkpoint)
                last_ck = self.trained_s
        self._on_main(self.evaluate)
        if args.export:
            self._on_main(self.export)

    def _on_main(self, work):
        """Work of the first process; the others wait for it."""
        if self.ctx.is_main:
            work()
        self.ctx.barrier()

    def export(self):
        ck = torch.load(self.best_path, map_location="cpu")
        model = build(self.args.design)
        model.load_state_dict(ck["ema"])
        export(model, self.args.design, self.args.export)
        self.log.note({"exported": self.args.export, "from_step": ck["step"], "summary": ck["summary"]})


if __name__ == "__main__":
    main()
