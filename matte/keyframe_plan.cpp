/*
 * Decides from a plan the caller keeps which frames run the model; keyframeDone must follow each
 * keyframe to restart interval and drift.
 */
#include "keyframe_plan.h"

#include <algorithm>

bool isKeyframe(const KeyframePlan& plan, int64_t index, bool newShot)
{
    // With interval 8 and the last key at 60, the grid keys frame 64, then the interval keys 72.
    return plan.interval <= 1 || plan.lastKeyframe < 0 ||
           index - plan.lastKeyframe >= std::min(plan.interval, maxKeyframeInterval) || index % keyGrid == 0 || newShot ||
           !plan.lastKeyHadSubject;
}

bool carryHolds(KeyframePlan& plan, double drift)
{
    plan.drift += drift;
    return plan.drift <= plan.driftLevel;
}

void keyframeDone(KeyframePlan& plan, int64_t index, bool hadSubject)
{
    plan.lastKeyframe = index;
    plan.lastKeyHadSubject = hadSubject;
    plan.drift = 0.0;
}
