#include "fast_mode.h"

#include "mask_acquisition.h"

std::optional<ForegroundMask> FastMode::maskFor(RunState& state, RgbImage image, const std::string& fileName,
                                                int64_t index, bool newShot)
{
    std::optional<ForegroundMask> mask;
    // A keyframe without a subject makes the next frame a keyframe, so a
    // carried mask always comes from a mask.
    if (!isKeyframe(plan_, index, newShot) && previousMask_)
        mask = carryMask(*previousMask_, *previousImage_, image);
    // Where the flow cannot be had, the frame is a keyframe.
    if (!mask) {
        mask = maskForImage(state, image, fileName);
        keyframeDone(plan_, index, mask.has_value());
    }
    previousImage_ = std::move(image);
    previousMask_ = mask;
    return mask;
}
