#pragma once

// The work around the segmentation, overlapped with it: while the main
// thread segments frame i, a helper thread decodes frame i+1 (and works out
// what the frame loop reads off its pixels, FrameNeeds) and another encodes
// and writes the matte of frame i-1. At most one frame waits on each side;
// in fast mode two are decoded ahead, as a frame's motion can take longer
// than carrying a mask. Where the segmenter takes several frames at once
// (the per-frame run on enough cores), the helpers segment them too: frame
// j's helper decodes it, waits until frame j - K is segmented, then
// segments it on slot j mod K, K frames at once; the main thread shapes
// and writes them in order. Everything a host sees (mattes on disk,
// progress lines, the error line) happens in the order the frames would
// take one by one: progress lines are printed on the main thread when a
// write is collected, a helper's failure is raised when its frame's turn
// comes, and an error on the main thread first finishes the write in
// flight, as it would have ended before the failing frame began.

#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "error_exit.h"
#include "platform/image_io.h"
#include "platform/motion.h"
#include "run_state.h"

// What the frame loop asks of each frame besides its pixels.
struct FrameNeeds {
    bool thumbnail = false;  // for the cut test (shot_change.h)
    bool motion = false;     // fast mode's motion from the frame before (fast_mode.h)
    int segmentAhead = 0;    // frames segmented at once on helpers; 0: the frame loop segments
};

struct DecodedFrame {
    RgbImage image;
    std::optional<Thumbnail> thumbnail;
    // From the frame before; none for the first frame and where the flow
    // cannot take either frame.
    std::optional<FrameMotion> motion;
    bool segmented = false;              // segmented ahead: `mask` is the segmenter's answer
    std::optional<ForegroundMask> mask;  // none: no subject
};

class FramePipeline {
public:
    FramePipeline(const RunState& state, FrameNeeds needs = {});
    FramePipeline(const FramePipeline&) = delete;
    FramePipeline& operator=(const FramePipeline&) = delete;

    // The next of the run's frames (state.frameNames), in order, while any
    // remain, and starts decoding those after it; none when it is not a
    // decodable image. Rethrows a helper's std::bad_alloc; a frame whose
    // segmentation failed ends the run with the segmenter's message.
    std::optional<DecodedFrame> nextFrame();

    // Collects the previous write (finishWrite), then starts this one.
    void startWrite(std::shared_ptr<const ByteMatte> byteMatte, int64_t frameNumber);
    // Waits for the write in flight: ends the run with its error, or prints
    // its progress line when one is due.
    void finishWrite();

private:
    using FlowOfFrame = std::shared_future<std::shared_ptr<const FlowImage>>;
    using Segmented = std::shared_future<void>;  // ready once a frame's segmentation has ended, however
    void startDecode(size_t index);  // of state.frameNames

    const RunState& state_;
    int64_t frameCount_;
    FrameNeeds needs_;
    size_t ahead_;  // frames decoded ahead of the one taken last
    size_t started_ = 0;
    std::deque<std::future<std::optional<DecodedFrame>>> decoding_;
    FlowOfFrame lastFlow_;  // of the frame started last, for the motion of the next
    std::deque<Segmented> segmented_;  // of the last segmentAhead frames started
    std::future<std::optional<std::string>> writing_;  // the error message, if any
    int64_t writingFrame_ = 0;
    // Helpers still decoding are waited for before the error line.
    FinishBeforeErrorExit finishOnError_{[this] {
        decoding_.clear();
        finishWrite();
    }};
};
