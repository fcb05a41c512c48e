#pragma once

// The work around the segmentation, overlapped with it: while the main
// thread segments frame i, one helper thread decodes frame i+1 (and works
// out what the frame loop reads off its pixels, FrameNeeds) and another
// encodes and writes the matte of frame i-1. At most one frame waits on
// each side. Everything a host sees (mattes on disk, progress lines, the
// error line) happens in the order the frames would take one by one:
// progress lines are printed on the main thread when a write is collected,
// and an error on the main thread first finishes the write in flight, as
// it would have ended before the failing frame began.

#include <cstdint>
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
};

struct DecodedFrame {
    RgbImage image;
    std::optional<Thumbnail> thumbnail;
    std::shared_ptr<const FlowImage> flow;  // none when the flow cannot take the frame
    // From the frame before; none for the first frame and where either
    // frame has no flow image.
    std::optional<FrameMotion> motion;
};

class FramePipeline {
public:
    FramePipeline(const RunState& state, int64_t frameCount, FrameNeeds needs = {});
    FramePipeline(const FramePipeline&) = delete;
    FramePipeline& operator=(const FramePipeline&) = delete;

    // Starts decoding framesDir/fileName on the helper; frames are started
    // in order, each after the one before was taken.
    void startDecode(const std::string& fileName);
    // The frame started last; none when it is not a decodable image.
    // Rethrows the helper's std::bad_alloc.
    std::optional<DecodedFrame> takeDecoded();

    // Collects the previous write (finishWrite), then starts this one.
    void startWrite(std::shared_ptr<const ByteMatte> byteMatte, int64_t frameNumber);
    // Waits for the write in flight: ends the run with its error, or prints
    // its progress line when one is due.
    void finishWrite();

private:
    const RunState& state_;
    int64_t frameCount_;
    FrameNeeds needs_;
    std::shared_ptr<const FlowImage> previousFlow_;  // of the frame taken last
    std::future<std::optional<DecodedFrame>> decoding_;
    std::future<std::optional<std::string>> writing_;  // the error message, if any
    int64_t writingFrame_ = 0;
    FinishBeforeErrorExit finishOnError_{[this] { finishWrite(); }};
};
