#include "mask_writer.h"

#include <cstdio>

#include "platform/files.h"
#include "platform/image_io.h"

void writeMaskPng(const ByteMatte& byteMatte, int64_t frameNumber, const RunState& state)
{
    const std::vector<uint8_t> png = encodeGrayPng(byteMatte, state.frameWidth, state.frameHeight);
    if (png.empty())
        exitWithError("tạo CGImage lỗi");

    char name[32];
    std::snprintf(name, sizeof name, "%06lld.png", static_cast<long long>(frameNumber));
    switch (writeFileReplacing(state.args.outDir, name, png)) {
    case FileWrite::done:
        return;
    case FileWrite::notCreated:
        exitWithError("ghi PNG lỗi");
    case FileWrite::notFinished:
        exitWithError("finalize PNG lỗi");
    }
}
