#include "mask_shaping.h"

#include <math.h>

#include <array>
#include <bit>

#include "checked_math.h"
#include "error_exit.h"
#include "platform/helper_thread.h"

// Built with -ffp-contract=off: every product is rounded before the sum.

ContrastCurve contrastCurve(float contrast)
{
    ContrastCurve c{};
    contrast = heldContrast(contrast);
    c.k = contrast * 8.0f;
    c.k = c.k + 1.0f;
    const float eNeg = ::expf(c.k * -0.5f);
    const float ePos = ::expf(c.k * 0.5f);
    c.hi = 1.0f / (eNeg + 1.0f);
    c.lo = 1.0f / (ePos + 1.0f);
    c.span = c.hi - c.lo;
    if (1e-6f > c.span)
        c.span = 1e-6f;
    return c;
}

float heldContrast(float contrast)
{
    return contrast > maxContrast ? maxContrast : contrast;
}

float heldSmooth(float smooth)
{
    return smooth > 1.0f ? 1.0f : smooth;
}

uint8_t quantise(float value)
{
    const float b = value * 255.0f;
    if (!(b >= 0.0f))
        return 0;
    if (b >= 255.0f)
        return 255;
    return static_cast<uint8_t>(b);
}

namespace {

struct Shaper {
    float cut;
    float oneMinusCut;
    float contrast;
    ContrastCurve curve;

    float cutAndCurve(float v) const
    {
        if (cut > 0.0f)
            v = cut > v ? 0.0f : (v - cut) / oneMinusCut;
        if (contrast > 0.0f) {
            const float t = (v + -0.5f) * -curve.k;
            const float s = 1.0f / (::expf(t) + 1.0f);
            v = (s - curve.lo) / curve.span;
        }
        if (v <= 0.0f)
            v = 0.0f;
        if (1.0f < v)
            v = 1.0f;
        return v;
    }
};

// Remembers results by the exact bits of the mask value. Shaping is a pure
// function of the value within one call, and a model's mask repeats the
// same floats over large areas (near 0 and near 1), so most pixels skip
// the exponential without changing a bit of the result.
class ShapeMemo {
public:
    explicit ShapeMemo(const Shaper& shaper) : shaper_(shaper), belowCut_(shaper.cutAndCurve(0.0f))
    {
        keys_.fill(std::bit_cast<uint32_t>(0.0f));
        values_.fill(belowCut_);
    }

    float operator()(float v)
    {
        // Everything under the cut becomes 0 before the curve.
        if (shaper_.cut > v && shaper_.cut > 0.0f)
            return belowCut_;
        const uint32_t bits = std::bit_cast<uint32_t>(v);
        const uint32_t slot = (bits * 2654435761u) >> (32 - slotBits);
        if (keys_[slot] != bits) {
            keys_[slot] = bits;
            values_[slot] = shaper_.cutAndCurve(v);
        }
        return values_[slot];
    }

private:
    static constexpr int slotBits = 12;
    const Shaper& shaper_;
    const float belowCut_;
    std::array<uint32_t, 1 << slotBits> keys_;
    std::array<float, 1 << slotBits> values_;
};

// Source index for each destination index, floor mapping.
std::vector<int64_t> sourceIndices(int64_t destinationSize, int64_t sourceSize)
{
    std::vector<int64_t> indices(static_cast<size_t>(destinationSize));
    if (destinationSize > 0)
        checkedMul(destinationSize - 1, sourceSize);
    for (int64_t i = 0; i < destinationSize; ++i)
        indices[static_cast<size_t>(i)] = sourceSize == destinationSize ? i : i * sourceSize / destinationSize;
    return indices;
}

}  // namespace

FrameVector<float> shapeMask(const MaskPlane& plane, int64_t frameWidth, int64_t frameHeight, float cut, float contrast,
                             float smooth, const FrameVector<float>* prevFloatMatte, std::span<uint8_t> byteMatte)
{
    const int64_t count = checkedMul(frameWidth, frameHeight);
    if (static_cast<int64_t>(byteMatte.size()) != count ||
        (prevFloatMatte && static_cast<int64_t>(prevFloatMatte->size()) != count))
        exitWithError("kích thước mặt nạ không khớp");
    // The furthest read must be addressable before any row is touched.
    checkedAdd(checkedMul(plane.height - 1, plane.rowStride), plane.width - 1);

    const ContrastCurve curve = contrastCurve(contrast);
    const std::vector<int64_t> columns = sourceIndices(frameWidth, plane.width);
    const std::vector<int64_t> rows = sourceIndices(frameHeight, plane.height);
    FrameVector<float> matte(static_cast<size_t>(count));

    const Shaper shaper{cut, 1.0f - cut, heldContrast(contrast), curve};
    smooth = heldSmooth(smooth);
    const bool blend = prevFloatMatte && smooth > 0.0f && count > 0;
    const float keep = 1.0f - smooth;
    // Shape, blend and quantise row by row while the row is in cache; each
    // element sees the same operations in the same order as three passes.
    // Rows are shared out among the workers, each part with a memo of its
    // own.
    shareOut(frameHeight, 8, [&](int64_t firstRow, int64_t endRow) {
        ShapeMemo shape(shaper);
        for (int64_t y = firstRow; y < endRow; ++y) {
            const float* source = plane.base + rows[static_cast<size_t>(y)] * plane.rowStride;
            float* current = matte.data() + y * frameWidth;
            for (int64_t x = 0; x < frameWidth; ++x)
                current[x] = shape(source[columns[static_cast<size_t>(x)]]);
            if (blend) {
                const float* previous = prevFloatMatte->data() + y * frameWidth;
                for (int64_t x = 0; x < frameWidth; ++x)
                    current[x] = current[x] * keep + previous[x] * smooth;
            }
            uint8_t* bytes = byteMatte.data() + y * frameWidth;
            for (int64_t x = 0; x < frameWidth; ++x)
                bytes[x] = quantise(current[x]);
        }
    });
    return matte;
}
