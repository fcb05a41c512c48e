// Frame decoding on arbitrary bytes: an image of the size it reports, or none.
#include "platform/image_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto image = decodeImageBytes({data, size});
    if (image && (image->width < 1 || image->height < 1 ||
                  static_cast<int64_t>(image->pixels.size()) != image->width * image->height * 3))
        __builtin_trap();
    return 0;
}
