"""ONNX export of the separator (opset 17, shape 1x4xframesx2048) and loading weights back.

    /usr/bin/python3 -m training.export training/runs/<run>/best.pt models/separator.onnx

Initializer names are the PyTorch parameter names and the design name is stored in the model's
metadata, so a committed model can seed further training (``train --init-onnx``). The metadata also
records the framing the network was trained with; the plug-in and the CLI refuse a model whose
framing differs from theirs. The time axis (dim 2, ``frames``) is symbolic, so one file serves
the 256-frame segment of Standard and Low and the short segment of Live; --fixed-frames N fixes it.
"""
import argparse
import inspect
import os
import tempfile

import onnx
import torch
from onnx import numpy_helper

from .decoding_cache import SAMPLE_RATE
from .framing import BINS, FRAMES, HOP, N_FFT
from .model import NEW_BRANCHES, build

OPSET = 17


FRAMING = {"marlune_fft_size": N_FFT, "marlune_hop_size": HOP, "marlune_segment_frames": FRAMES,
           "marlune_sample_rate": SAMPLE_RATE}


def set_metadata(model_proto, design):
    """Records the design and the framing in the model's metadata, replacing earlier entries."""
    entries = {"marlune_design": design, **{k: str(v) for k, v in FRAMING.items()}}
    kept = [p for p in model_proto.metadata_props if p.key not in entries]
    del model_proto.metadata_props[:]
    model_proto.metadata_props.extend(kept)
    for key, value in entries.items():
        entry = model_proto.metadata_props.add()
        entry.key, entry.value = key, value


def tracing_exporter():
    """Options that keep torch.onnx.export on the tracing exporter, which made every file the
    engine, ONNX Runtime 1.21 and --init-onnx were checked with; PyTorch 2.9 made the
    torch.export-based exporter the default."""
    return {"dynamo": False} if "dynamo" in inspect.signature(torch.onnx.export).parameters else {}


TIME_AXIS = "frames"


def export(model, design, path, fixed_frames=None):
    """Exports ``model`` to ``path``; the time axis is symbolic unless ``fixed_frames`` is given."""
    model.eval()
    x = torch.zeros(1, 4, fixed_frames or FRAMES, BINS)
    tmp = path + ".tmp"
    time_axis = {} if fixed_frames else {name: {2: TIME_AXIS} for name in ("mixture_spectrum", "vocal_spectrum")}
    torch.onnx.export(model, x, tmp, input_names=["mixture_spectrum"], output_names=["vocal_spectrum"],
                      opset_version=OPSET, do_constant_folding=False, dynamic_axes=time_axis,
                      **tracing_exporter())
    m = onnx.load(tmp)
    # The engine checks every other dimension of the output as well; the exporter leaves them
    # symbolic, under names of its own.
    for value in m.graph.output:
        dims = value.type.tensor_type.shape.dim
        for axis, (d, n) in enumerate(zip(dims, x.shape)):
            d.ClearField("dim_param")
            if axis == 2 and not fixed_frames:
                d.dim_param = TIME_AXIS
            else:
                d.dim_value = n
    onnx.checker.check_model(m)
    set_metadata(m, design)
    onnx.save(m, tmp)
    os.replace(tmp, path)
    return path


def design_of(model_proto, path):
    """The design name an exported model carries in its metadata."""
    meta = {p.key: p.value for p in model_proto.metadata_props}
    if "marlune_design" not in meta:
        raise ValueError(f"{path} was not exported by training.export (no design metadata)")
    return meta["marlune_design"]


def load_onnx_weights(path):
    """The PyTorch model whose parameters are the initializers of an exported model."""
    m = onnx.load(path)
    model = build(design_of(m, path))
    weights = {i.name: torch.from_numpy(numpy_helper.to_array(i).copy()) for i in m.graph.initializer}
    # The exporter stores equal tensors once and names the duplicates through Identity nodes.
    for node in m.graph.node:
        if node.op_type == "Identity" and node.input[0] in weights:
            weights[node.output[0]] = weights[node.input[0]]
    state = model.state_dict()
    missing = [k for k in state if k not in weights]
    if missing:
        raise ValueError(f"{path} lacks parameters {missing[:5]}")
    model.load_state_dict({k: weights[k] for k in state})
    return model


def in_design(weights, design, seed=0):
    """A model of ``design`` holding ``weights``. A design that extends the weights' design (for
    example G over F) gets its added branches at their initial values (seeded), which leave the
    output unchanged; any other missing or unknown parameter is an error."""
    with torch.random.fork_rng():
        torch.manual_seed(seed)
        model = build(design)
    missing, unexpected = model.load_state_dict(weights, strict=False)
    added = NEW_BRANCHES.get(design.partition("+")[0], ())
    wrong = [k for k in missing if not k.startswith(added)] + list(unexpected)
    if wrong:
        raise ValueError(f"the weights do not fit design {design}: {wrong[:5]}")
    return model


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("checkpoint", help="a training checkpoint (.pt) or an exported model (.onnx)")
    ap.add_argument("output")
    ap.add_argument("--raw", action="store_true", help="export the raw weights instead of the EMA")
    ap.add_argument("--fixed-frames", type=int, metavar="N",
                    help="fix the time axis to N frames (default: symbolic, serving every segment length)")
    ap.add_argument("--as-design", help="export the weights in this design (same parameters, e.g. F for A)")
    ap.add_argument("--blend", nargs="+", help="exported models of the same design to average the weights with")
    ap.add_argument("--blend-weight", type=float, default=0.5,
                    help="share of the checkpoint's weights in the average (the rest split over --blend)")
    ap.add_argument("--blend-shares", type=float, nargs="+",
                    help="shares of the --blend models in the average (default: the rest split equally)")
    args = ap.parse_args()
    if args.checkpoint.endswith(".onnx"):
        source = load_onnx_weights(args.checkpoint)
        weights, design = source.state_dict(), design_of(onnx.load(args.checkpoint), args.checkpoint)
    else:
        ck = torch.load(args.checkpoint, map_location="cpu")
        weights, design = (ck["model"] if args.raw else ck["ema"]), ck["design"]
    if args.blend:
        # Weight averaging of points of fine-tuning paths from one start (the start and the ends):
        # the average often sits lower in the validation loss than any of them.
        others = [load_onnx_weights(p).state_dict() for p in args.blend]
        w = args.blend_weight
        shares = args.blend_shares or [(1 - w) / len(others)] * len(others)
        if len(shares) != len(others) or abs(w + sum(shares) - 1) > 1e-6:
            raise SystemExit("--blend-shares needs one share per --blend model, adding up to 1 with --blend-weight")
        weights = {k: (w * v + sum(s * o[k] for s, o in zip(shares, others)))
                   if v.dtype.is_floating_point else v for k, v in weights.items()}
    design = args.as_design or design
    export(in_design(weights, design), design, args.output, args.fixed_frames)
    print(f"{args.output}: {os.path.getsize(args.output)} bytes")


if __name__ == "__main__":
    main()
