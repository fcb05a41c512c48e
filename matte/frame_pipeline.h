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
// and writes them in order. In fast mode with an interval N (up to
// maxKeyAhead), frames are decoded N ahead, and frame j is segmented ahead
// on slot 1 once frame j - N is known to be a keyframe, which makes j the
// next planned one: its model runs beside the carries of the frames
// before it. Should j not be keyed after all (a drift or a cut keyed an
// earlier frame), its answer, even a failure, goes unused. Everything a
// host sees (mattes on disk, progress lines, the error line) happens in
// the order the frames would take one by one: progress lines are printed
// on the main thread when a write is collected, a helper's failure is
// raised when its frame's turn comes, and an error on the main thread
// first finishes the write in flight, as it would have ended before the
// failing frame began.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error_exit.h"
#include "mask_acquisition.h"
#include "platform/image_io.h"
#include "platform/motion.h"
#include "run_state.h"

// Fast mode segments keyframes ahead only up to this interval: the frames
// in between are decoded ahead, about 9 MB each at 1920 x 1080.
constexpr int maxKeyAhead = 8;

// What the frame loop asks of each frame besides its pixels.
struct FrameNeeds {
    bool thumbnail = false;      // for the cut test (shot_change.h)
    bool motion = false;         // fast mode's motion from the frame before (fast_mode.h)
    bool trustedMotion = false;  // the same, checked both ways, for --motion-smooth (motion_smoothing.h)
    int segmentAhead = 0;        // frames segmented at once on helpers; 0: the frame loop segments
    int keyAhead = 0;            // fast mode's interval, to segment planned keyframes ahead; 0: never
};

struct DecodedFrame {
    RgbImage image;
    std::optional<Thumbnail> thumbnail;
    // From the frame before; none for the first frame and where the flow
    // cannot take either frame.
    std::optional<FrameMotion> motion;
    std::optional<TrustedMotion> trusted;  // the same, checked both ways
    std::optional<SegmentedAhead> ahead;   // where it was segmented ahead
};

class FramePipeline {
public:
    FramePipeline(const RunState& state, FrameNeeds needs = {});
    ~FramePipeline();  // waits for the helpers, telling those that wait on the plan to stop
    FramePipeline(const FramePipeline&) = delete;
    FramePipeline& operator=(const FramePipeline&) = delete;

    // The next of the run's frames (state.frameNames), in order, while any
    // remain, and starts decoding those after it; none when it is not a
    // decodable image. Rethrows a helper's std::bad_alloc.
    std::optional<DecodedFrame> nextFrame();

    // Fast mode has settled frame `index` (the last taken): whether it is a
    // keyframe.
    void framePlanned(int64_t index, bool keyframe);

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
    // What fast mode has planned, for the helpers that segment keyframes
    // ahead; `stopping`: the run is ending, nothing more is planned.
    struct Plan {
        enum Frame : char { unknown, segmentingAhead, keyframe, notKeyframe };
        std::mutex lock;
        std::condition_variable changed;
        int64_t planned = -1;
        std::vector<Frame> frames;
        bool stopping = false;
        std::mutex aheadSlot;  // slot 1, one keyframe ahead at a time
    };
    Plan plan_;
    std::future<std::optional<std::string>> writing_;  // the error message, if any
    int64_t writingFrame_ = 0;
    // Helpers still decoding are waited for before the error line.
    void stopHelpers();
    FinishBeforeErrorExit finishOnError_{[this] {
        stopHelpers();
        finishWrite();
    }};
};
