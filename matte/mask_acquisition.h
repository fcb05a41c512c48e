#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "platform/image_io.h"
#include "run_state.h"

// The segmenter's answer for a frame, worked out ahead on a helper: its
// mask (none: no subject), or what it failed with, raised only if the frame
// loop comes to ask (fast mode may not key the frame after all).
struct SegmentedAhead {
    std::optional<ForegroundMask> mask;
    std::exception_ptr failure;
};

// A frame's 8-bit matte at the run's frame size, in two steps. The first
// takes the segmenter's answer for the frame (frame_pipeline.h segments
// frames ahead): its raw mask, none for no subject; a segmenter that
// cannot tell ends the run with its message. The second shapes and blends
// a raw mask into the frame's matte, or falls back to the previous matte
// (all zero at first) without one.
std::optional<ForegroundMask> maskFromAnswer(SegmentedAhead answer);
std::shared_ptr<const ByteMatte> matteFromMask(RunState& state, const std::optional<ForegroundMask>& mask);

// A raw mask shaped at width x height with no blend, for a smoothing of its
// own (motion_smoothing.h).
FrameVector<float> shapedAlone(const RunState& state, const ForegroundMask& mask, int64_t width, int64_t height);

// The first frame of a new shot is shaped as the run's first frame is: no
// blend with the old shot's matte, and black where it has no subject.
void forgetPreviousMattes(RunState& state);
