// The scripted `.mask` reader: malformed input is refused, never read past;
// an accepted plane holds every float the shaping may read.
#include "mask_shaping.h"
#include "platform/model/mask_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto mask = parseMaskFile({data, size});
    if (!mask || !mask->readable)
        return 0;
    const int64_t stride = rowStrideFromBytesPerRow(mask->bytesPerRow);
    if (mask->width < 1 || mask->height < 1 || stride < mask->width ||
        (mask->height - 1) * stride + mask->width > static_cast<int64_t>(mask->pixels.size()))
        __builtin_trap();
    volatile float sink = mask->pixels[static_cast<size_t>((mask->height - 1) * stride + mask->width - 1)];
    (void)sink;
    return 0;
}
