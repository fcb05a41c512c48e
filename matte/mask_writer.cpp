/*
 * Encodes a matte as a gray PNG, writes it under its frame number and turns each kind of failure
 * into its own message.
 */
#include "mask_writer.h"

#include <cstdio>

#include "platform/files.h"
#include "platform/image_io.h"

std::optional<std::string> writeMaskPng(const ByteMatte& byteMatte, int64_t frameNumber, const std::string& outDir,
                                        int64_t width, int64_t height)
{
    const std::vector<uint8_t> png = encodeGrayPng(byteMatte, width, height);
    if (png.empty())
        return "tạo CGImage lỗi";

    char name[32];
    // Padded to six digits, so 42 gives 000042.png; a longer number keeps all its digits and still
    // fits.
    std::snprintf(name, sizeof name, "%06lld.png", static_cast<long long>(frameNumber));
    switch (writeFileReplacing(outDir, name, png)) {
    case FileWrite::done:
        return std::nullopt;
    case FileWrite::notCreated:
        return "ghi PNG lỗi";
    case FileWrite::notFinished:
        return "finalize PNG lỗi";
    }
    return "finalize PNG lỗi";
}
