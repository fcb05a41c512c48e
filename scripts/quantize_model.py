"""kavmask's int8 form of a float segmentation model, made with ONNX
Runtime's own quantizer (onnxruntime.quantization.quantize_static, QDQ).

  quantize_model.py quantize --env DIR --requirements FILE --model FLOAT
                    --out INT8 (--calibration JSON | --inputs DIR) [--progress]
  quantize_model.py calibrate --env DIR --requirements FILE --model FLOAT
                    --inputs DIR --out JSON [--progress]

It runs under Debian's python3 (/usr/bin/python3): it first makes DIR, a
venv of the pinned, hash-checked wheels of FILE, where it is not there,
then runs itself in it. Every step is deterministic: the same float model
and calibration give the same int8 bytes.

The graph keeps its first output alone (the mask; a model's side outputs
cost time and memory) and goes through the quantizer's own preprocessing.
Weights are int8 per output channel, activations uint8, from ranges that
two of ONNX Runtime's calibrators find in one pass over the calibration
images, Entropy and percentile, joined (joined_ranges below). kavmask
brings the images to the model's input as it brings a frame and writes
them to DIR as raw float32 planes (NNN.raw). A calibration is kept as the
quantizer's own calibration cache, in JSON, without the histograms, so
that a model's int8 form is made from it in seconds.

Two of the quantizer's options, each measured on ISNet (docs/model.md):
- the one-channel head (the convolution that makes the mask and what
  follows it up to the output) stays float: its int8 convolution of one
  output channel took twice the time and 130 MB more memory;
- the inputs and the output of each Concat share one range, the union of
  theirs (TensorQuantOverrides), and so do the inputs of the operators
  that give their output their input's parameters (Resize, MaxPool) where
  those feed a Concat, so that the runtime copies the bytes rather than
  requantising them: 12 ms a frame at 1024 x 1024.
"""
import argparse
import hashlib
import json
import math
import os
import subprocess
import sys
import tempfile


def environment(env, requirements, progress):
    """DIR holds the venv of these requirements, made if it does not."""
    with open(requirements, "rb") as f:
        want = hashlib.sha256(f.read()).hexdigest()
    stamp = os.path.join(env, ".requirements")
    try:
        with open(stamp) as f:
            if f.read().strip() == want:
                return
    except OSError:
        pass
    if progress:
        print("kavmask: making the quantizer's Python environment " + env, file=sys.stderr, flush=True)
    parent = os.path.dirname(os.path.abspath(env))
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix=".python-", dir=parent)
    try:
        subprocess.run([sys.executable, "-m", "venv", work], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([os.path.join(work, "bin", "python"), "-m", "pip", "install", "--quiet",
                        "--disable-pip-version-check", "--no-input", "--require-hashes", "--only-binary=:all:",
                        "--no-deps", "-r", requirements], check=True, stdout=sys.stderr)
        with open(os.path.join(work, ".requirements"), "w") as f:
            f.write(want + "\n")
        if os.path.isdir(env):
            subprocess.run(["rm", "-rf", env], check=True)
        os.rename(work, env)
    except (OSError, subprocess.CalledProcessError) as error:
        subprocess.run(["rm", "-rf", work])
        sys.exit(f"no Python environment for the quantizer in {env}: {error}")


def in_environment(env):
    return os.path.realpath(sys.prefix) == os.path.realpath(env)


# The recipe's weights: int8 per output channel, the full 8 bits. The
# calibrators take one image at a time: the activations of one image at
# once are what memory holds.
RECIPE = {"per_channel": True, "reduce_range": False}


def first_output_only(model):
    """The graph keeps its first output and what computes it."""
    graph = model.graph
    producer = {out: node for node in graph.node for out in node.output}
    needed, stack, kept = set(), [graph.output[0].name], set()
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
    outputs = [graph.output[0]]
    initializers = [t for t in graph.initializer if t.name in needed]
    infos = [v for v in graph.value_info if v.name in needed]
    for field, items in ((graph.node, nodes), (graph.output, outputs), (graph.initializer, initializers),
                         (graph.value_info, infos)):
        del field[:]
        field.extend(items)
    return model


def prepared(model_path, work):
    """The float model pruned to its mask and preprocessed for quantizing."""
    import onnx
    from onnxruntime.quantization.shape_inference import quant_pre_process
    pruned = os.path.join(work, "pruned.onnx")
    onnx.save(first_output_only(onnx.load(model_path)), pruned)
    ready = os.path.join(work, "prepared.onnx")
    quant_pre_process(pruned, ready, skip_symbolic_shape=True)
    return ready


class Inputs:
    """The calibration inputs kavmask wrote, one image at a time: NNN.raw,
    each the 3 planes of height x width floats that shape.txt gives."""

    def __init__(self, folder, model_path, progress):
        import numpy as np
        import onnx
        self.np = np
        self.name = onnx.load(model_path, load_external_data=False).graph.input[0].name
        with open(os.path.join(folder, "shape.txt")) as f:
            self.height, self.width = (int(v) for v in f.read().split())
        self.files = sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".raw"))
        self.progress = progress
        self.set_range(0, len(self.files))

    def __len__(self):
        return len(self.files)

    def set_range(self, start_index, end_index):
        self.queue = list(self.files[start_index:end_index])

    def get_next(self):
        if not self.queue:
            return None
        path = self.queue.pop(0)
        if self.progress:
            print(f"kavmask: calibrating on image {self.files.index(path) + 1} of {len(self.files)}",
                  file=sys.stderr, flush=True)
        values = self.np.fromfile(path, dtype=self.np.float32)
        return {self.name: values.reshape(1, 3, self.height, self.width)}


# Operators whose output lies within the values of their input: their
# ranges stay the Entropy calibrator's.
MOVES_VALUES = {"Concat", "MaxPool", "Resize", "Upsample", "Reshape", "Transpose", "Squeeze", "Unsqueeze", "Flatten",
                "Slice", "Split"}

# Each bound leans this far from the Entropy calibrator's towards the
# percentile's, where the percentile's range is the narrower one.
PERCENTILE_WEIGHT = 0.6


def leaned(entropy, percentile):
    """One bound, Entropy's and the percentile's, weighed geometrically."""
    if entropy == 0 or percentile == 0:
        return entropy if abs(entropy) > abs(percentile) else percentile
    return math.copysign(abs(entropy) ** (1 - PERCENTILE_WEIGHT) * abs(percentile) ** PERCENTILE_WEIGHT, entropy)


def joined_ranges(graph, entropy, percentile):
    """Each tensor's range from the two calibrators' (name -> (low, high)).
    Entropy's ranges suit street scenes and percentile's dark film frames;
    each range takes the union of the two where the percentile's is the
    wider, else bounds between them. Tensors that only move values keep
    Entropy's, which the Concats that join them then share."""
    producer = {out: node.op_type for node in graph.node for out in node.output}
    ranges = {}
    for name, (el, eh) in entropy.items():
        pl, ph = percentile[name]
        if producer.get(name) in MOVES_VALUES:
            ranges[name] = (el, eh)
        elif ph - pl >= eh - el:
            ranges[name] = (min(el, pl), max(eh, ph))
        else:
            ranges[name] = (leaned(el, pl), leaned(eh, ph))
    return ranges


class BothCollectors:
    """Feeds one pass over the calibration images to ONNX Runtime's
    Entropy calibrator (its defaults) and to its percentile calibrator (its
    2048 bins), cutting 0.01% of the values on each side."""

    def __init__(self):
        from onnxruntime.quantization.calibrate import HistogramCollector
        self.entropy = HistogramCollector("entropy", symmetric=False, num_bins=128, num_quantized_bins=128,
                                          percentile=None, scenario="same")
        self.percentile = HistogramCollector("percentile", symmetric=False, num_bins=2048, num_quantized_bins=None,
                                             percentile=99.98, scenario="same")

    def collect(self, name_to_arr):
        self.entropy.collect(name_to_arr)
        self.percentile.collect(name_to_arr)


def thresholds(collector):
    """A collector's ranges, name -> (low, high)."""
    return {name: (float(r[0]), float(r[1])) for name, r in collector.compute_collection_result().items()}


def calibrate(model_path, folder, out, progress):
    """The calibration of the prepared model over the inputs, kept as ONNX
    Runtime's quantizer keeps it (its calibration cache), histograms left
    out."""
    import numpy as np
    import onnx
    from onnxruntime.quantization import CalibrationMethod
    from onnxruntime.quantization.calibrate import TensorData, TensorsData, create_calibrator, save_tensors_data
    from onnxruntime.quantization.registry import QDQRegistry, QLinearOpsRegistry
    with tempfile.TemporaryDirectory() as work:
        ready = prepared(model_path, work)
        inputs = Inputs(folder, ready, progress)
        ops = sorted(set(QLinearOpsRegistry) | set(QDQRegistry))
        calibrator = create_calibrator(ready, ops, augmented_model_path=os.path.join(work, "augmented.onnx"),
                                       calibrate_method=CalibrationMethod.Entropy)
        # The calibrator makes its own collector only where it has none.
        calibrator.collector = collectors = BothCollectors()
        for start in range(len(inputs)):
            inputs.set_range(start, start + 1)
            calibrator.collect_data(inputs)
        if progress:
            print("kavmask: finding the ranges", file=sys.stderr, flush=True)
        ranges = joined_ranges(onnx.load(ready, load_external_data=False).graph,
                               thresholds(collectors.entropy), thresholds(collectors.percentile))
    kept = TensorsData(CalibrationMethod.Entropy,
                       {name: TensorData(lowest=np.array(low, dtype=np.float32), highest=np.array(high, dtype=np.float32))
                        for name, (low, high) in ranges.items()})
    save_tensors_data(kept, out)


# Operators between the mask's convolution and the output that carry its
# one channel on.
HEAD_OPERATORS = {"Cast", "Identity", "Sigmoid", "Resize", "Upsample", "Reshape", "Squeeze", "Unsqueeze"}


def mask_head(graph):
    """The nodes from the convolution that makes the mask to the output;
    none where the output comes otherwise."""
    producer = {out: node for node in graph.node for out in node.output}
    head, tensor = [], graph.output[0].name
    while tensor in producer:
        node = producer[tensor]
        head.append(node.name)
        if node.op_type in ("Conv", "ConvTranspose"):
            return head
        if node.op_type not in HEAD_OPERATORS:
            return []
        tensor = node.input[0]
    return []


# Operators whose output the quantizer gives their input's parameters.
SAME_PARAMETERS = {"Resize", "MaxPool", "AveragePool", "Reshape", "Transpose", "Squeeze", "Unsqueeze", "Flatten",
                   "Slice"}


def shared_concat_ranges(graph, ranges):
    """Each group of tensors that Concats join (inputs and output, across
    Concats that feed one another, and through operators that keep their
    input's parameters), all given the union of their ranges."""
    import numpy as np
    parent = {}

    def root(name):
        while parent.setdefault(name, name) != name:
            parent[name] = parent[parent[name]]
            name = parent[name]
        return name
    concats = [node for node in graph.node if node.op_type == "Concat"]
    for node in concats:
        for name in node.input:
            parent[root(name)] = root(node.output[0])
    for node in graph.node:
        if node.op_type in SAME_PARAMETERS:
            parent[root(node.input[0])] = root(node.output[0])
    groups = {}
    for name in list(parent):
        groups.setdefault(root(name), []).append(name)
    joined = {root(node.output[0]) for node in concats}
    groups = {key: members for key, members in groups.items() if key in joined}
    overrides = {}
    for members in groups.values():
        known = [ranges[name].range_value for name in members if name in ranges]
        if not known:
            continue
        low = np.float32(min(float(r[0]) for r in known))
        high = np.float32(max(float(r[1]) for r in known))
        for name in members:
            overrides[name] = [{"rmin": low, "rmax": high}]
    return overrides


def quantize(model_path, out, calibration, inputs_folder, progress):
    import onnx
    from onnxruntime.quantization import CalibrationMethod, QuantFormat, QuantType, quantize_static
    from onnxruntime.quantization.calibrate import load_tensors_data
    with tempfile.TemporaryDirectory() as work:
        if calibration is None:
            calibration = os.path.join(work, "calibration.json")
            calibrate(model_path, inputs_folder, calibration, progress)
        ready = prepared(model_path, work)
        graph = onnx.load(ready, load_external_data=False).graph
        if progress:
            print("kavmask: quantizing", file=sys.stderr, flush=True)
        quantize_static(ready, out, None, quant_format=QuantFormat.QDQ, per_channel=RECIPE["per_channel"],
                        reduce_range=RECIPE["reduce_range"], activation_type=QuantType.QUInt8,
                        weight_type=QuantType.QInt8, nodes_to_exclude=mask_head(graph),
                        calibrate_method=CalibrationMethod.Entropy,
                        extra_options={"TensorQuantOverrides":
                                       shared_concat_ranges(graph, load_tensors_data(calibration))},
                        calibration_cache_path=calibration)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("step", choices=["quantize", "calibrate"])
    parser.add_argument("--env", required=True)
    parser.add_argument("--requirements", required=True)
    parser.add_argument("--model", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--calibration")
    parser.add_argument("--inputs")
    parser.add_argument("--progress", action="store_true")
    args = parser.parse_args()
    if (args.step == "quantize") == (args.calibration is None) and args.inputs is None:
        parser.error("quantize takes --calibration or --inputs")
    if args.step == "calibrate" and args.inputs is None:
        parser.error("calibrate takes --inputs")
    if not in_environment(args.env):
        environment(args.env, args.requirements, args.progress)
        python = os.path.join(args.env, "bin", "python")
        os.execv(python, [python, os.path.abspath(__file__)] + sys.argv[1:])
    # ONNX Runtime reports on its use unless told not to, here too.
    os.environ["ORT_DISABLE_TELEMETRY"] = "1"
    import logging
    logging.disable(logging.WARNING)
    if args.step == "calibrate":
        calibrate(args.model, args.inputs, args.out, args.progress)
    else:
        quantize(args.model, args.out, args.calibration, args.inputs, args.progress)


if __name__ == "__main__":
    main()
