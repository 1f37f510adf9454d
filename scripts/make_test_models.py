#!/usr/bin/python3
"""Writes the small ONNX fixtures of the inference tests into tests/inference/data/.

  identity.onnx            float (1,4,256,2048) -> same, output = input
  fails_on_large_first.onnx  float (1,4,256,2048) -> same, output = input while input[0] is in (-1, 1);
                           otherwise a Gather index runs out of bounds and the runtime rejects the run
  wrong_input_shape.onnx   float (1,4,128,2048) -> same (half the frames)
  wrong_output_shape.onnx  float (1,4,256,2048) -> (1,4,256,1024) (first half of the bins)
  symbolic_dims.onnx       float (1,4,"frames",2048) -> same: a free time axis, any segment length
  symbolic_bins.onnx       float (1,4,256,"bins") -> same: a free axis where the engine needs a fixed one
  garbage.bin              4096 pseudo-random bytes that no runtime parses as a model

The outputs are committed; rerun this after changing it. Needs Debian's python3-onnx:
  /usr/bin/python3 scripts/make_test_models.py
"""
import os
import random

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SHAPE = [1, 4, 256, 2048]
OUT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "inference", "data")


def save(name, nodes, input_shape, output_shape, initializers=()):
    graph = helper.make_graph(
        nodes, name.split(".")[0],
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, input_shape)],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, output_shape)],
        list(initializers))
    model = helper.make_model(graph, producer_name="marlune-test-fixtures",
                              opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model, full_check=True)
    path = os.path.join(OUT_DIR, name)
    onnx.save(model, path)
    print(f"wrote {os.path.normpath(path)} ({os.path.getsize(path)} bytes)")


def int64s(name, values):
    return numpy_helper.from_array(np.array(values, dtype=np.int64), name)


def main():
    os.makedirs(OUT_DIR, exist_ok=True)
    identity = [helper.make_node("Identity", ["input"], ["output"])]
    save("identity.onnx", identity, SHAPE, SHAPE)

    save("fails_on_large_first.onnx", [
        helper.make_node("Reshape", ["input", "flat_shape"], ["flat"]),
        helper.make_node("Slice", ["flat", "zero", "one"], ["first"]),
        helper.make_node("Cast", ["first"], ["index"], to=TensorProto.INT64),
        helper.make_node("Gather", ["unit", "index"], ["gain"]),
        helper.make_node("Mul", ["input", "gain"], ["output"]),
    ], SHAPE, SHAPE, [int64s("flat_shape", [-1]), int64s("zero", [0]), int64s("one", [1]),
                      numpy_helper.from_array(np.array([1.0], dtype=np.float32), "unit")])

    save("wrong_input_shape.onnx", identity, [1, 4, 128, 2048], [1, 4, 128, 2048])
    save("wrong_output_shape.onnx", [
        helper.make_node("Slice", ["input", "start", "end", "axis"], ["output"]),
    ], SHAPE, [1, 4, 256, 1024], [int64s("start", [0]), int64s("end", [1024]), int64s("axis", [3])])
    save("symbolic_dims.onnx", identity, [1, 4, "frames", 2048], [1, 4, "frames", 2048])
    save("symbolic_bins.onnx", identity, [1, 4, 256, "bins"], [1, 4, 256, "bins"])

    garbage = random.Random(1234).randbytes(4096)
    with open(os.path.join(OUT_DIR, "garbage.bin"), "wb") as out:
        out.write(garbage)
    print("wrote garbage.bin (4096 bytes)")


if __name__ == "__main__":
    main()
