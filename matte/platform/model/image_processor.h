#pragma once

// A model's preprocessing as the hub's image processors describe it
// (preprocessor_config.json): the frame squashed to a size, each value
// rescaled, then normalised by a mean and a standard deviation.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model_record.h"

struct ImageProcessor {
    // The size it squashes the frame to; 0 where it does not say.
    int64_t width = 0;
    int64_t height = 0;
    ResizeFilter filter = ResizeFilter::bilinear;
    double rescale = 1.0 / 255;
    std::array<float, 3> mean{0, 0, 0};
    std::array<float, 3> std{1, 1, 1};
};

// The processor the JSON text describes, with the hub's defaults for what
// it leaves out. None, with `failure` saying why in a few words, for text
// that is no such description or asks for what kavmask does not do
// (padding, a filter it does not have, a zero deviation).
std::optional<ImageProcessor> parseImageProcessor(std::string_view json, std::string& failure);
