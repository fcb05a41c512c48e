#pragma once

// Whether a segmentation model's output shows a subject at all: kept apart
// from the model's runtime, as it reads only the output plane.

#include <cstdint>
#include <span>

// The model's input and output side.
constexpr int isnetSide = 1024;

// An output of isnetSide x isnetSide values shows a subject: a connected
// blob of at least 200 pixels at 0.9 or more that is not a line (30 pixels
// thick or less and its area over 8 times its thickness squared). Throws
// std::invalid_argument for an output of another size. Its cost is bounded
// whatever the values (about two distance transforms of the output).
bool isnetOutputShowsSubject(std::span<const float> output);
