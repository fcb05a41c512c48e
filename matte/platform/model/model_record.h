#pragma once

// What kavmask knows of a segmentation model: the one place a model's
// file, input size, normalisation and output kind are told.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// How the frame is brought to the model's input size (the image
// processor's "resample": PIL's numbering, done with OpenCV's filters).
enum class ResizeFilter { nearest, bilinear, bicubic, lanczos, box };

// What the model's mask output holds: values from 0 to 1, or logits that
// a sigmoid brings there.
enum class MaskOutput { probabilities, logits };

struct ModelRecord {
    std::string file;   // the .onnx file kavmask runs
    // Input side in pixels; 0 where the graph leaves it free and the
    // image processor does not tell it (the model is then refused).
    int64_t inputWidth = 0;
    int64_t inputHeight = 0;
    ResizeFilter filter = ResizeFilter::bilinear;
    // Each input value is ((pixel * rescale) - mean) / std, per RGB channel:
    // the product rounded to single precision, then the rest in it.
    double rescale = 1.0 / 255;
    std::array<float, 3> mean{0, 0, 0};
    std::array<float, 3> std{1, 1, 1};
    MaskOutput output = MaskOutput::probabilities;
};

// The record of `file` with the preprocessing its image processor's JSON
// file gives and the output kind its graph ends with (onnx_graph.h); its
// input side is the processor's until the model is loaded. None, with
// `failure` the line a run ends with, where either cannot be read.
std::optional<ModelRecord> recordOfModel(const std::string& file, const std::string& processorConfig,
                                         std::string& failure);
