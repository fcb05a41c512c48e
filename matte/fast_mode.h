#pragma once

// The frames' raw masks in fast mode: the model on keyframes
// (keyframe_plan.h), the previous frame's mask carried along the optical
// flow on the others.

#include <optional>
#include <string>

#include "keyframe_plan.h"
#include "platform/motion.h"
#include "run_driver.h"

class FastMode {
public:
    explicit FastMode(int interval) { plan_.interval = interval; }

    // Frame `index`'s raw mask; none when a keyframe has no subject.
    // `newShot`: the frame starts a new shot (shot_change.h).
    std::optional<ForegroundMask> maskFor(RunState& state, RgbImage image, const std::string& fileName, int64_t index,
                                          bool newShot);

private:
    KeyframePlan plan_;
    std::optional<RgbImage> previousImage_;
    std::optional<ForegroundMask> previousMask_;
};
