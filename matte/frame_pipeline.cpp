#include "frame_pipeline.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "mask_writer.h"
#include "platform/files.h"
#include "platform/helper_thread.h"

namespace {

// Frame `path` with what `needs` asks; its flow image goes to `flowReady`
// as soon as it is known (or the failure that stops it), as the next
// frame's helper waits on it for its motion.
std::optional<DecodedFrame> decodeFrame(const std::string& path, FrameNeeds needs,
                                        const std::shared_future<std::shared_ptr<const FlowImage>>& previousFlow,
                                        std::promise<std::shared_ptr<const FlowImage>>& flowReady)
{
    bool flowSent = false;
    try {
        std::optional<RgbImage> image = decodeImageFile(path);
        if (!image) {
            flowReady.set_value(nullptr);
            return std::nullopt;
        }
        DecodedFrame frame;
        frame.image = std::move(*image);
        if (needs.thumbnail)
            frame.thumbnail = thumbnailOf(frame.image);
        const FlowDetail detail = needs.trustedMotion ? FlowDetail::fine : FlowDetail::fast;
        std::shared_ptr<const FlowImage> flow;
        if (needs.motion || needs.trustedMotion) {
            if (std::optional<FlowImage> gray = flowImageOf(frame.image, detail))
                flow = std::make_shared<const FlowImage>(std::move(*gray));
        }
        flowReady.set_value(flow);
        flowSent = true;
        std::shared_ptr<const FlowImage> previous;
        if (flow && previousFlow.valid()) {
            if ((previous = previousFlow.get()))
                frame.motion = motionBetween(*previous, *flow, detail);
        }
        if (needs.trustedMotion && frame.motion) {
            frame.trusted =
                trustedMotionOf(needs.motion ? *frame.motion : std::move(*frame.motion), *previous, *flow);
            if (!needs.motion)
                frame.motion.reset();
        }
        return frame;
    } catch (...) {
        if (!flowSent)
            flowReady.set_exception(std::current_exception());
        throw;
    }
}

// The segmenter's answer for a frame, or what it failed with, to be raised
// only when (and if) the frame loop asks for it.
SegmentedAhead segmentAhead(Segmenter& segmenter, const RgbImage& image, const std::string& path, int slot)
{
    SegmentedAhead answer;
    try {
        answer.mask = foregroundMask(segmenter, image, path, slot);
    } catch (...) {
        answer.failure = std::current_exception();
    }
    return answer;
}

// Tells the frames behind it that this frame's segmentation has ended,
// whichever way.
class SegmentationEnds {
public:
    explicit SegmentationEnds(std::promise<void>& ended) : ended_(ended) {}
    ~SegmentationEnds() { ended_.set_value(); }
    SegmentationEnds(const SegmentationEnds&) = delete;
    SegmentationEnds& operator=(const SegmentationEnds&) = delete;

private:
    std::promise<void>& ended_;
};

}  // namespace

FramePipeline::FramePipeline(const RunState& state, FrameNeeds needs)
    : state_(state), frameCount_(static_cast<int64_t>(state.frameNames.size())), needs_(needs),
      ahead_(needs.segmentAhead > 0                  ? static_cast<size_t>(needs.segmentAhead) + 1
             : needs.keyAhead > 0                    ? static_cast<size_t>(std::max(needs.keyAhead, 2))
             : needs.motion || needs.trustedMotion ? 2
                                                     : 1)
{
    plan_.frames.assign(state.frameNames.size(), Plan::unknown);
}

FramePipeline::~FramePipeline()
{
    stopHelpers();
}

void FramePipeline::stopHelpers()
{
    {
        const std::lock_guard<std::mutex> hold(plan_.lock);
        plan_.stopping = true;
    }
    plan_.changed.notify_all();
    decoding_.clear();
}

void FramePipeline::framePlanned(int64_t index, bool keyframe)
{
    if (needs_.keyAhead <= 0)
        return;
    {
        const std::lock_guard<std::mutex> hold(plan_.lock);
        plan_.planned = index;
        plan_.frames[static_cast<size_t>(index)] = keyframe ? Plan::keyframe : Plan::notKeyframe;
    }
    plan_.changed.notify_all();
}

void FramePipeline::startDecode(size_t index)
{
    std::promise<std::shared_ptr<const FlowImage>> flowReady;
    FlowOfFrame flow = flowReady.get_future().share();
    std::string path = joinPath(state_.args.framesDir, state_.frameNames[index]);
    if (needs_.segmentAhead > 0) {
        // Frame j waits for frame j - K, whose slot it takes.
        const auto slot = static_cast<int>(index % static_cast<size_t>(needs_.segmentAhead));
        Segmented before;
        if (segmented_.size() == static_cast<size_t>(needs_.segmentAhead)) {
            before = std::move(segmented_.front());
            segmented_.pop_front();
        }
        std::promise<void> ended;
        segmented_.push_back(ended.get_future().share());
        decoding_.push_back(onHelperThread("decode", [path = std::move(path), needs = needs_, previous = lastFlow_,
                                            flowReady = std::move(flowReady), before = std::move(before),
                                            ended = std::move(ended), &segmenter = *state_.segmenter, slot]() mutable {
            const SegmentationEnds ends(ended);
            std::optional<DecodedFrame> frame = decodeFrame(path, needs, previous, flowReady);
            if (frame) {
                if (before.valid())
                    before.wait();
                frame->ahead = segmentAhead(segmenter, frame->image, path, slot);
            }
            return frame;
        }));
    } else if (needs_.keyAhead > 0 && index >= static_cast<size_t>(needs_.keyAhead)) {
        const auto keyBefore = static_cast<int64_t>(index) - needs_.keyAhead;
        decoding_.push_back(onHelperThread("decode", [path = std::move(path), needs = needs_, previous = lastFlow_,
                                            flowReady = std::move(flowReady), &plan = plan_, keyBefore,
                                            &segmenter = *state_.segmenter]() mutable {
            std::optional<DecodedFrame> frame = decodeFrame(path, needs, previous, flowReady);
            if (!frame)
                return frame;
            {
                // Frame j - N is a keyframe, or about to be segmented ahead
                // as the one planned: then frame j is the next one planned.
                std::unique_lock<std::mutex> hold(plan.lock);
                const auto before = static_cast<size_t>(keyBefore);
                plan.changed.wait(hold, [&] {
                    return plan.stopping || plan.planned >= keyBefore || plan.frames[before] == Plan::segmentingAhead;
                });
                if (plan.stopping || plan.frames[before] == Plan::notKeyframe)
                    return frame;
                plan.frames[before + static_cast<size_t>(needs.keyAhead)] = Plan::segmentingAhead;
            }
            plan.changed.notify_all();
            const std::lock_guard<std::mutex> slot(plan.aheadSlot);  // slot 1 takes one frame at a time
            frame->ahead = segmentAhead(segmenter, frame->image, path, 1);
            return frame;
        }));
    } else {
        decoding_.push_back(onHelperThread("decode", [path = std::move(path), needs = needs_, previous = lastFlow_,
                                            flowReady = std::move(flowReady)]() mutable {
            return decodeFrame(path, needs, previous, flowReady);
        }));
    }
    lastFlow_ = std::move(flow);
}

std::optional<DecodedFrame> FramePipeline::nextFrame()
{
    if (decoding_.empty() && started_ < state_.frameNames.size())
        startDecode(started_++);
    std::optional<DecodedFrame> frame = decoding_.front().get();
    decoding_.pop_front();
    // After a frame that cannot be read the run ends: nothing more to start.
    while (frame && decoding_.size() < ahead_ && started_ < state_.frameNames.size())
        startDecode(started_++);
    return frame;
}

void FramePipeline::startWrite(std::shared_ptr<const ByteMatte> byteMatte, int64_t frameNumber)
{
    finishWrite();
    writingFrame_ = frameNumber;
    writing_ = onHelperThread("write", [matte = std::move(byteMatte), frameNumber, outDir = state_.args.outDir,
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
