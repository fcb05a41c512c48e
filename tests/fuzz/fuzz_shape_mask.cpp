// shapeMask on random planes, sizes, strides and settings: reads stay inside
// the plane (AddressSanitizer watches), and with mask values in 0..1 and a
// cut below 1 every float of the matte is finite and in 0..1 (up to the
// blend's last-bit rounding), whatever the smooth and the contrast, which
// are held at their ranges' ends; every byte is its truncation.
#include <cmath>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "mask_shaping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteReader in{data, size};
    const int64_t planeWidth = 1 + in.take<uint8_t>() % 40;
    const int64_t planeHeight = 1 + in.take<uint8_t>() % 40;
    const int64_t stride = planeWidth + in.take<uint8_t>() % 8;
    const int64_t width = 1 + in.take<uint8_t>() % 40;
    const int64_t height = 1 + in.take<uint8_t>() % 40;
    const float cut = in.take<float>(), contrast = in.take<float>(), smooth = in.take<float>();
    const bool withPrevious = in.take<uint8_t>() & 1;

    std::vector<float> plane(static_cast<size_t>((planeHeight - 1) * stride + planeWidth));
    for (float& v : plane)
        v = in.take<float>();
    FrameVector<float> previous(static_cast<size_t>(width * height));
    for (float& v : previous)
        v = static_cast<float>(in.take<uint8_t>()) / 255.0f;
    std::vector<uint8_t> bytes(static_cast<size_t>(width * height));

    const FrameVector<float> matte = shapeMask({plane.data(), planeWidth, planeHeight, stride}, width, height, cut,
                                               contrast, smooth, withPrevious ? &previous : nullptr, bytes);
    if (static_cast<int64_t>(matte.size()) != width * height)
        __builtin_trap();
    for (size_t i = 0; i < matte.size(); ++i)
        if (bytes[i] != quantise(matte[i]))
            __builtin_trap();

    if (contrast > 0.0f && !std::isfinite(contrastCurve(contrast).k))
        __builtin_trap();
    bool useful = !(cut >= 1.0f);
    for (const float v : plane)
        useful = useful && v >= 0.0f && v <= 1.0f;
    if (useful)
        for (const float v : matte)
            if (!(v >= 0.0f && v <= 1.000001f))
                __builtin_trap();
    return 0;
}
