#pragma once

// kavmask's fast mode (--keyframe-interval N > 1): the model runs on
// keyframes only, and every other frame takes the previous frame's mask
// carried along the optical flow (platform/motion.h).

#include <cstdint>

struct KeyframePlan {
    int interval = 1;
    int64_t lastKeyframe = -1;     // index of the latest keyframe, -1 before the first
    bool lastKeyHadSubject = true;
};

// Whether frame `index` (0-based) runs the model: the first frame, the
// interval-th frame after the latest keyframe, a frame that starts a new
// shot, and any frame after a keyframe without a subject. With an
// interval of 1 every frame does.
bool isKeyframe(const KeyframePlan& plan, int64_t index, bool sceneCut);

// Records the outcome of a keyframe.
void keyframeDone(KeyframePlan& plan, int64_t index, bool hadSubject);
