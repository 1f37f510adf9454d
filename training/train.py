"""Resumable training of the separator.

    nohup nice -n 10 /usr/bin/python3 -m training.train --run main --design A --steps 3000 \
        --export models/separator.onnx > training/runs/main.out 2>&1 &

Every run lives in training/runs/<run>/: last.pt (resume point, written every few minutes),
best.pt (best validation score so far, see --select) and log.jsonl (loss and validation scores against
training time). Re-running the same command continues from last.pt; with no checkpoint,
--init-onnx starts from the weights of an exported model instead of from scratch.
"""
import argparse
import copy
import json
import os
import queue
import threading
import time

import numpy as np
import torch

from . import data
from .dataset import VOCAL_POOLS, Remixer
from .evaluate import score, torch_net, validation_songs
from .export import export, load_onnx_weights
from .framing import blackman_window
from .model import build, param_count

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


def prefetch(remixer, batch, window, depth=3):
    q = queue.Queue(depth)

    def work():
        while True:
            q.put(remixer.batch(batch, window))
    threading.Thread(target=work, daemon=True).start()
    return q


def learning_rate(step, progress, base):
    """Warm-up over 100 steps, flat until 60 % of the run, then a cosine down to 5 %."""
    warm = min(1.0, (step + 1) / 100)
    if progress < 0.6:
        return base * warm
    t = min(1.0, (progress - 0.6) / 0.4)
    return base * (0.05 + 0.95 * 0.5 * (1 + np.cos(np.pi * t)))


def save(path, state):
    torch.save(state, path + ".tmp")
    os.replace(path + ".tmp", path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--run", required=True)
    ap.add_argument("--design", default="A")
    ap.add_argument("--steps", type=int, default=3000)
    ap.add_argument("--minutes", type=float,
                    help="also end after this much training time; the schedule follows whichever "
                         "of steps and minutes runs out first, so a busy machine still gets a full decay")
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--frames", type=int, default=64)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--loss", choices=sorted(LOSSES), default="l1")
    ap.add_argument("--start-of-stream", type=float, default=0.0,
                    help="share of examples whose first frames are zeroed, as at the start of a stream")
    ap.add_argument("--eval-d", type=int, nargs="+", default=[253],
                    help="framings to validate; best.pt maximises the mean over them of the medians --select names")
    ap.add_argument("--pitch-shift", type=float, default=0.0,
                    help="share of remixed examples whose vocals are played up to 2 semitones faster or slower")
    ap.add_argument("--vocal-pool", choices=sorted(VOCAL_POOLS), default="base",
                    help="vocal sources and weights (dataset.VOCAL_POOLS); wide adds isolated voices, "
                         "produced keeps only the vocals of produced songs")
    ap.add_argument("--produce", type=float, default=0.0,
                    help="share of isolated-voice examples given light mix processing (dataset.produce)")
    ap.add_argument("--eval-minutes", type=float, default=10.0)
    ap.add_argument("--select", choices=["vocals", "both"], default="vocals",
                    help="best.pt by the vocals median, or by the mean of the vocals and instrumental medians")
    ap.add_argument("--checkpoint-minutes", type=float, default=4.0)
    ap.add_argument("--init-onnx", help="start from this exported model when there is no checkpoint")
    ap.add_argument("--export", help="export best.pt to this ONNX path at the end")
    ap.add_argument("--cache", default=data.DEFAULT_CACHE)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)

    run_dir = os.path.join(HERE, "runs", args.run)
    os.makedirs(run_dir, exist_ok=True)
    last_path, best_path = os.path.join(run_dir, "last.pt"), os.path.join(run_dir, "best.pt")
    log = open(os.path.join(run_dir, "log.jsonl"), "a")

    def note(entry):
        log.write(json.dumps(entry) + "\n")
        log.flush()
        print(json.dumps(entry), flush=True)

    model = build(args.design)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    step, trained_s, best = 0, 0.0, -1e9
    if os.path.exists(last_path):
        ck = torch.load(last_path, map_location="cpu")
        if ck["design"] != args.design:
            raise SystemExit(f"{last_path} holds design {ck['design']}, not {args.design}")
        model.load_state_dict(ck["model"])
        opt.load_state_dict(ck["opt"])
        step, trained_s, best = ck["step"], ck["trained_s"], ck["best"]
        ema = copy.deepcopy(model)
        ema.load_state_dict(ck["ema"])
        note({"resumed": step, "trained_min": trained_s / 60})
    else:
        if args.init_onnx:
            model = load_onnx_weights(args.init_onnx)
            opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
        ema = copy.deepcopy(model)
    note({"design": args.design, "params": param_count(model), "args": vars(args)})

    window = torch.from_numpy(blackman_window())
    remixer = Remixer(args.cache, args.frames, seed=args.seed * 1000 + step,
                      start_of_stream=args.start_of_stream, pitch_shift=args.pitch_shift,
                      vocal_pool=args.vocal_pool, produce=args.produce)
    songs = validation_songs(args.cache)
    batches = prefetch(remixer, args.batch, window)

    def checkpoint():
        save(last_path, {"design": args.design, "model": model.state_dict(), "ema": ema.state_dict(),
                         "opt": opt.state_dict(), "step": step, "trained_s": trained_s, "best": best})

    def evaluate():
        nonlocal best
        summary = {"step": step, "trained_min": round(trained_s / 60, 2)}
        for d in args.eval_d:
            rows, scores = score(torch_net(ema), songs, d)
            summary.update({f"{k}@{d}": round(v, 3) for k, v in scores.items() if k != "d"})
            # Per-song vocal uSDR, for paired differences against another model at every point.
            summary[f"songs@{d}"] = {name: round(v, 3) for name, v, _ in rows}
        ema.train()
        stems = ["vocals"] if args.select == "vocals" else ["vocals", "instrumental"]
        summary["criterion"] = float(np.mean([summary[f"{s}_median@{d}"] for s in stems for d in args.eval_d]))
        if summary["criterion"] > best:
            best = summary["criterion"]
            save(best_path, {"design": args.design, "ema": ema.state_dict(), "model": model.state_dict(),
                             "step": step, "trained_s": trained_s, "summary": summary})
            summary["best"] = True
        note(summary)
        checkpoint()

    model.train()
    ema.train()
    losses = []
    last_eval = last_ck = trained_s

    def progress():
        by_time = trained_s / (args.minutes * 60) if args.minutes else 0.0
        return max(step / args.steps, by_time)

    while progress() < 1.0:
        t0 = time.time()
        mix, vocals, weight = batches.get()
        for g in opt.param_groups:
            g["lr"] = learning_rate(step, progress(), args.lr)
        loss = LOSSES[args.loss](model(mix), vocals, weight, mix)
        if not torch.isfinite(loss):
            # One bad batch must not turn every weight into NaN; skip it and say so.
            note({"step": step, "skipped_non_finite_loss": float(loss.item())})
            trained_s += time.time() - t0
            continue
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 5.0)
        opt.step()
        decay = min(0.995, (1 + step) / (10 + step))
        with torch.no_grad():
            for pe, pm in zip(ema.state_dict().values(), model.state_dict().values()):
                if pe.dtype.is_floating_point:
                    pe.mul_(decay).add_(pm, alpha=1 - decay)
                else:
                    pe.copy_(pm)
        step += 1
        trained_s += time.time() - t0
        losses.append(loss.item())
        if step % 50 == 0:
            note({"step": step, "trained_min": round(trained_s / 60, 2), "loss": float(np.mean(losses)),
                  "lr": opt.param_groups[0]["lr"]})
            losses = []
        if trained_s - last_eval >= args.eval_minutes * 60:
            evaluate()
            last_eval = last_ck = trained_s
        elif trained_s - last_ck >= args.checkpoint_minutes * 60:
            checkpoint()
            last_ck = trained_s
    evaluate()
    if args.export:
        ck = torch.load(best_path, map_location="cpu")
        model.load_state_dict(ck["ema"])
        export(model, args.design, args.export)
        note({"exported": args.export, "from_step": ck["step"], "summary": ck["summary"]})


if __name__ == "__main__":
    main()
