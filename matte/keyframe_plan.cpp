/*
 * Chooses the frames the model runs on from the state in KeyframePlan, which keyframeDone restarts
 * after a keyframe.
 */
#include "keyframe_plan.h"

#include <algorithm>
#include <cmath>

bool isKeyframe(const KeyframePlan& plan, int64_t index, bool newShot)
{
    // With interval 4 and a keyframe at 62, frame 64 is keyed by the grid, and the next is then
    // due at 68.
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

std::optional<PlaneSize> carriedSize(int64_t width, int64_t height)
{
    const double pixels = static_cast<double>(width) * static_cast<double>(height);
    if (!(pixels > maxCarriedPixels))
        return std::nullopt;
    // The root spreads the shrink over both sides: 3840 x 2160 has four times the pixels, so each
    // side halves.
    const double scale = std::sqrt(maxCarriedPixels / pixels);
    return PlaneSize{std::max<int64_t>(1, std::llround(static_cast<double>(width) * scale)),
                     std::max<int64_t>(1, std::llround(static_cast<double>(height) * scale))};
}
