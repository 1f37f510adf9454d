"""Validation curves of training runs as a PNG (matplotlib, Debian's python3-matplotlib).

    /usr/bin/python3 -m training.plot ftw ftb e2 --reference models/separator.onnx -o models/validation_curves.png

Top row: vocals and instrumental medians against training time for d = 253 (solid) and d = 60
(dashed). Bottom row: the paired difference against the reference model, the mean over the
validation songs of (run - reference) per-song uSDR, the figure that can show 0.3 dB; both stems
share it, since they share the error. The runs validate their EMA weights in PyTorch; the
reference is scored in ONNX Runtime (the two agree to about 0.01 dB).
"""
import argparse
import json
import os

import numpy as np

from .compare import song_scores
from .evaluate import validation_songs

HERE = os.path.dirname(os.path.abspath(__file__))


def read_log(run):
    rows = []
    with open(os.path.join(HERE, "runs", run, "log.jsonl")) as f:
        for line in f:
            entry = json.loads(line)
            if "vocals_median@253" in entry or "vocals_median@60" in entry:
                rows.append(entry)
    # A resumed run may repeat an evaluation; keep the last entry per step.
    return list({r["step"]: r for r in rows}.values())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("runs", nargs="+")
    ap.add_argument("--reference", default=os.path.join(HERE, "..", "models", "separator.onnx"))
    ap.add_argument("-o", "--output", default=os.path.join(HERE, "..", "models", "validation_curves.png"))
    args = ap.parse_args()
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    songs = validation_songs()
    scores = {d: song_scores(args.reference, songs, d) for d in (253, 60)}
    ref = {d: {k: r["vocals"] for k, r in scores[d].items()} for d in scores}
    fig, axes = plt.subplots(2, 2, figsize=(11, 7.5))
    for d, style in ((253, "-"), (60, "--")):
        for ax, stem in ((axes[0, 0], "vocals"), (axes[0, 1], "instrumental")):
            ax.axhline(float(np.median([r[stem] for r in scores[d].values()])), color="grey", linestyle=style,
                       linewidth=1, label=f"reference d={d}")
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for n, run in enumerate(args.runs):
        rows = read_log(run)
        colour = colours[n % len(colours)]
        for d, style in ((253, "-"), (60, "--")):
            pts = [r for r in rows if f"vocals_median@{d}" in r]
            if not pts:
                continue
            t = [r["trained_min"] for r in pts]
            label = f"{run} d={d}"
            axes[0, 0].plot(t, [r[f"vocals_median@{d}"] for r in pts], style, color=colour, marker=".", label=label)
            axes[0, 1].plot(t, [r[f"instrumental_median@{d}"] for r in pts], style, color=colour, marker=".",
                            label=label)
            paired = [(r["trained_min"], np.mean([r[f"songs@{d}"][k] - ref[d][k] for k in ref[d]]))
                      for r in pts if f"songs@{d}" in r]
            if paired:
                axes[1, 0 if d == 253 else 1].plot(*zip(*paired), style, color=colour, marker=".", label=run)
    for ax, title in ((axes[0, 0], "vocals median (dB)"), (axes[0, 1], "instrumental median (dB)"),
                      (axes[1, 0], "paired mean difference vs reference, d = 253 (dB)"),
                      (axes[1, 1], "paired mean difference vs reference, d = 60 (dB)")):
        ax.set_title(title, fontsize=10)
        ax.set_xlabel("training minutes")
        ax.grid(alpha=0.3)
        ax.legend(fontsize=7)
    for ax in axes[1]:
        ax.axhline(0.0, color="black", linewidth=0.8)
    fig.tight_layout()
    fig.savefig(args.output, dpi=90)
    print(f"{args.output}: {os.path.getsize(args.output)} bytes")


if __name__ == "__main__":
    main()
