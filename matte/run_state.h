/*
 * Carries one run's arguments, frame source, model and previous mattes from setup through the
 * frame loop.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "frame_source.h"
#include "platform/memory.h"
#include "platform/model/segmenter.h"

using ByteMatte = FrameVector<uint8_t>;

struct RunState {
    Args args;
    std::unique_ptr<FrameSource> frames;  // --frames or --video
    SegmenterHandle segmenter;  // loaded once, before the first frame
    int64_t frameWidth = 0;
    int64_t frameHeight = 0;
    std::optional<FrameVector<float>> prevFloatMatte;
    std::shared_ptr<const ByteMatte> prevByteMatte;
    int64_t emptyCount = 0;
    // Steady-clock seconds, taken once the model is open, so the summary's time leaves out
    // loading.
    double startTime = 0.0;
};
