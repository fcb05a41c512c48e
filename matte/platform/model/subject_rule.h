#pragma once

// Whether a segmentation model's output shows a subject at all: kept apart
// from the model's runtime, as it reads only the output plane.

#include <cstdint>
#include <span>

// An output of width x height values from 0 to 1 shows a subject: a
// connected blob of at least 200 pixels at 0.9 or more that is not a line
// (30 pixels thick or less and its area over 8 times its thickness
// squared), in pixels of an output of 1024 x 1024 (the rule was measured
// on one); other sizes scale them by their area. Throws
// std::invalid_argument where the sizes do not match. Its cost is bounded
// whatever the values (about two distance transforms of the output).
bool outputShowsSubject(std::span<const float> output, int64_t width, int64_t height);
