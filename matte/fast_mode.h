#pragma once

// Each frame's raw mask, handed on in frame order. With a keyframe
// interval of 1, the model's on every frame. Above that (fast mode), a
// planner picks the keyframes (keyframe_plan.h) and only they run the
// model; a carrier gives each frame between two keyframes of one shot the
// blend of the earlier key's mask carried forward along the optical flow
// and the later key's carried back, weighted by how near each key is.
// Frames wait for the next keyframe; so at most interval - 1 of them (and
// never more than maxKeyframeInterval - 1) are held, as masks and motion
// fields, never as decoded images.

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "error_exit.h"
#include "frame_pipeline.h"
#include "keyframe_plan.h"
#include "mask_acquisition.h"
#include "platform/motion/motion.h"
#include "run_state.h"

struct FrameMask {
    int64_t index = 0;
    bool newShot = false;  // the frame starts a new shot (shot_change.h)
    bool keyed = false;    // the model ran on it
    std::optional<ForegroundMask> mask;  // none: no subject
    // From the frame before, for --motion-smooth (none where the flow cannot
    // take either frame, or nothing asks for it).
    std::optional<TrustedMotion> motion;
};
using MaskSink = std::function<void(FrameMask)>;

// Hands every frame whose mask is settled to `sink`, in frame order. While
// one lives, an error that ends the run while a frame is segmented or
// carried (a keyframe whose model fails, a lack of memory) first hands on
// the frames held, with their forward carry alone, as the end of the input
// would: every frame before the failing one gets its matte.
class FastMode {
public:
    // `keepMotion`: the sink takes each frame's motion (--motion-smooth),
    // and the frames carried smaller their masks as carried; otherwise the
    // motion is let go once the carries are done with it.
    FastMode(int interval, MaskSink sink, bool keepMotion = false, double driftLevel = keyDriftLevel);
    FastMode(const FastMode&) = delete;
    FastMode& operator=(const FastMode&) = delete;

    // Takes the frame after the one taken before, keys it or carries a
    // mask to it, and asks `pipeline` for the masks of the frames it keys.
    void add(FramePipeline& pipeline, DecodedFrame frame);
    // The latest keyframe, -1 before the first (every frame with an
    // interval of 1).
    int64_t lastKeyframe() const { return plan_.lastKeyframe; }
    // No frame follows (the input ended, or the next frame cannot be read):
    // the frames held keep their forward carry alone.
    void finish();

private:
    // A frame waiting for the next keyframe, with its motion from the frame
    // before (in frame.motion, and the carries' own in carryMotion where
    // that is --motion-smooth's).
    struct Held {
        FrameMask frame;
        std::optional<FrameMotion> carryMotion;
        const FrameMotion* carries() const { return carryMotion ? &*carryMotion : &frame.motion->motion; }
    };

    // Blends the backward carry from keyframe `key` (its mask as the
    // carries take it) into the frames held since keyframe `previousKey`.
    void settleHeld(const ForegroundMask* keyMask, const FrameMotion* toKey, int64_t previousKey,
                    int64_t key);

    // Hands on the frames held, each mask at the frame's size, or with
    // keepMotion at the carries' (motion_smoothing.h).
    void handOnHeld();

    // The mask of the frame when it is a keyframe (with the frames held
    // before it settled); otherwise it joins the frames held.
    std::optional<ForegroundMask> settle(FramePipeline& pipeline, DecodedFrame& frame);

    MaskSink sink_;
    bool keepMotion_;
    KeyframePlan plan_;
    bool lastKeyStrayedSoon_ = false;  // its carry strayed within two frames of the key before
    std::optional<ForegroundMask> keyMask_;  // the latest keyframe's, at the carries' size
    int64_t frameWidth_ = 0;                 // and its own size
    int64_t frameHeight_ = 0;
    std::optional<ForegroundMask> shrunkKey_;  // the keyframe's mask being settled, where carried smaller
    std::deque<Held> held_;
    // What the sink is given is never given again: an error while it runs
    // hands on nothing more.
    bool sinking_ = false;
    FinishBeforeErrorExit heldFirst_{[this] {
        if (!sinking_)
            finish();
    }};
};
