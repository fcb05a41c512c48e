#pragma once

// What moves between two frames: a cheap measure of how different two
// frames are (a shot change), and, for kavmask's fast mode, a mask carried
// from one frame to the next along the dense optical flow between them.

#include <cstdint>
#include <optional>
#include <vector>

#include "image_io.h"
#include "segmenter.h"

// A frame brought to 16 x 16 gray by area averaging, for shotChange.
struct Thumbnail {
    std::vector<uint8_t> gray;
};
Thumbnail thumbnailOf(const RgbImage& image);

// How unlike two frames' thumbnails are, whatever their brightness and
// contrast: one minus the correlation of their pixels, 0 (alike) to 2. A
// flat thumbnail (nothing to correlate) is alike a flat one of about the
// same level and unlike anything else.
double shotChange(const Thumbnail& a, const Thumbnail& b);

// `previousMask` (of `previousFrame`, at any size) moved to where `frame`
// shows the same things: backward DIS optical flow (preset FAST) from
// `frame` to `previousFrame` on gray copies at most 512 pixels wide, the
// mask sampled along it bilinearly. Same size as `previousMask`. None when
// the flow cannot be computed for these sizes (too small, thin or large)
// or OpenCV fails for any reason but a lack of memory (std::bad_alloc).
std::optional<ForegroundMask> carryMask(const ForegroundMask& previousMask, const RgbImage& previousFrame,
                                        const RgbImage& frame);
