#pragma once

// The work around the frame loop, overlapped with it. Helpers decode the
// frames ahead of the loop and work out what it reads off their pixels
// (FrameNeeds: whether a frame starts a new shot, its motion from the
// frame before). Lanes, threads of their own, segment frames ahead, as
// many at once as the segmenter takes: with the model on every frame,
// each frame in turn; in fast mode, the frames that will be keyed (the
// first of each shot) and those the plan expects to be (the interval-th
// after the latest keyframe, from where the loop has got to), earliest
// first. A frame the loop keys unforeseen (its carry strays) goes before
// them all; a run the plan no longer expects goes on until a frame waits
// for its lane (the loop may key its frame yet), and stops once the loop
// has passed its frame. Another helper encodes and writes the matte of
// the frame before.
//
// Everything a host sees (mattes on disk, progress lines, the error line)
// happens in the order the frames would take one by one: a frame's answer
// is used only if the loop keys the frame, and its failure raised only
// then; progress lines are printed on the frame loop's thread when a write
// is collected; an error on that thread first finishes the write in
// flight, as it would have ended before the failing frame began.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error_exit.h"
#include "mask_acquisition.h"
#include "platform/image_io.h"
#include "platform/motion/motion.h"
#include "run_state.h"

// Fast mode decodes at most this many frames ahead of the loop (about
// 9 MB each at 1920 x 1080): enough to see the planned keyframe and the
// cuts before it, at intervals up to this.
constexpr int maxFramesAhead = 8;
// The same where the frames decoded ahead keep their pixels until the loop
// decides on them (a video's): at 1080p four were as fast as eight in fast
// mode at intervals 8 to 32 and held 35-50 MB less (on the EPYC
// docs/performance.md names).
constexpr int maxFramesAheadKept = 4;

// What the frame loop asks of each frame besides its pixels.
struct FrameNeeds {
    bool shots = false;          // whether it starts a new shot (shot_change.h)
    bool motion = false;         // fast mode's motion from the frame before (fast_mode.h)
    bool trustedMotion = false;  // the same, checked both ways, for --motion-smooth (motion_smoothing.h)
    int keyInterval = 1;         // fast mode's interval; 1: every frame is segmented
    int lanes = 1;               // frames segmented at once, ahead of the loop
    // Fast mode segments the keyframes its plan expects ahead too, not only
    // those it will certainly key: a run is lost where a drift keys an
    // earlier frame, which spare cores afford.
    bool expectAhead = true;
    // Keyframes' masks at the size fast mode carries them at (keyframe_plan.h),
    // for --motion-smooth, which makes its mattes there.
    bool keyMasksCarriedSize = false;
};

// The frames a run takes and how its progress lines count them.
struct FrameSpan {
    // The first frame the loop takes; the one before it, if any, is decoded
    // for its thumbnail and flow image alone (its cut test and motion).
    int64_t begin = 0;
    // Progress counts the frames from this one, this many (0: the clip).
    int64_t firstCounted = 0;
    int64_t counted = 0;
};

// A frame as the loop takes it: what the helpers read off its pixels.
struct DecodedFrame {
    int64_t index = 0;
    int64_t width = 0;
    int64_t height = 0;
    bool newShot = false;
    // From the frame before; none for the first frame and where the flow
    // cannot take either frame. Trust only for trustedMotion.
    std::optional<TrustedMotion> motion;
    // Fast mode's own, where `motion` is --motion-smooth's finer one (both
    // asked for): the finer flow's misses would make carries stray sooner.
    std::optional<FrameMotion> carryMotion;
};

class FramePipeline {
public:
    FramePipeline(const RunState& state, FrameNeeds needs, FrameSpan span = {});
    ~FramePipeline();  // stops the lanes and waits for the helpers
    FramePipeline(const FramePipeline&) = delete;
    FramePipeline& operator=(const FramePipeline&) = delete;

    // The next of the run's frames (state.frames), in order, while any
    // remain; none when it cannot be read. Rethrows a helper's
    // std::bad_alloc.
    std::optional<DecodedFrame> nextFrame();

    // The loop keys frame `index` (the last taken), or does not: the plan
    // of what to segment ahead follows. `likelyNext`, when later than
    // `index`: a frame that will likely be keyed too, segmented ahead
    // before the plan's keys (and where it is the next frame, the one
    // after it as well).
    void keyed(int64_t index, int64_t likelyNext = -1);
    void notKeyed(int64_t index);
    // The segmenter's answer for keyed frame `index`: from the lane that
    // segmented it ahead, or segmented now before anything else.
    SegmentedAhead keyMask(int64_t index);

    // Collects the previous write (finishWrite), then starts this one.
    // Its progress line counts the frame within the span.
    void startWrite(std::shared_ptr<const ByteMatte> byteMatte, int64_t frameNumber);
    // Waits for the write in flight: ends the run with its error, or prints
    // its progress line when one is due.
    void finishWrite();

private:
    // A frame from its decode to the loop's last word on it.
    struct Slot {
        std::shared_ptr<const RgbImage> image;  // while a lane is to take it
        bool decoded = false;                   // whether newShot and readable are known
        bool readable = false;                  // it decodes
        bool newShot = false;
        enum Decision : char { undecided, key, notKey } decision = undecided;
        bool urgent = false;                    // the loop waits for its answer
        bool answered = false;                  // the loop has it
        enum Run : char { idle, running, done } run = idle;
        int lane = -1;
        bool stopAsked = false;
        SegmentedAhead answer;
    };
    // A frame's flow images: the one its motion is measured on, and fast
    // mode's own where that one is --motion-smooth's (carryMotion).
    struct FlowImages {
        std::shared_ptr<const FlowImage> motion;
        std::shared_ptr<const FlowImage> carry;
    };
    using FlowOfFrame = std::shared_future<FlowImages>;
    using ThumbnailOfFrame = std::shared_future<std::optional<Thumbnail>>;
    using MotionTurn = std::shared_future<void>;  // ready once a frame's motion is worked out, however
    // What a frame's decode helper waits for from the helpers before it, and
    // passes on to those after it.
    struct FrameChain {
        const FlowOfFrame& previousFlow;            // the frame before's flow images
        const ThumbnailOfFrame& previousThumbnail;  // and thumbnail
        const MotionTurn& motionTurn;               // motionsAtOnce frames before: its motion is done
        std::function<void(std::optional<Thumbnail>)> sendThumbnail;
        std::function<void(FlowImages)> sendFlow;
    };
    // The optical flow of a frame holds about 30 MB at 1920 x 1080 while it
    // is worked out, both ways: only this many frames at once, in order.
    static constexpr int motionsAtOnce = 2;

    void startDecode(int64_t index);  // of the frame before span.begin: the lead-in
    // On a decode helper: frame `index` with what the needs ask, its image
    // published to the lanes once its cut test is known.
    std::optional<DecodedFrame> decodeFrame(int64_t index, FrameChain& chain);
    void laneLoop(int lane);
    // On a lane: the segmenter's answer for frame `index`, its image decoded
    // again where none was kept.
    SegmentedAhead segment(int64_t index, std::shared_ptr<const RgbImage> image, int lane);
    Slot* slot(int64_t index);  // lock held; null outside the window
    // Lock held: the frames to segment ahead, earliest first: the keys and
    // the frames the plan expects to be keys.
    std::vector<int64_t> wanted();
    // Lock held: the frame a free lane takes next (the one the loop waits
    // on first), -1 for none.
    int64_t nextToSegment();
    // Lock held: whether the frames the loop has not decided on keep their
    // images: a video's always; a folder's while the carries stray soon
    // after their keys (a likely next key), where most keys come
    // unforeseen and each would be decoded again on its lane.
    bool keepsUndecided() const;
    // Lock held: stops runs no longer wanted, lets go of the frames the loop
    // has passed, and wakes the lanes and the loop.
    void replan();
    void stopHelpers();

    const RunState& state_;
    int64_t frameCount_;
    // Frames the loop has not yet decided on keep their images, where
    // decoding one again is dear: at most the frames decoded ahead.
    bool keepUndecided_;
    FrameNeeds needs_;
    FrameSpan span_;
    size_t ahead_;  // frames decoded ahead of the one taken last
    int64_t started_ = 0;
    std::deque<std::future<std::optional<DecodedFrame>>> decoding_;
    std::future<std::optional<DecodedFrame>> leadIn_;  // none: it decoded
    FlowOfFrame lastFlow_;            // of the frame started last, for the motion of the next
    ThumbnailOfFrame lastThumbnail_;  // the same, for its cut test
    std::deque<MotionTurn> motionsDone_;  // of the last motionsAtOnce frames started

    // The window of frames, the plan and the lanes, under one lock.
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Slot> window_;  // frames windowStart_ .. started_ - 1
    int64_t windowStart_ = 0;
    int64_t lastKey_ = -1;     // the loop's latest keyframe
    bool lastKeyHadSubject_ = true;
    int64_t likelyNextKey_ = -1;
    bool stopping_ = false;
    std::vector<int64_t> laneFrame_;  // what each lane runs, -1 for none
    std::vector<std::thread> lanes_;

    std::future<std::optional<std::string>> writing_;  // the error message, if any
    int64_t writingFrame_ = 0;
    // Helpers still at work are stopped and waited for before the error line.
    FinishBeforeErrorExit finishOnError_{[this] {
        stopHelpers();
        finishWrite();
    }};
};

// Jobs done in the order given on a thread of its own, at most `depth`
// waiting (0: each done at once on the caller's thread). Fast mode's frame
// loop waits on keyframes' model runs, and a keyframe settles the frames
// held before it all at once: the mattes of those frames are made here
// meanwhile, while the loop goes on carrying the next frames and asks for
// their keys sooner.
//
// A job that fails ends the stage: the jobs after it are dropped, and its
// error (ErrorForTheLoop, error_exit.h, or any exception) is taken on the
// loop's thread at its next add or drain, as if the job had run there. The
// loop's own error path drains the stage first, so the error a host sees
// is that of the earliest frame.
class InOrderStage {
public:
    explicit InOrderStage(size_t depth);
    ~InOrderStage();  // drops the jobs not begun and waits for the one in hand
    InOrderStage(const InOrderStage&) = delete;
    InOrderStage& operator=(const InOrderStage&) = delete;

    // Waits while `depth` jobs wait.
    void add(std::function<void()> job);
    // Waits until every job given is done: what they change may then be
    // read on this thread.
    void drain();

private:
    void run();
    // Lock held: takes a failed job's error on this thread, once.
    void raiseFailure(std::unique_lock<std::mutex>& held);

    size_t depth_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
    bool stopping_ = false;
    bool failed_ = false;
    std::exception_ptr failure_;  // not yet taken
    std::thread thread_;
    FinishBeforeErrorExit drainFirst_{[this] { drain(); }};
};
