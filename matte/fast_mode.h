#pragma once

// Each frame's raw mask, handed on in frame order. With a keyframe
// interval of 1, the model's on every frame. Above that (fast mode), a
// planner picks the keyframes (keyframe_plan.h) and only they run the
// model; a carrier gives each frame between two keyframes of one shot the
// blend of the earlier key's mask carried forward along the optical flow
// and the later key's carried back, weighted by how near each key is.
// Frames wait for the next keyframe; so at most interval - 1 of them are
// held, as masks and motion fields, never as decoded images.

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "keyframe_plan.h"
#include "platform/motion.h"
#include "run_state.h"

struct FrameMask {
    int64_t index = 0;
    bool newShot = false;  // the frame starts a new shot (shot_change.h)
    bool keyed = false;    // the model ran on it
    std::optional<ForegroundMask> mask;  // none: no subject
};
using MaskSink = std::function<void(FrameMask)>;

class FastMode {
public:
    explicit FastMode(int interval, double driftLevel = keyDriftLevel);

    // Takes frame `index`, the one after the frame taken before, with the
    // motion from that frame (motionBetween; none where the flow cannot
    // take either frame), and hands every frame whose mask is settled to
    // `sink`, in frame order.
    void add(RunState& state, const RgbImage& image, const std::string& fileName, int64_t index, bool newShot,
             std::optional<FrameMotion> motion, const MaskSink& sink);
    // No frame follows (the input ended, or the next frame cannot be read):
    // the frames held keep their forward carry alone.
    void finish(const MaskSink& sink);

private:
    struct Held {
        FrameMask frame;
        std::optional<FrameMotion> motion;  // from the frame before; dropped once settled
    };

    // Blends the backward carry from keyframe `key` into the frames held
    // since keyframe `previousKey`.
    void settleHeld(const std::optional<ForegroundMask>& keyMask, const std::optional<FrameMotion>& toKey,
                    int64_t previousKey, int64_t key);

    KeyframePlan plan_;
    std::optional<ForegroundMask> keyMask_;  // the latest keyframe's
    std::deque<Held> held_;
};
