#pragma once

// --motion-smooth: the blend with the past follows the subject. Before a
// frame's shaped mask blends with the previous matte, that matte is moved
// along the optical flow to where the subject is now, and it counts only
// as far as the motion is trusted (platform/motion/motion.h: not at occlusions,
// not where the motion leads out of the picture, never across a cut).
// A plain blend keeps a one-frame error (a false subject, a hole) alive
// for frames after it, so the filter also looks one frame ahead: a
// frame's mask takes in the next frame's mask (moved here) at half the
// past's weight, then, where both neighbours are trusted, gives way to the
// median of the previous matte, itself and the next mask. Each matte is
// therefore made once the next frame's mask is known, one frame late; the
// order of mattes and progress lines is that of the frames.
//
// At the first frame and the first of each shot nothing is blended; on a
// frame without a subject the previous matte is repeated (black at the
// start of a shot), as without the flag, and the frame after it blends
// with that matte; frames whose size or motion the flow cannot take (or
// whose motion cannot be measured) blend with nothing. A smooth of 0
// (or below, or NaN) turns all of it off: the shaped masks alone.
//
// In fast mode above a 1080p frame's pixels, all of it works at the size
// the masks are carried at (fast_mode.h), and each matte is grown to the
// frame's size as it is quantised: the masks hold no more detail than that,
// and at 4K the moves at full size held up the frame loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "fast_mode.h"
#include "platform/motion/motion.h"
#include "run_state.h"

// One frame's float matte from its shaped mask `now`, the previous matte
// moved here (none: nothing to blend with) and the next frame's shaped
// mask moved here (none: no look-ahead). The next mask blends in by half
// the smooth times its trust; where both neighbours are trusted, `now`
// then moves to the median of the three by the lesser trust; last, the
// past blends in by smooth × (2 − smooth) times its trust (0.58 for the
// default 0.35).
FrameVector<float> smoothAlongMotion(FrameVector<float> now, const MovedMatte* past, const MovedMatte* next,
                                     float smooth);

// The size the mattes are made at: the frame's, or the carries' in fast
// mode above 1080p. The run's frame size must be known.
PlaneSize smoothingSize(const RunState& state);

using MatteSink = std::function<void(std::shared_ptr<const ByteMatte> matte, int64_t index)>;

class MotionSmoother {
public:
    MotionSmoother(RunState& state, MatteSink sink);
    MotionSmoother(const MotionSmoother&) = delete;
    MotionSmoother& operator=(const MotionSmoother&) = delete;

    // Takes the next frame's raw mask, with its motion from the frame
    // before (none where it cannot be had), and hands on the matte of the
    // frame before it.
    void add(FrameMask frame);
    // No frame follows: hands on the last matte. Its owner calls it on the
    // error path too (past_states.h), as the end of the input would.
    void finish();

private:
    struct Frame {
        int64_t index = 0;
        bool newShot = false;
        std::optional<FrameVector<float>> shaped;  // none: no subject
        std::optional<TrustedMotion> motion;       // from the frame before
    };
    void handOn(Frame& frame, const Frame* next);

    RunState& state_;
    MatteSink sink_;
    std::optional<Frame> waiting_;
};
