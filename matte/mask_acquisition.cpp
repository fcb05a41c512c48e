/*
 * Turns a segmenter's answer into a byte matte; the blend's history stays in RunState, where
 * matteFromMask replaces prevFloatMatte but leaves prevByteMatte for its caller to store.
 */
#include "mask_acquisition.h"

#include "checked_math.h"
#include "error_exit.h"
#include "mask_shaping.h"
#include "platform/files.h"

std::optional<ForegroundMask> maskFromAnswer(SegmentedAhead answer)
{
    try {
        // Rethrown inside the try so that SegmentationFailed ends the run with its message; other
        // exceptions pass on to the caller.
        if (answer.failure)
            std::rethrow_exception(answer.failure);
        return std::move(answer.mask);
    } catch (const SegmentationFailed& failure) {
        exitWithError(failure.what());
    }
}

namespace {

MaskPlane planeOf(const ForegroundMask& mask)
{
    const MaskPlane plane{mask.baseAddress(), mask.width, mask.height, rowStrideFromBytesPerRow(mask.bytesPerRow)};
    if (!plane.base)
        exitWithError("mask buffer rỗng");
    return plane;
}

}  // namespace

std::shared_ptr<const ByteMatte> matteFromMask(RunState& state, const std::optional<ForegroundMask>& mask)
{
    auto byteMatte =
        std::make_shared<ByteMatte>(static_cast<size_t>(checkedMul(state.frameWidth, state.frameHeight)), uint8_t{0});
    if (!mask) {
        // prevFloatMatte stays as it is, so the next frame with a mask blends with the matte from
        // before the gap.
        state.emptyCount += 1;
        if (state.prevByteMatte)
            return state.prevByteMatte;
        return byteMatte;
    }

    // The old matte is read through the pointer until shapeMask returns, and only then replaced.
    state.prevFloatMatte =
        shapeMask(planeOf(*mask), state.frameWidth, state.frameHeight, state.args.cut, state.args.contrast,
                  state.args.smooth, state.prevFloatMatte ? &*state.prevFloatMatte : nullptr, *byteMatte);
    return byteMatte;
}

void forgetPreviousMattes(RunState& state)
{
    state.prevFloatMatte.reset();
    state.prevByteMatte.reset();
}

FrameVector<float> shapedAlone(const RunState& state, const ForegroundMask& mask, int64_t width, int64_t height)
{
    // The bytes are made again after the smoothing.
    ByteMatte unused(static_cast<size_t>(checkedMul(width, height)));
    // Smooth 0 and no previous matte leave out the blend.
    return shapeMask(planeOf(mask), width, height, state.args.cut, state.args.contrast, 0.0f, nullptr, unused);
}
