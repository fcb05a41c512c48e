/*
 * Judges each frame against the thumbnail kept from the call before, so frames must come in order.
 */
#include "shot_change.h"

bool startsNewShot(const Thumbnail& before, const Thumbnail& now)
{
    return shotChange(before, now) > newShotLevel;
}

bool ShotTracker::startsNewShot(Thumbnail thumbnail)
{
    const bool newShot = previous_ && ::startsNewShot(*previous_, thumbnail);
    previous_ = std::move(thumbnail);
    return newShot;
}
