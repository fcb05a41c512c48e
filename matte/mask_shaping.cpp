#include "mask_shaping.h"

#include <math.h>

#include "checked_math.h"

// Built with -ffp-contract=off: every product is rounded before the sum.

ContrastCurve contrastCurve(float contrast)
{
    ContrastCurve c{};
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

std::vector<float> shapeMask(const MaskPlane& plane, int64_t frameWidth, int64_t frameHeight, float cut, float contrast,
                             float smooth, const std::vector<float>* prevFloatMatte, std::span<uint8_t> byteMatte)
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
    std::vector<float> matte(static_cast<size_t>(count));

    for (int64_t y = 0; y < frameHeight; ++y) {
        const Shaper shaper{cut, 1.0f - cut, contrast, curve};
        // Masks are mostly flat: reuse the last result for a repeated value
        // (a NaN never compares equal, so it is always recomputed).
        float lastIn = 0.0f;
        float lastOut = shaper.cutAndCurve(0.0f);
        const float* source = plane.base + rows[static_cast<size_t>(y)] * plane.rowStride;
        float* destination = matte.data() + y * frameWidth;
        for (int64_t x = 0; x < frameWidth; ++x) {
            const float v = source[columns[static_cast<size_t>(x)]];
            if (v != lastIn) {
                lastIn = v;
                lastOut = shaper.cutAndCurve(v);
            }
            destination[x] = lastOut;
        }
    }

    if (prevFloatMatte && smooth > 0.0f && !matte.empty()) {
        const float keep = 1.0f - smooth;
        const float* previous = prevFloatMatte->data();
        float* current = matte.data();
        for (int64_t i = 0; i < count; ++i)
            current[i] = current[i] * keep + previous[i] * smooth;
    }

    for (int64_t i = 0; i < count; ++i)
        byteMatte[static_cast<size_t>(i)] = quantise(matte[static_cast<size_t>(i)]);
    return matte;
}
