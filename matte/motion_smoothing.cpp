#include "motion_smoothing.h"

#include <algorithm>
#include <new>

#include "mask_acquisition.h"
#include "mask_shaping.h"
#include "platform/helper_thread.h"
#include "platform/plane_scaling.h"

FrameVector<float> smoothAlongMotion(FrameVector<float> now, const MovedMatte* past, const MovedMatte* next,
                                     float smooth)
{
    smooth = heldSmooth(smooth);
    // Negated so that a NaN would return here too.
    if (!(smooth > 0.0f))
        return now;
    const size_t count = now.size();
    // A neighbour of another size counts as absent, since the loops below index all the arrays by
    // the same i.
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
                // With smooth 0.35 and trust 1, w is 0.175: a pixel at 0 whose next value is 1
                // becomes 0.175.
                const float w = 0.5f * smooth * next->trust[i];
                now[i] = now[i] * (1.0f - w) + next->matte[i] * w;
            }
        });
    }
    if (fits(past) && fits(next)) {
        shareOut(count64, grain, [&](int64_t begin, int64_t end) {
            for (auto i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i) {
                const float a = past->matte[i], b = now[i], c = next->matte[i];
                // For a = 0, b = 1, c = 0.2 this is max(0, min(1, 0.2)) = 0.2; with trusts 1 and
                // 0.5 the pixel then goes halfway, from 1 to 0.6.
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

PlaneSize smoothingSize(const RunState& state)
{
    const PlaneSize frame{state.frameWidth, state.frameHeight};
    if (state.args.keyframeInterval <= 1)
        return frame;
    return carriedSize(frame.width, frame.height).value_or(frame);
}

namespace {

// The matte at the frame's size, as bytes: grown where it was made smaller,
// a row at a time.
std::shared_ptr<ByteMatte> matteBytes(const FrameVector<float>& matte, PlaneSize made, int64_t width, int64_t height)
{
    auto bytes = std::make_shared<ByteMatte>(static_cast<size_t>(width) * static_cast<size_t>(height));
    if (made.width == width && made.height == height) {
        shareOut(static_cast<int64_t>(matte.size()), 1 << 14, [&](int64_t begin, int64_t end) {
            std::transform(matte.begin() + begin, matte.begin() + end, bytes->begin() + begin, quantise);
        });
        return bytes;
    }
    const BilinearScaling growing({matte.data(), made.width, made.height, made.width}, width, height);
    shareOut(height, 8, [&](int64_t firstRow, int64_t endRow) {
        BilinearScaling::Rows rows;
        std::vector<float> row(static_cast<size_t>(width));
        for (int64_t y = firstRow; y < endRow; ++y) {
            growing.row(y, row.data(), rows);
            std::transform(row.begin(), row.end(), bytes->begin() + y * width, quantise);
        }
    });
    return bytes;
}

}  // namespace

MotionSmoother::MotionSmoother(RunState& state, MatteSink sink) : state_(state), sink_(std::move(sink)) {}

void MotionSmoother::add(FrameMask frame)
{
    Frame next{frame.index, frame.newShot, std::nullopt, std::move(frame.motion)};
    if (frame.mask) {
        const PlaneSize size = smoothingSize(state_);
        const ForegroundMask* mask = &*frame.mask;
        std::optional<ForegroundMask> smaller;
        // Keyframes' masks come at this size; one of another size (a
        // scripted mask, a frame unlike the first) is brought to it.
        if ((size.width != state_.frameWidth || size.height != state_.frameHeight) &&
            (mask->width != size.width || mask->height != size.height) && mask->baseAddress()) {
            smaller = resizedMask(*mask, size.width, size.height);
            if (!smaller)
                throw std::bad_alloc();  // the sizes are a mask's and the carries'
            mask = &*smaller;
        }
        next.shaped = shapedAlone(state_, *mask, size.width, size.height);
    }
    if (waiting_)
        handOn(*waiting_, &next);
    waiting_ = std::move(next);
}

void MotionSmoother::finish()
{
    if (waiting_)
        handOn(*waiting_, nullptr);
    // Emptied so that a second finish hands on nothing.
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
        const PlaneSize size = smoothingSize(state_);
        const int64_t width = size.width, height = size.height;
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
        state_.prevByteMatte = matteBytes(*state_.prevFloatMatte, size, state_.frameWidth, state_.frameHeight);
    }
    sink_(state_.prevByteMatte, frame.index);
}
