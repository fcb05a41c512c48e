#pragma once

#include <memory>
#include <string>

#include "platform/image_io.h"
#include "run_state.h"

// A frame's 8-bit matte at the run's frame size, in two steps. The first
// latches the run's frame size on the first frame and asks the segmenter
// for the frame's raw mask (none: no subject; the frame comes decoded,
// frame_pipeline.h decodes it ahead); a segmenter that cannot tell ends
// the run with its message. The second shapes and blends a raw mask into
// the frame's matte, or falls back to the previous matte (all zero at
// first) without one.
std::optional<ForegroundMask> maskForImage(RunState& state, const RgbImage& image, const std::string& fileName);
// The first step's latch alone, for a frame segmented ahead.
void latchFrameSize(RunState& state, const RgbImage& image);
std::shared_ptr<const ByteMatte> matteFromMask(RunState& state, const std::optional<ForegroundMask>& mask);

// The first frame of a new shot is shaped as the run's first frame is: no
// blend with the old shot's matte, and black where it has no subject.
void forgetPreviousMattes(RunState& state);
