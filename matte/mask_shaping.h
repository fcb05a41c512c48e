#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/memory.h"

// Read-only view of a segmentation mask: one float per pixel, rows
// `rowStride` floats apart (rowStride >= width, width and height >= 1).
struct MaskPlane {
    const float* base = nullptr;
    int64_t width = 0;
    int64_t height = 0;
    int64_t rowStride = 0;
};

// Rows are located by bytes-per-row / 4, truncated toward zero.
constexpr int64_t rowStrideFromBytesPerRow(int64_t bytesPerRow)
{
    return bytesPerRow / 4;
}

struct ContrastCurve {
    float k;
    float lo;
    float hi;
    float span;
};

// Settings beyond their useful range are held at its end, so every value
// stays a number: a contrast above maxContrast (a step at 0.5 long before,
// infinity included) acts as maxContrast, whose curve constant is finite;
// a smooth above 1 as 1 (the past alone). Below their ranges they turn off
// (0 or less, or NaN), as the cut does, which needs no hold: at or above 1
// it cuts every value.
constexpr float maxContrast = 1e37f;
float heldContrast(float contrast);
float heldSmooth(float smooth);

ContrastCurve contrastCurve(float contrast);

// 255 needs a value of 1 or more; NaN and negatives give 0.
uint8_t quantise(float value);

// Resamples the plane (nearest, floor mapping) to frameWidth x frameHeight,
// applies the low cut and the contrast curve, blends with the previous
// matte and fills `byteMatte`. Returns the float matte that becomes the next
// previous one. Arithmetic is single precision in a fixed order.
FrameVector<float> shapeMask(const MaskPlane& plane, int64_t frameWidth, int64_t frameHeight, float cut, float contrast,
                             float smooth, const FrameVector<float>* prevFloatMatte, std::span<uint8_t> byteMatte);
