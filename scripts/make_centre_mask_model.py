#!/usr/bin/python3
"""Writes tests/inference/data/centre_mask.onnx: a frame-local stand-in separator for the tests.

Unlike the trained network, its answer for a bin depends on that bin alone, so stems made with it do
not depend on how the engine cuts the stream into segments. It keeps the part of the mix that is common to both channels, the usual place of a lead vocal, with a
fixed soft mask per time-frequency bin:

    mask = max(0, Re(L * conj(R))) / ((|L|^2 + |R|^2) / 2 + eps)

which is 1 for identical channels, 0 for a hard-panned or silent bin and 0 for opposite phase, and
never exceeds 1. Both channels are multiplied by the mask. Input and output follow the network
contract: float32 (1, 4, 256, 2048), planes L.re, L.im, R.re, R.im, then frames, then bins.

With --free-time the time axis is left free ("frames"), as our exported models do, so the same file
serves the full segment and Live's short one. With --framing HOP it records the engine's framing in the model's metadata, as our exported models
do, with the given hop size (1024 is the engine's; another makes a model the programs must refuse).

Needs Debian's python3-onnx:
  /usr/bin/python3 scripts/make_centre_mask_model.py [--free-time] [--framing HOP] [OUT]
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SHAPE = [1, 4, 256, 2048]


def plane(name, index):
    return helper.make_node("Slice", ["mixture", f"start{index}", f"end{index}", "axis1"], [name])


def build(shape=SHAPE):
    initializers = [numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"),
                    numpy_helper.from_array(np.array([0.5], dtype=np.float32), "half"),
                    numpy_helper.from_array(np.array([1e-12], dtype=np.float32), "eps")]
    for i in range(4):
        initializers.append(numpy_helper.from_array(np.array([i], dtype=np.int64), f"start{i}"))
        initializers.append(numpy_helper.from_array(np.array([i + 1], dtype=np.int64), f"end{i}"))

    nodes = [plane("l_re", 0), plane("l_im", 1), plane("r_re", 2), plane("r_im", 3),
             helper.make_node("Mul", ["l_re", "r_re"], ["cross_re_a"]),
             helper.make_node("Mul", ["l_im", "r_im"], ["cross_re_b"]),
             helper.make_node("Add", ["cross_re_a", "cross_re_b"], ["cross_re"]),
             helper.make_node("Relu", ["cross_re"], ["common"]),
             helper.make_node("Mul", ["mixture", "mixture"], ["squares"]),
             helper.make_node("ReduceSum", ["squares", "axis1"], ["power_sum"], keepdims=1),
             helper.make_node("Mul", ["power_sum", "half"], ["mean_power"]),
             helper.make_node("Add", ["mean_power", "eps"], ["denominator"]),
             helper.make_node("Div", ["common", "denominator"], ["mask"]),
             helper.make_node("Mul", ["mixture", "mask"], ["vocals"])]

    graph = helper.make_graph(
        nodes, "centre_mask",
        [helper.make_tensor_value_info("mixture", TensorProto.FLOAT, shape)],
        [helper.make_tensor_value_info("vocals", TensorProto.FLOAT, shape)],
        initializers)
    model = helper.make_model(graph, producer_name="marlune-test-fixtures",
                              opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model, full_check=True)
    return model


def record_framing(model, hop):
    framing = {"marlune_fft_size": 4096, "marlune_hop_size": hop, "marlune_segment_frames": 256,
               "marlune_sample_rate": 44100}
    for key, value in framing.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = key, str(value)


def main():
    args = sys.argv[1:]
    hop = None
    shape = SHAPE
    if args[:1] == ["--free-time"]:
        shape, args = [1, 4, "frames", 2048], args[1:]
    if args[:1] == ["--framing"]:
        hop, args = int(args[1]), args[2:]
    out = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "inference", "data", "centre_mask.onnx")
    model = build(shape)
    if hop is not None:
        record_framing(model, hop)
    onnx.save(model, out)
    print(f"wrote {out} ({os.path.getsize(out)} bytes)")


if __name__ == "__main__":
    main()
