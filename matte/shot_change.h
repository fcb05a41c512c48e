#pragma once

// Where a new shot starts, frame after frame: one minus the correlation of
// 16 x 16 gray thumbnails of consecutive frames above `newShotLevel`. Being
// a correlation, it holds in any light: on the clips of opencv-doc and
// python3-imageio, and on copies at 0.35 and 1.5 times their brightness,
// every cut measures 0.745 or more (a dark one included) and every pair of
// frames within a shot 0.354 or less (a hand-held close-up; films and
// street scenes stay under 0.025; damaged frames 0.43-0.59, and a key
// there does no harm). The mean difference used before missed three of
// four cuts of a darkened film (bench/cut_scores.sh).

#include <optional>

#include "platform/motion/motion.h"

constexpr double newShotLevel = 0.5;

// Whether the frame of thumbnail `now` starts a new shot after the frame of
// `before`.
bool startsNewShot(const Thumbnail& before, const Thumbnail& now);

class ShotTracker {
public:
    // Whether the frame of this thumbnail (thumbnailOf) starts a new shot
    // after the frame seen before it; the first frame does not.
    bool startsNewShot(Thumbnail thumbnail);

private:
    std::optional<Thumbnail> previous_;
};
