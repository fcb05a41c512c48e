"""Models that load but cannot give kavmask a mask, for its tests.

  make_broken_models.py REAL_MODEL OUT_DIR

writes OUT_DIR/wrong_output.onnx (the right input, an output of 1x1x512x512),
OUT_DIR/reshape_fails.onnx (the right input and output names and shapes,
a Reshape that fails when it runs) and OUT_DIR/nan_scale.onnx (REAL_MODEL
with the scale of its last activation set to NaN)."""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SIDE = 1024


def small_model(name, nodes, initializers, output_side):
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, SIDE, SIDE])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1, output_side, output_side])],
        initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def wrong_output():
    nodes = [
        helper.make_node("ReduceMean", ["input"], ["gray"], axes=[1], keepdims=1),
        helper.make_node("MaxPool", ["gray"], ["output"], kernel_shape=[2, 2], strides=[2, 2]),
    ]
    return small_model("wrong_output", nodes, [], SIDE // 2)


def reshape_fails():
    # The target shape comes from the input's own shape, three times the
    # elements the data has: nothing tells until the node runs.
    nodes = [
        helper.make_node("ReduceMean", ["input"], ["gray"], axes=[1], keepdims=1),
        helper.make_node("Shape", ["input"], ["input_shape"]),
        helper.make_node("Reshape", ["gray", "input_shape"], ["spread"]),
        helper.make_node("ReduceMean", ["spread"], ["output"], axes=[1], keepdims=1),
    ]
    return small_model("reshape_fails", nodes, [], SIDE)


def nan_scale(path):
    # The last activation's scale, before the float head: a NaN there
    # reaches every output pixel.
    model = onnx.load(path)
    initializers = {t.name: t for t in model.graph.initializer}
    for node in reversed(model.graph.node):
        if (node.op_type == "DequantizeLinear" and node.input[0] not in initializers
                and node.input[1] in initializers):
            scale = initializers[node.input[1]]
            value = numpy_helper.to_array(scale).copy()
            value.fill(np.nan)
            scale.CopyFrom(numpy_helper.from_array(value, scale.name))
            return model
    sys.exit("no DequantizeLinear with a stored scale in " + path)


def main():
    real, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    onnx.save(wrong_output(), os.path.join(out, "wrong_output.onnx"))
    onnx.save(reshape_fails(), os.path.join(out, "reshape_fails.onnx"))
    onnx.save(nan_scale(real), os.path.join(out, "nan_scale.onnx"))


if __name__ == "__main__":
    main()
