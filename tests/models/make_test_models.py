"""Small models for kavmask's tests, each a folder in the model hub's layout
(config.json, preprocessor_config.json, onnx/model.onnx):

  probabilities/  ISNet's input and normalisation ((x / 256) - 0.5) at a
                  fixed 256 x 256, a sigmoid at its end (and 32 KB of
                  weights it does not use, for tests that fetch it)
  logits/         ImageNet's mean and deviation, its size free in the graph
                  (224 x 224 from its processor), logits out
  not_square/     a fixed 320 x 192 input, a mask of half that size out
  text/           a text model (token ids in, hidden states out)
and, laid out the same, models that cannot give a mask: three_channels/
(an output of 3 channels), reshape_fails/ (fails only as it runs),
nan_output/ (NaN everywhere). Beside them, for checking kavmask's preprocessing: image.png
(320 x 200, written here) and, for each mask model, reference.raw, the
NumPy reference of its input from that image (bilinear resize with
half-pixel centres, then the processor's arithmetic in float32).

Each mask model computes from channels 0 and 1 alone, so a test can tell
what it must give: the sum of 4 (x0 - x1) and 2, as logits (a sigmoid after
it for `probabilities` and `not_square`).

  make_test_models.py OUT_DIR
"""
import json
import os
import struct
import sys
import zlib

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def save_model(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx.save(model, path)


def mask_graph(name, input_shape, output_shape, sigmoid, pool, padding=0):
    # 4 * x0 - 4 * x1 + 2, a 1 x 1 convolution over the three channels; the
    # weights of a wider one beside it, which the output does not use,
    # give the file a size.
    weight = numpy_helper.from_array(np.array([4, -4, 0], dtype=np.float32).reshape(1, 3, 1, 1), "weight")
    bias = numpy_helper.from_array(np.array([2], dtype=np.float32), "bias")
    unused = [numpy_helper.from_array(np.linspace(0, 1, padding, dtype=np.float32), "unused")] if padding else []
    nodes = [helper.make_node("Conv", ["input", "weight", "bias"], ["logits"])]
    last = "logits"
    if pool:
        nodes.append(helper.make_node("AveragePool", [last], ["pooled"], kernel_shape=[2, 2], strides=[2, 2]))
        last = "pooled"
    if sigmoid:
        nodes.append(helper.make_node("Sigmoid", [last], ["mask"]))
        last = "mask"
    nodes.append(helper.make_node("Identity", [last], ["output"]))
    return helper.make_graph(nodes, name, [helper.make_tensor_value_info("input", TensorProto.FLOAT, input_shape)],
                             [helper.make_tensor_value_info("output", TensorProto.FLOAT, output_shape)],
                             [weight, bias] + unused)


def write_png(path, rgb):
    """An 8-bit RGB PNG, with zlib alone."""
    height, width, _ = rgb.shape
    raw = b"".join(b"\0" + rgb[y].tobytes() for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def test_image():
    """Smooth shapes and a few sharp edges, the left half red, the right green."""
    height, width = 200, 320
    y, x = np.mgrid[0:height, 0:width]
    red = np.where(x < width // 2, 200, 40) + (x % 37)
    green = np.where(x < width // 2, 30, 220) - (y % 29)
    blue = (x * 3 + y * 5) % 256
    return np.stack([red, green, blue], axis=-1).clip(0, 255).astype(np.uint8)


def bilinear(image, width, height):
    """Bilinear resize with half-pixel centres, edges clamped."""
    src_h, src_w, _ = image.shape

    def axis(size, src):
        pos = (np.arange(size, dtype=np.float64) + 0.5) * src / size - 0.5
        pos = np.clip(pos, 0, src - 1)
        low = np.floor(pos).astype(np.int64)
        high = np.minimum(low + 1, src - 1)
        return low, high, pos - low
    y0, y1, fy = axis(height, src_h)
    x0, x1, fx = axis(width, src_w)
    img = image.astype(np.float64)
    top = img[y0][:, x0] * (1 - fx)[None, :, None] + img[y0][:, x1] * fx[None, :, None]
    bottom = img[y1][:, x0] * (1 - fx)[None, :, None] + img[y1][:, x1] * fx[None, :, None]
    return np.round(top * (1 - fy)[:, None, None] + bottom * fy[:, None, None]).clip(0, 255).astype(np.uint8)


def reference_input(image, config, width, height):
    resized = bilinear(image, width, height) if image.shape[:2] != (height, width) else image
    rescaled = (resized.astype(np.float64) * config["rescale_factor"]).astype(np.float32)
    mean = np.array(config["image_mean"], dtype=np.float32)
    std = np.array(config["image_std"], dtype=np.float32)
    return ((rescaled - mean) / std).astype(np.float32).transpose(2, 0, 1).copy()


ISNET_PROCESSOR = {"do_resize": True, "size": {"width": 256, "height": 256}, "resample": 2, "do_rescale": True,
                   "rescale_factor": 0.00390625, "do_normalize": True, "image_mean": [0.5, 0.5, 0.5],
                   "image_std": [1, 1, 1]}
IMAGENET_PROCESSOR = {"do_resize": True, "size": {"width": 224, "height": 224}, "resample": 2, "do_rescale": True,
                      "rescale_factor": 1 / 255, "do_normalize": True, "image_mean": [0.485, 0.456, 0.406],
                      "image_std": [0.229, 0.224, 0.225]}
NOT_SQUARE_PROCESSOR = dict(ISNET_PROCESSOR, size={"width": 320, "height": 192}, image_mean=0.5, image_std=1)


def model_folder(out, name, graph, processor, width, height, image):
    folder = os.path.join(out, name)
    save_model(graph, os.path.join(folder, "onnx", "model.onnx"))
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"model_type": name}, f)
    with open(os.path.join(folder, "preprocessor_config.json"), "w") as f:
        json.dump(processor, f, indent=2)
    if image is not None:
        reference_input(image, processor, width, height).tofile(os.path.join(folder, "reference.raw"))


def text_graph():
    embedding = numpy_helper.from_array(np.random.default_rng(1).standard_normal((100, 8)).astype(np.float32), "table")
    nodes = [helper.make_node("Gather", ["table", "input_ids"], ["hidden"]),
             helper.make_node("Cast", ["attention_mask"], ["mask_float"], to=TensorProto.FLOAT),
             helper.make_node("Unsqueeze", ["mask_float", "axis"], ["mask3"]),
             helper.make_node("Mul", ["hidden", "mask3"], ["last_hidden_state"])]
    axis = numpy_helper.from_array(np.array([2], dtype=np.int64), "axis")
    return helper.make_graph(
        nodes, "text",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "sequence"]),
         helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "sequence"])],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", 8])],
        [embedding, axis])


def broken(out):
    side = 64
    processor = dict(ISNET_PROCESSOR, size={"width": side, "height": side})
    image_in = [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, side, side])]
    mask_out = [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1, side, side])]
    model_folder(out, "three_channels", helper.make_graph(
        [helper.make_node("Sigmoid", ["input"], ["output"])], "three_channels", image_in,
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 3, side, side])]), processor, 0, 0, None)
    # The target shape comes from the input's own shape, three times the
    # elements the data has: nothing tells until the node runs.
    model_folder(out, "reshape_fails", helper.make_graph([
        helper.make_node("ReduceMean", ["input"], ["gray"], axes=[1], keepdims=1),
        helper.make_node("Shape", ["input"], ["input_shape"]),
        helper.make_node("Reshape", ["gray", "input_shape"], ["spread"]),
        helper.make_node("ReduceMean", ["spread"], ["output"], axes=[1], keepdims=1)], "reshape_fails", image_in,
        mask_out), processor, 0, 0, None)
    nan = numpy_helper.from_array(np.array([np.nan], dtype=np.float32), "nan")
    model_folder(out, "nan_output", helper.make_graph([
        helper.make_node("ReduceMean", ["input"], ["gray"], axes=[1], keepdims=1),
        helper.make_node("Mul", ["gray", "nan"], ["output"])], "nan_output", image_in, mask_out, [nan]),
        processor, 0, 0, None)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    image = test_image()
    write_png(os.path.join(out, "image.png"), image)
    model_folder(out, "probabilities",
                 mask_graph("probabilities", [1, 3, 256, 256], [1, 1, 256, 256], True, False, padding=8192),
                 ISNET_PROCESSOR, 256, 256, image)
    model_folder(out, "logits", mask_graph("logits", [1, 3, "height", "width"], [1, 1, "height", "width"], False, False),
                 IMAGENET_PROCESSOR, 224, 224, image)
    model_folder(out, "not_square", mask_graph("not_square", [1, 3, 192, 320], [1, 1, 96, 160], True, True),
                 NOT_SQUARE_PROCESSOR, 320, 192, image)
    model_folder(out, "text", text_graph(), ISNET_PROCESSOR, 0, 0, None)
    broken(out)


if __name__ == "__main__":
    main()
