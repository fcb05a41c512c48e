#include "frame_pipeline.h"

#include <cstdio>
#include <new>
#include <system_error>

#include "mask_writer.h"
#include "platform/files.h"

namespace {

// A helper that cannot start is a lack of resources like any other.
template <typename Task>
auto onHelper(Task task)
{
    try {
        return std::async(std::launch::async, std::move(task));
    } catch (const std::system_error&) {
        throw std::bad_alloc();
    }
}

}  // namespace

FramePipeline::FramePipeline(const RunState& state, int64_t frameCount) : state_(state), frameCount_(frameCount) {}

void FramePipeline::startDecode(const std::string& fileName)
{
    decoding_ = onHelper([path = joinPath(state_.args.framesDir, fileName)] { return decodeImageFile(path); });
}

std::optional<RgbImage> FramePipeline::takeDecoded()
{
    return decoding_.get();
}

void FramePipeline::startWrite(std::shared_ptr<const ByteMatte> byteMatte, int64_t frameNumber)
{
    finishWrite();
    writingFrame_ = frameNumber;
    writing_ = onHelper([matte = std::move(byteMatte), frameNumber, outDir = state_.args.outDir,
                         width = state_.frameWidth, height = state_.frameHeight] {
        return writeMaskPng(*matte, frameNumber, outDir, width, height);
    });
}

void FramePipeline::finishWrite()
{
    if (!writing_.valid())
        return;
    const std::optional<std::string> error = writing_.get();  // leaves writing_ empty
    if (error)
        exitWithError(*error);
    if (writingFrame_ % 5 == 0 || writingFrame_ == frameCount_) {
        std::printf("core %lld/%lld\n", static_cast<long long>(writingFrame_), static_cast<long long>(frameCount_));
        std::fflush(stdout);
    }
}
