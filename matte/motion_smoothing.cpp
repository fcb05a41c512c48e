#include "motion_smoothing.h"

#include <algorithm>

#include "mask_acquisition.h"
#include "mask_shaping.h"
#include "platform/helper_thread.h"

FrameVector<float> smoothAlongMotion(FrameVector<float> now, const MovedMatte* past, const MovedMatte* next,
                                     float smooth)
{
    smooth = heldSmooth(smooth);
    if (!(smooth > 0.0f))
        return now;
    const size_t count = now.size();
    const auto fits = [count](const MovedMatte* m) {
        return m && m->matte.size() == count && m->trust.size() == count;
    };
    // Each pass is shared out among the workers by pixels.
    constexpr int64_t grain = 1 << 14;
    const auto count64 = static_cast<int64_t>(count);
    if (fits(next)) {
        // Half the past's weight: enough to share out what is noise in one
        // frame, little enough that the frame still leads.
        shareOut(count64, grain, [&](int64_t begin, int64_t end) {
            for (auto i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
                const float w = 0.5f * smooth * next->trust[i];
                now[i] = now[i] * (1.0f - w) + next->matte[i] * w;
            }
        });
    }
    if (fits(past) && fits(next)) {
        shareOut(count64, grain, [&](int64_t begin, int64_t end) {
            for (auto i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
                const float a = past->matte[i], b = now[i], c = next->matte[i];
                const float median = std::max(std::min(a, b), std::min(std::max(a, b), c));
                now[i] += std::min(past->trust[i], next->trust[i]) * (median - b);
            }
        });
    }
    if (fits(past)) {
        // Moved to where the subject is, the past may count as two frames
        // of the plain blend would; the look-ahead above keeps the frame in
        // the lead where the subject changes.
        const float pastWeight = smooth * (2.0f - smooth);
        shareOut(count64, grain, [&](int64_t begin, int64_t end) {
            for (auto i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
                const float w = pastWeight * past->trust[i];
                now[i] = now[i] * (1.0f - w) + past->matte[i] * w;
            }
        });
    }
    return now;
}

MotionSmoother::MotionSmoother(RunState& state, MatteSink sink) : state_(state), sink_(std::move(sink)) {}

void MotionSmoother::add(FrameMask frame)
{
    Frame next{frame.index, frame.newShot, std::nullopt, std::move(frame.motion)};
    if (frame.mask)
        next.shaped = shapedAlone(state_, *frame.mask);
    if (waiting_)
        handOn(*waiting_, &next);
    waiting_ = std::move(next);
}

void MotionSmoother::finish()
{
    if (waiting_)
        handOn(*waiting_, nullptr);
    waiting_.reset();
}

void MotionSmoother::handOn(Frame& frame, const Frame* next)
{
    if (frame.newShot)
        forgetPreviousMattes(state_);
    if (!frame.shaped) {
        // No subject: the previous matte again, as without smoothing.
        state_.prevByteMatte = matteFromMask(state_, std::nullopt);
    } else {
        const int64_t width = state_.frameWidth, height = state_.frameHeight;
        const bool smoothing = heldSmooth(state_.args.smooth) > 0.0f;
        std::optional<MovedMatte> past, ahead;
        if (smoothing && state_.prevFloatMatte && frame.motion) {
            // Both moves land on this frame's flow pixels.
            const std::optional<FrameVector<float>> here =
                subjectOnFlow(*frame.shaped, width, height, frame.motion->motion);
            const std::span<const float> subject = here ? std::span<const float>(*here) : std::span<const float>();
            const bool looksAhead = next && next->shaped && !next->newShot && next->motion;
            // The two moves are each other's equals: at 4K each held up the
            // mattes by about 10 ms, mostly on one thread.
            shareOut(looksAhead ? 2 : 1, 1, [&](int64_t first, int64_t end) {
                for (int64_t move = first; move < end; ++move) {
                    if (move == 0)
                        past = moveToLater(*state_.prevFloatMatte, width, height, *frame.motion, subject);
                    else
                        ahead = moveToEarlier(*next->shaped, width, height, *next->motion, subject);
                }
            });
            state_.prevFloatMatte.reset();  // moved, it is needed no more
            if (!past)
                ahead.reset();  // the look-ahead goes with the past
        }
        state_.prevFloatMatte = smoothAlongMotion(std::move(*frame.shaped), past ? &*past : nullptr,
                                                  ahead ? &*ahead : nullptr, state_.args.smooth);
        auto bytes = std::make_shared<ByteMatte>(state_.prevFloatMatte->size());
        const FrameVector<float>& matte = *state_.prevFloatMatte;
        shareOut(static_cast<int64_t>(matte.size()), 1 << 14, [&](int64_t begin, int64_t end) {
            std::transform(matte.begin() + begin, matte.begin() + end, bytes->begin() + begin, quantise);
        });
        state_.prevByteMatte = std::move(bytes);
    }
    sink_(state_.prevByteMatte, frame.index);
}
