#include "shot_change.h"

bool ShotTracker::startsNewShot(Thumbnail thumbnail)
{
    const bool newShot = previous_ && shotChange(*previous_, thumbnail) > newShotLevel;
    previous_ = std::move(thumbnail);
    return newShot;
}
