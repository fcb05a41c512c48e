#pragma once

// What moves between two frames, for kavmask's fast mode: a cheap measure
// of how different two frames are (a shot change), and a mask carried from
// one frame to the next along the dense optical flow between them.

#include <cstdint>
#include <optional>
#include <vector>

#include "image_io.h"
#include "segmenter.h"

// A frame brought to 64 x 64 gray by area averaging.
struct Thumbnail {
    std::vector<uint8_t> gray;
};
Thumbnail thumbnailOf(const RgbImage& image);

// Mean absolute difference of two thumbnails, 0 to 255.
double thumbnailDifference(const Thumbnail& a, const Thumbnail& b);

// `previousMask` (of `previousFrame`, at any size) moved to where `frame`
// shows the same things: backward DIS optical flow (preset FAST) from
// `frame` to `previousFrame` on gray copies at most 512 pixels wide, the
// mask sampled along it bilinearly. Same size as `previousMask`. None when
// the flow cannot be computed for these sizes (too small, thin or large)
// or OpenCV fails for any reason but a lack of memory (std::bad_alloc).
std::optional<ForegroundMask> carryMask(const ForegroundMask& previousMask, const RgbImage& previousFrame,
                                        const RgbImage& frame);
