#include "fast_mode.h"

#include <cmath>

#include "mask_acquisition.h"
#include "platform/helper_thread.h"

namespace {

bool carriedSmaller(const ForegroundMask& mask)
{
    return carriedSize(mask.width, mask.height).has_value();
}

// A mask carriedSmaller finds too large, shrunk for the carries (none
// where that fails).
std::optional<ForegroundMask> shrunkForCarries(const ForegroundMask& mask)
{
    const std::optional<PlaneSize> size = carriedSize(mask.width, mask.height);
    return resizedMask(mask, size->width, size->height);
}

// `forward` becomes (1 - w) forward + w backward.
void blendInto(ForegroundMask& forward, const ForegroundMask& backward, float w)
{
    if (forward.pixels.size() != backward.pixels.size() || forward.width != backward.width)
        return;  // masks of two sizes: the forward one stands
    shareOut(static_cast<int64_t>(forward.pixels.size()), 1 << 14, [&](int64_t begin, int64_t end) {
        for (auto i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i)
            forward.pixels[i] = (1.0f - w) * forward.pixels[i] + w * backward.pixels[i];
    });
}

}  // namespace

FastMode::FastMode(int interval, MaskSink sink, bool keepMotion, double driftLevel)
    : sink_(std::move(sink)), keepMotion_(keepMotion)
{
    plan_.interval = interval;
    plan_.driftLevel = driftLevel;
}

void FastMode::add(FramePipeline& pipeline, DecodedFrame frame)
{
    const int64_t index = frame.index;
    std::optional<ForegroundMask> mask = settle(pipeline, frame);
    if (!held_.empty() && held_.back().frame.index == index)
        return;  // waits for the next keyframe
    // Left set if the sink fails: the rest is never handed on.
    sinking_ = true;
    handOnHeld();
    if (plan_.interval > 1) {
        keyMask_ = mask && carriedSmaller(*mask) ? std::move(shrunkKey_) : mask;
        if (mask) {
            frameWidth_ = mask->width;
            frameHeight_ = mask->height;
        }
    }
    if (!keepMotion_)
        frame.motion.reset();
    sink_({index, frame.newShot, true, std::move(mask), std::move(frame.motion)});
    sinking_ = false;
}

std::optional<ForegroundMask> FastMode::settle(FramePipeline& pipeline, DecodedFrame& frame)
{
    const int64_t index = frame.index;
    if (plan_.interval <= 1) {
        plan_.lastKeyframe = index;
        pipeline.keyed(index);
        return maskFromAnswer(pipeline.keyMask(index));
    }
    // A keyframe without a subject keys the next frame too, so a carry
    // always starts from a mask.
    const ForegroundMask* source = held_.empty() ? (keyMask_ ? &*keyMask_ : nullptr) : &*held_.back().frame.mask;
    bool key = isKeyframe(plan_, index, frame.newShot) || !source;
    // The motion carries the frame before's mask here, or this keyframe's
    // mask back to the frames held; never across a cut. With
    // --motion-smooth the carries follow a flow of their own, the finer
    // one being for the moves.
    const FrameMotion* motion = nullptr;
    if (!frame.newShot && keepMotion_)
        motion = frame.carryMotion ? &*frame.carryMotion : nullptr;
    else if (!frame.newShot && frame.motion)
        motion = &frame.motion->motion;
    std::optional<ForegroundMask> carried;
    bool strayed = false;
    if (!key) {
        if (motion)
            carried = carryForward(*source, *motion);
        // Where the flow cannot be had or strays, the frame is a keyframe.
        strayed = key = !carried || !carryHolds(plan_, carryDrift(*carried, *motion));
    }
    if (!key) {
        pipeline.notKeyed(index);
        held_.push_back({{index, frame.newShot, false, std::move(carried), std::move(frame.motion)},
                         std::move(frame.carryMotion)});
        return std::nullopt;
    }

    // Where carries strayed within a frame or two of their keyframes twice
    // running (small subjects moving, as on a wide street shot), the next
    // will likely stray as soon: that frame is segmented beside this one
    // rather than after it. Only the order of the model's runs follows;
    // the carry still decides.
    const int64_t strayedAfter = index - plan_.lastKeyframe;
    const bool strayedSoon = strayed && strayedAfter <= 2;
    pipeline.keyed(index, strayedSoon && lastKeyStrayedSoon_ ? index + strayedAfter : -1);
    lastKeyStrayedSoon_ = strayedSoon;
    std::optional<ForegroundMask> mask = maskFromAnswer(pipeline.keyMask(index));
    const int64_t previousKey = plan_.lastKeyframe;
    shrunkKey_ = mask && carriedSmaller(*mask) ? shrunkForCarries(*mask) : std::nullopt;
    const ForegroundMask* keyCarried = shrunkKey_ ? &*shrunkKey_ : mask && !carriedSmaller(*mask) ? &*mask : nullptr;
    settleHeld(keyCarried, motion, previousKey, index);
    keyframeDone(plan_, index, mask.has_value());
    return mask;
}

void FastMode::finish()
{
    sinking_ = true;
    handOnHeld();
    sinking_ = false;
}

void FastMode::handOnHeld()
{
    for (Held& held : held_) {
        // Back at the frame's size where it was carried smaller, but for
        // --motion-smooth, which works at the carries' size.
        ForegroundMask& mask = *held.frame.mask;
        if (!keepMotion_ && (mask.width != frameWidth_ || mask.height != frameHeight_)) {
            // Growing fails only for memory (the sizes are a mask's).
            std::optional<ForegroundMask> full = resizedMask(mask, frameWidth_, frameHeight_);
            if (!full)
                throw std::bad_alloc();
            mask = std::move(*full);
        }
        sink_(std::move(held.frame));
    }
    held_.clear();
}

void FastMode::settleHeld(const ForegroundMask* keyMask, const FrameMotion* toKey,
                          int64_t previousKey, int64_t key)
{
    if (held_.empty() || !keyMask || !toKey)
        return;  // no mask to carry back (a cut, no subject): forward alone
    const auto span = static_cast<float>(key - previousKey);
    std::optional<ForegroundMask> back = carryBackward(*keyMask, *toKey);
    for (size_t k = held_.size(); k-- > 0 && back;) {
        Held& held = held_[k];
        blendInto(*held.frame.mask, *back, static_cast<float>(held.frame.index - previousKey) / span);
        back = k > 0 ? carryBackward(*back, *held.carries()) : std::nullopt;
        if (!keepMotion_)
            held.frame.motion.reset();
    }
}
