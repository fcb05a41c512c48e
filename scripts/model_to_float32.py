"""Widens a float16 ONNX model to float32: initialisers, constants, casts
and declared tensor types. The arithmetic is the same; ONNX Runtime then
needs no float16 copies of the weights."""
import sys

import numpy as np
import onnx
from onnx import TensorProto, numpy_helper

FLOAT16, FLOAT = TensorProto.FLOAT16, TensorProto.FLOAT


def widen_tensor(tensor):
    if tensor.data_type == FLOAT16:
        array = numpy_helper.to_array(tensor).astype(np.float32)
        tensor.CopyFrom(numpy_helper.from_array(array, tensor.name))


def widen_graph(graph):
    for tensor in graph.initializer:
        widen_tensor(tensor)
    for value in list(graph.input) + list(graph.output) + list(graph.value_info):
        if value.type.tensor_type.elem_type == FLOAT16:
            value.type.tensor_type.elem_type = FLOAT
    for node in graph.node:
        for attribute in node.attribute:
            if node.op_type == "Cast" and attribute.name == "to" and attribute.i == FLOAT16:
                attribute.i = FLOAT
            if attribute.type == onnx.AttributeProto.TENSOR:
                widen_tensor(attribute.t)
            if attribute.type == onnx.AttributeProto.GRAPH:
                widen_graph(attribute.g)


model = onnx.load(sys.argv[1])
widen_graph(model.graph)
onnx.save(model, sys.argv[2])
