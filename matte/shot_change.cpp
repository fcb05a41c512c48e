#include "shot_change.h"

bool ShotTracker::startsNewShot(const RgbImage& frame)
{
    Thumbnail thumbnail = thumbnailOf(frame);
    const bool newShot = previous_ && shotChange(*previous_, thumbnail) > newShotLevel;
    previous_ = std::move(thumbnail);
    return newShot;
}
