"""ISNet to static int8 in ONNX's QDQ form, in three steps:

  prune IN OUT            keep only the graph output "output" and what it needs
  calibration IN OUT      IN with every tensor that gets a range as an output
  qdq IN RANGES OUT       the int8 model from IN and the committed ranges

IN of the last two is the pruned model after ONNX Runtime's basic graph
optimisation (tools/isnet_calibrate optimize). The choices, each measured:
weights int8, symmetric, per output channel, limited to 7 bits so the AVX2
u8 x s8 kernels cannot saturate their 16-bit pair sums; activations uint8,
asymmetric, from the 0.01th and 99.99th percentiles of a calibration run
(min/max ranges ruin the model); a ReLU becomes the clamp of its
quantiser; MaxPool and Resize keep their input's parameters and a Concat's
inputs share the union of their ranges, so the runtime moves no data
between scales; biases int32; the one-channel head (logits, Resize,
Sigmoid) stays float."""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

WEIGHT_LEVEL = 63  # 7 bits


def load(path):
    return onnx.load(path)


def consumers_of(graph):
    table = {}
    for node in graph.node:
        for name in node.input:
            table.setdefault(name, []).append(node)
    return table


def prune(model):
    graph = model.graph
    producer = {out: node for node in graph.node for out in node.output}
    needed, stack, kept = set(), ["output"], set()
    while stack:
        name = stack.pop()
        if name in needed:
            continue
        needed.add(name)
        node = producer.get(name)
        if node is not None and id(node) not in kept:
            kept.add(id(node))
            stack.extend(i for i in node.input if i)
    nodes = [n for n in graph.node if id(n) in kept]
    outputs = [o for o in graph.output if o.name == "output"]
    initializers = [t for t in graph.initializer if t.name in needed]
    infos = [v for v in graph.value_info if v.name in needed]
    for field, items in ((graph.node, nodes), (graph.output, outputs), (graph.initializer, initializers),
                         (graph.value_info, infos)):
        del field[:]
        field.extend(items)
    return model


def ranged_tensors(graph):
    """Tensors whose values the calibration measures: the input, every
    ReLU and Add output, and a Conv output that feeds another Conv."""
    consumers = consumers_of(graph)
    names = [graph.input[0].name]
    for node in graph.node:
        out = node.output[0]
        if node.op_type in ("Relu", "Add"):
            names.append(out)
        elif node.op_type == "Conv" and all(c.op_type == "Conv" for c in consumers.get(out, [])):
            names.append(out)
    return names


def calibration(model):
    graph = model.graph
    for name in ranged_tensors(graph):
        if name != graph.input[0].name:
            graph.output.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, None))
    return model


def read_ranges(path):
    ranges = {}
    with open(path) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                name, lo, hi = line.split()
                ranges[name] = (float(lo), float(hi))
    return ranges


class Groups:
    """Tensors that must share one scale and zero point."""

    def __init__(self):
        self.parent = {}

    def find(self, name):
        self.parent.setdefault(name, name)
        while self.parent[name] != name:
            self.parent[name] = self.parent[self.parent[name]]
            name = self.parent[name]
        return name

    def join(self, a, b):
        self.parent[self.find(a)] = self.find(b)


def uint8_params(lo, hi):
    lo, hi = min(lo, 0.0), max(hi, 0.0)
    scale = (hi - lo) / 255.0 if hi > lo else 1.0
    zero = int(np.clip(round(-lo / scale), 0, 255))
    return np.float32(scale), np.uint8(zero)


def qdq(model, ranges):
    graph = model.graph
    consumers = consumers_of(graph)
    producer = {out: node for node in graph.node for out in node.output}
    initializers = {t.name: t for t in graph.initializer}

    # The head stays float: the Conv whose output goes on to Resize and
    # Sigmoid, and everything after it.
    head = producer["output"]
    float_tail = set()
    while head.op_type != "Conv":
        float_tail.add(id(head))
        head = producer[head.input[0]]
    head_conv = head

    # ReLUs fold into their Conv's quantiser: the Conv then writes the ReLU's
    # tensor, clamped at the zero point.
    relu_of_conv = {}
    for node in graph.node:
        if node.op_type == "Relu" and producer[node.input[0]].op_type == "Conv" and \
                len(consumers[node.input[0]]) == 1:
            relu_of_conv[id(producer[node.input[0]])] = node

    quantized = set(ranges)
    groups = Groups()
    for node in graph.node:
        if id(node) in float_tail or node is head_conv:
            continue
        if node.op_type in ("MaxPool", "Resize"):
            groups.join(node.output[0], node.input[0])
            quantized.add(node.output[0])
        elif node.op_type == "Concat":
            for name in node.input:
                groups.join(name, node.output[0])
            quantized.add(node.output[0])
    group_range = {}
    for name, (lo, hi) in ranges.items():
        root = groups.find(name)
        old = group_range.get(root, (lo, hi))
        group_range[root] = (min(old[0], lo), max(old[1], hi))
    params = {name: uint8_params(*group_range[groups.find(name)]) for name in quantized}
    for conv_id, relu in relu_of_conv.items():
        if params[relu.output[0]][1] != 0:
            sys.exit(f"{relu.output[0]} shares parameters with negative values: its ReLU cannot be folded")

    new_nodes, new_inits = [], []

    def constant(name, array):
        new_inits.append(numpy_helper.from_array(array, name))
        return name

    def quantize_after(name, source):
        """Q/DQ from `source` (the float value) to `name` (what consumers read)."""
        scale, zero = params[name]
        s = constant(name + "_scale", np.array(scale, dtype=np.float32))
        z = constant(name + "_zero", np.array(zero, dtype=np.uint8))
        new_nodes.append(helper.make_node("QuantizeLinear", [source, s, z], [name + "_q"], name=name + "_Q"))
        new_nodes.append(helper.make_node("DequantizeLinear", [name + "_q", s, z], [name], name=name + "_DQ"))

    def dequantized(name, values, scale):
        """A per-channel (axis 0) dequantised copy of an initialiser."""
        constant(name + "_q", values)
        constant(name + "_scale", scale)
        constant(name + "_zero", np.zeros(scale.shape, dtype=values.dtype))
        new_nodes.append(helper.make_node("DequantizeLinear", [name + "_q", name + "_scale", name + "_zero"],
                                          [name + "_dq"], name=name + "_DQ", axis=0))
        return name + "_dq"

    graph_input = graph.input[0].name
    # The graph input: its consumers read a dequantised copy.
    input_alias = graph_input + "_dq"
    params[input_alias] = params[graph_input]
    quantize_after(input_alias, graph_input)

    def read(name):
        return input_alias if name == graph_input else name

    for node in graph.node:
        if node.op_type == "Relu" and any(r is node for r in relu_of_conv.values()):
            continue
        inputs = [read(i) for i in node.input]
        if node.op_type == "Conv":
            x_scale = params[node.input[0]][0]
            weight = numpy_helper.to_array(initializers[node.input[1]]).astype(np.float32)
            peak = np.abs(weight.reshape(weight.shape[0], -1)).max(axis=1)
            w_scale = np.where(peak > 0, peak / WEIGHT_LEVEL, 1.0).astype(np.float32)
            w_q = np.clip(np.round(weight / w_scale.reshape(-1, 1, 1, 1)), -WEIGHT_LEVEL, WEIGHT_LEVEL).astype(np.int8)
            inputs[1] = dequantized(node.input[1], w_q, w_scale)
            if len(node.input) > 2 and node.input[2]:
                bias = numpy_helper.to_array(initializers[node.input[2]]).astype(np.float64)
                b_scale = (np.float64(x_scale) * w_scale.astype(np.float64)).astype(np.float32)
                b_q = np.round(bias / b_scale.astype(np.float64)).astype(np.int32)
                inputs[2] = dequantized(node.input[2], b_q, b_scale)
            relu = relu_of_conv.get(id(node))
            target = relu.output[0] if relu is not None else node.output[0]
            if node is head_conv or target not in params:
                new_nodes.append(helper.make_node("Conv", inputs, list(node.output), name=node.name,
                                                  **{a.name: helper.get_attribute_value(a) for a in node.attribute}))
                continue
            raw = target + "_float"
            new_nodes.append(helper.make_node("Conv", inputs, [raw], name=node.name,
                                              **{a.name: helper.get_attribute_value(a) for a in node.attribute}))
            quantize_after(target, raw)
            continue
        out = node.output[0]
        if id(node) in float_tail or out not in params:
            node_copy = onnx.NodeProto()
            node_copy.CopyFrom(node)
            del node_copy.input[:]
            node_copy.input.extend(inputs)
            new_nodes.append(node_copy)
            continue
        raw = out + "_float"
        node_copy = onnx.NodeProto()
        node_copy.CopyFrom(node)
        del node_copy.input[:]
        node_copy.input.extend(inputs)
        del node_copy.output[:]
        node_copy.output.append(raw)
        new_nodes.append(node_copy)
        quantize_after(out, raw)

    conv_weights = {n.input[1] for n in graph.node if n.op_type == "Conv"}
    conv_biases = {n.input[2] for n in graph.node if n.op_type == "Conv" and len(n.input) > 2}
    kept = [t for t in graph.initializer if t.name not in conv_weights | conv_biases]
    del graph.initializer[:]
    graph.initializer.extend(kept + new_inits)
    del graph.node[:]
    graph.node.extend(new_nodes)
    del graph.value_info[:]
    return model


def main(argv):
    command = argv[1]
    if command == "prune":
        onnx.save(prune(load(argv[2])), argv[3])
    elif command == "calibration":
        onnx.save(calibration(load(argv[2])), argv[3])
    elif command == "qdq":
        model = qdq(load(argv[2]), read_ranges(argv[3]))
        onnx.checker.check_model(model)
        onnx.save(model, argv[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
