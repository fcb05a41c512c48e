// Fast mode's carry and drift check on masks and motion fields of any size
// (tall, wide, one pixel, larger or smaller than the field), any row stride
// and any values (NaN, infinities, motions far outside the picture). Reads
// stay inside the mask and the field (AddressSanitizer watches); a carried
// mask has the mask's size, and where the mask's values are finite (and
// far from overflow) it holds nothing outside their range: bilinear
// sampling only mixes them.
#include <algorithm>
#include <cmath>
#include <vector>

#include "fuzz_support.h"
#include "platform/motion/motion.h"

namespace {

int64_t side(ByteReader& in)
{
    // Mostly small; now and then thousands of pixels on one side.
    const uint16_t raw = in.take<uint16_t>();
    return (raw & 0x8000) ? 1 + raw % 6000 : 1 + raw % 48;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteReader in{data, size};
    ForegroundMask mask;
    mask.width = side(in);
    mask.height = side(in);
    if (mask.width * mask.height > 200000)
        return 0;
    const int64_t stride = mask.width + in.take<uint8_t>() % 4;
    mask.bytesPerRow = stride * 4 + in.take<uint8_t>() % 4;
    mask.readable = in.take<uint8_t>() % 32 != 0;
    mask.pixels.resize(static_cast<size_t>((mask.height - 1) * stride + mask.width));
    const bool anyValues = in.take<uint8_t>() & 1;
    for (float& v : mask.pixels)
        v = anyValues ? in.take<float>() : static_cast<float>(in.take<uint8_t>()) / 255.0f;

    FrameMotion motion;
    motion.width = 1 + in.take<uint8_t>() % 64;
    motion.height = 1 + in.take<uint8_t>() % 64;
    const size_t floats = static_cast<size_t>(motion.width * motion.height * 2);
    const float reach = static_cast<float>(in.take<uint8_t>());
    for (FrameVector<float>* field : {&motion.toPrevious, &motion.toNext}) {
        field->resize(floats);
        for (float& v : *field)
            v = anyValues ? in.take<float>() : (static_cast<float>(in.take<uint8_t>()) / 127.5f - 1.0f) * reach;
    }

    float low = INFINITY, high = -INFINITY;
    bool finite = true;
    for (int64_t y = 0; y < mask.height; ++y)
        for (int64_t x = 0; x < mask.width; ++x) {
            const float v = mask.pixels[static_cast<size_t>(y * stride + x)];
            finite = finite && std::isfinite(v);
            low = std::min(low, v);
            high = std::max(high, v);
        }
    for (const bool forward : {true, false}) {
        const std::optional<ForegroundMask> carried = forward ? carryForward(mask, motion) : carryBackward(mask, motion);
        if (!carried) {
            if (mask.readable)
                __builtin_trap();
            continue;
        }
        if (carried->width != mask.width || carried->height != mask.height ||
            carried->pixels.size() != static_cast<size_t>(mask.width * mask.height))
            __builtin_trap();
        const float slack = 1e-5f * std::max(1.0f, std::max(std::abs(low), std::abs(high)));
        if (finite && std::max(std::abs(low), std::abs(high)) < 1e30f)
            for (const float v : carried->pixels)
                if (!(v >= low - slack && v <= high + slack))
                    __builtin_trap();
        if (carryDrift(*carried, motion) < 0.0)
            __builtin_trap();
    }
    return 0;
}
