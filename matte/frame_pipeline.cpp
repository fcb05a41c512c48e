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

std::optional<DecodedFrame> decodeFrame(const std::string& path, FrameNeeds needs,
                                        const std::shared_ptr<const FlowImage>& previousFlow)
{
    std::optional<RgbImage> image = decodeImageFile(path);
    if (!image)
        return std::nullopt;
    DecodedFrame frame{std::move(*image), std::nullopt, nullptr, std::nullopt};
    if (needs.thumbnail)
        frame.thumbnail = thumbnailOf(frame.image);
    if (needs.motion) {
        if (std::optional<FlowImage> flow = flowImageOf(frame.image))
            frame.flow = std::make_shared<const FlowImage>(std::move(*flow));
        if (previousFlow && frame.flow)
            frame.motion = motionBetween(*previousFlow, *frame.flow);
    }
    return frame;
}

}  // namespace

FramePipeline::FramePipeline(const RunState& state, int64_t frameCount, FrameNeeds needs)
    : state_(state), frameCount_(frameCount), needs_(needs)
{
}

void FramePipeline::startDecode(const std::string& fileName)
{
    decoding_ = onHelper([path = joinPath(state_.args.framesDir, fileName), needs = needs_, previous = previousFlow_] {
        return decodeFrame(path, needs, previous);
    });
}

std::optional<DecodedFrame> FramePipeline::takeDecoded()
{
    std::optional<DecodedFrame> frame = decoding_.get();
    previousFlow_ = frame ? frame->flow : nullptr;
    return frame;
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
