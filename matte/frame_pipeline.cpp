#include "frame_pipeline.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <new>
#include <utility>

#include "keyframe_plan.h"
#include "mask_writer.h"
#include "platform/helper_thread.h"
#include "shot_change.h"

namespace {

// The segmenter's answer for a frame, or what it failed with, to be raised
// only when (and if) the frame loop comes to ask.
SegmentedAhead segmentAhead(Segmenter& segmenter, const RgbImage& image, const std::string& path, int slot,
                            MaskSize size)
{
    SegmentedAhead answer;
    try {
        answer.mask = foregroundMask(segmenter, image, path, slot, size);
    } catch (...) {
        answer.failure = std::current_exception();
    }
    return answer;
}

}  // namespace

FramePipeline::FramePipeline(const RunState& state, FrameNeeds needs, FrameSpan span)
    : state_(state), frameCount_(state.frames->count()), keepUndecided_(!state.frames->readsAgainCheaply()),
      needs_(needs), span_(span),
      ahead_(needs.keyInterval > 1 ? static_cast<size_t>(std::clamp(
                                         needs.keyInterval, 2, keepUndecided_ ? maxFramesAheadKept : maxFramesAhead))
                                   : static_cast<size_t>(std::max(needs.lanes, 1)) + 1)
{
    if (span_.counted <= 0)
        span_ = {span_.begin, 0, frameCount_};
    started_ = span_.begin;
    windowStart_ = span_.begin;
    state_.frames->startAt(span_.begin > 0 ? span_.begin - 1 : span_.begin);
    needs_.lanes = std::max(needs_.lanes, 1);
    laneFrame_.assign(static_cast<size_t>(needs_.lanes), -1);
    for (int lane = 0; lane < needs_.lanes; ++lane)
        lanes_.push_back(onOwnThread("lane", [this, lane] { laneLoop(lane); }));
}

FramePipeline::~FramePipeline()
{
    stopHelpers();
}

// Ends the lanes before waiting for the decode helpers. Both use this object's window and lock, so
// neither may outlive it. A second call finds no lane left to join.
void FramePipeline::stopHelpers()
{
    {
        // Released before the joins: a lane needs the lock to put its answer away and see
        // stopping_.
        const std::lock_guard<std::mutex> held(lock_);
        stopping_ = true;
        for (size_t lane = 0; lane < laneFrame_.size(); ++lane)
            if (laneFrame_[lane] >= 0)
                stopForegroundMask(*state_.segmenter, static_cast<int>(lane));
    }
    changed_.notify_all();
    for (std::thread& lane : lanes_)
        lane.join();
    lanes_.clear();
    decoding_.clear();  // waits for each helper
    if (leadIn_.valid())
        leadIn_.wait();
}

// The slot of a frame, or null when the loop has passed it or its decode has not been started. The
// caller holds lock_, and the pointer is good only while the frame stays in the window.
FramePipeline::Slot* FramePipeline::slot(int64_t index)
{
    if (index < windowStart_ || index >= windowStart_ + static_cast<int64_t>(window_.size()))
        return nullptr;
    return &window_[static_cast<size_t>(index - windowStart_)];
}

std::vector<int64_t> FramePipeline::wanted()
{
    std::vector<int64_t> frames;
    const int64_t end = windowStart_ + static_cast<int64_t>(window_.size());
    if (needs_.keyInterval <= 1) {
        for (int64_t i = windowStart_; i < end; ++i)
            frames.push_back(i);
        return frames;
    }
    // The keys: those the loop has keyed and waits on, the first frame,
    // and the first frame of each shot.
    for (int64_t i = windowStart_; i < end; ++i) {
        const Slot& s = *slot(i);
        if (s.decision == Slot::key ? !s.answered
                                    : s.decision == Slot::undecided && s.decoded &&
                                          (s.newShot || i == span_.begin || i % keyGrid == 0))
            frames.push_back(i);
    }
    // The keys the plan expects, from the latest keyframe on: the frame
    // after a keyframe without a subject, else the interval-th frame after
    // it or the first of a shot before that, as far as the frames are known.
    // Where the loop expects a key sooner, the plan's next key moves on.
    int64_t key = needs_.expectAhead && likelyNextKey_ < 0 ? lastKey_ : -1;
    while (key >= 0) {
        const Slot* at = key == lastKey_ ? nullptr : slot(key);
        const bool noSubject = at ? at->run == Slot::done && !at->answer.failure && !at->answer.mask
                                  : key == lastKey_ && !lastKeyHadSubject_;
        int64_t next = noSubject ? key + 1 : std::min(key + needs_.keyInterval, (key / keyGrid + 1) * keyGrid);
        if (!noSubject) {
            for (int64_t i = key + 1; i <= next; ++i) {
                const Slot* s = slot(i);
                if (!s)
                    continue;  // passed by the loop: no shot starts there
                if (!s->decoded) {
                    next = -1;  // not known yet
                    break;
                }
                if (s->newShot) {
                    next = i;
                    break;
                }
            }
        }
        const Slot* planned = next >= 0 ? slot(next) : nullptr;
        if (!planned || !planned->decoded || planned->decision == Slot::notKey)
            break;
        frames.push_back(next);
        key = next;
    }
    // Where every frame is likely keyed, the one after the likely key too:
    // a lane takes it as soon as one is free rather than once the loop
    // has carried a mask to the likely key and seen it stray.
    if (needs_.expectAhead && likelyNextKey_ >= 0) {
        const int64_t likelyKeys = likelyNextKey_ - lastKey_ == 1 ? 2 : 1;
        for (int64_t likely = likelyNextKey_; likely < likelyNextKey_ + likelyKeys; ++likely) {
            const Slot* next = slot(likely);
            if (!next || !next->decoded || next->decision != Slot::undecided)
                break;
            frames.push_back(likely);
        }
    }
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    return frames;
}

bool FramePipeline::keepsUndecided() const
{
    return keepUndecided_ || likelyNextKey_ >= 0;
}

// The frame a free lane should take, or -1. One the loop is waiting for goes before the forecast,
// and among equals the earliest wins. Frames that could not be decoded are never ready.
int64_t FramePipeline::nextToSegment()
{
    const auto ready = [&](int64_t i) {
        const Slot* s = slot(i);
        return s && s->readable && s->run == Slot::idle;
    };
    for (int64_t i = windowStart_; i < windowStart_ + static_cast<int64_t>(window_.size()); ++i)
        if (slot(i)->urgent && ready(i))
            return i;
    for (const int64_t i : wanted())
        if (ready(i))
            return i;
    return -1;
}

void FramePipeline::replan()
{
    const std::vector<int64_t> frames = wanted();
    // A run the plan no longer expects goes on while no frame waits for a
    // lane (beyond the free ones and those already asked to stop): the
    // loop may key its frame yet (its stray keying an earlier frame
    // first), and a stop loses all the run has done. One whose frame the
    // loop has passed stops at once.
    int64_t waiting = 0;
    for (const int64_t running : laneFrame_)
        waiting -= running < 0 || slot(running)->stopAsked;
    for (int64_t i = windowStart_; i < windowStart_ + static_cast<int64_t>(window_.size()); ++i) {
        Slot& s = *slot(i);
        const bool isWanted = std::binary_search(frames.begin(), frames.end(), i);
        if (s.image && s.run == Slot::idle && !s.urgent && !(keepsUndecided() && s.decision == Slot::undecided) &&
            !isWanted)
            s.image.reset();
        waiting += s.readable && s.run == Slot::idle && (s.urgent || isWanted);
    }
    std::vector<size_t> byLatest(laneFrame_.size());
    for (size_t lane = 0; lane < byLatest.size(); ++lane)
        byLatest[lane] = lane;
    std::sort(byLatest.begin(), byLatest.end(), [&](size_t a, size_t b) { return laneFrame_[a] > laneFrame_[b]; });
    for (const size_t lane : byLatest) {
        Slot* s = laneFrame_[lane] >= 0 ? slot(laneFrame_[lane]) : nullptr;
        if (!s || s->stopAsked || s->urgent || std::binary_search(frames.begin(), frames.end(), laneFrame_[lane]))
            continue;
        if (s->decision != Slot::notKey) {
            if (waiting <= 0)
                continue;
            --waiting;
        }
        s->stopAsked = true;
        stopForegroundMask(*state_.segmenter, static_cast<int>(lane));
    }
    // What the loop has passed and no lane runs leaves the window.
    while (!window_.empty() && window_.front().run != Slot::running &&
           (window_.front().decision == Slot::notKey || window_.front().answered)) {
        window_.pop_front();
        ++windowStart_;
    }
    changed_.notify_all();
}

SegmentedAhead FramePipeline::segment(int64_t index, std::shared_ptr<const RgbImage> image, int lane)
{
    if (!image) {
        try {
            std::optional<RgbImage> again = state_.frames->again(index);
            if (!again)  // a file changed since it was read
                throw SegmentationFailed(state_.frames->unreadable(index));
            image = std::make_shared<const RgbImage>(std::move(*again));
        } catch (...) {
            return {std::nullopt, std::current_exception()};
        }
    }
    MaskSize size;
    if (needs_.keyMasksCarriedSize)
        if (const std::optional<PlaneSize> carried = carriedSize(image->width, image->height))
            size = {carried->width, carried->height};
    return segmentAhead(*state_.segmenter, *image, state_.frames->framePath(index), lane, size);
}

void FramePipeline::laneLoop(int lane)
{
    std::unique_lock<std::mutex> held(lock_);
    for (;;) {
        int64_t index = -1;
        changed_.wait(held, [&] { return stopping_ || (index = nextToSegment()) >= 0; });
        if (stopping_)
            return;
        Slot& s = *slot(index);
        s.run = Slot::running;
        s.lane = lane;
        s.stopAsked = false;
        laneFrame_[static_cast<size_t>(lane)] = index;
        std::shared_ptr<const RgbImage> image = s.image;
        held.unlock();
        SegmentedAhead answer = segment(index, std::move(image), lane);
        held.lock();
        laneFrame_[static_cast<size_t>(lane)] = -1;
        Slot& after = *slot(index);  // a running frame stays in the window
        if (after.stopAsked) {
            after.run = Slot::idle;  // may be wanted again
        } else {
            after.run = Slot::done;
            after.answer = std::move(answer);
            after.image.reset();
        }
        replan();
    }
}

std::optional<DecodedFrame> FramePipeline::decodeFrame(int64_t index, FrameChain& chain)
{
    const auto publish = [&](std::shared_ptr<const RgbImage> image, bool newShot) {
        if (index < span_.begin)
            return;  // the lead-in: no lane takes it
        const std::lock_guard<std::mutex> held(lock_);
        Slot& s = *slot(index);
        s.newShot = newShot;
        s.decoded = true;
        s.readable = image != nullptr;
        // Kept only for a frame the lanes will take (keepsUndecided): another
        // one, should the loop key it after all, is decoded again.
        const std::vector<int64_t> frames = wanted();
        if (keepsUndecided() || std::binary_search(frames.begin(), frames.end(), index))
            s.image = std::move(image);
        replan();
    };
    std::optional<RgbImage> decoded = state_.frames->inTurn(index);
    if (!decoded) {
        chain.sendThumbnail(std::nullopt);
        chain.sendFlow({});
        publish(nullptr, false);
        return std::nullopt;
    }
    auto image = std::make_shared<const RgbImage>(std::move(*decoded));
    DecodedFrame frame;
    frame.index = index;
    frame.width = image->width;
    frame.height = image->height;
    const bool flows = needs_.motion || needs_.trustedMotion;
    std::optional<GrayFrame> gray;
    if (needs_.shots || flows)
        gray = grayFrameOf(*image);
    if (needs_.shots) {
        Thumbnail own = thumbnailOf(*gray);
        chain.sendThumbnail(own);
        const std::optional<Thumbnail> before =
            chain.previousThumbnail.valid() ? chain.previousThumbnail.get() : std::optional<Thumbnail>();
        frame.newShot = before && startsNewShot(*before, own);
    } else {
        chain.sendThumbnail(std::nullopt);
    }
    // The lanes may start on it now; the motion takes longer.
    publish(image, frame.newShot);
    const FlowDetail detail = needs_.trustedMotion ? FlowDetail::fine : FlowDetail::fast;
    const auto flowImage = [&gray](FlowDetail of) -> std::shared_ptr<const FlowImage> {
        std::optional<FlowImage> small = flowImageOf(*gray, of);
        return small ? std::make_shared<const FlowImage>(std::move(*small)) : nullptr;
    };
    FlowImages own;
    if (flows)
        own.motion = flowImage(detail);
    if (needs_.motion && needs_.trustedMotion)
        own.carry = flowImage(FlowDetail::fast);
    image.reset();
    gray.reset();
    chain.sendFlow(own);
    FlowImages before;
    if ((own.motion || own.carry) && chain.previousFlow.valid()) {
        before = chain.previousFlow.get();
        if (chain.motionTurn.valid() && (before.motion || before.carry))
            chain.motionTurn.wait();
        if (own.motion && before.motion) {
            if (std::optional<FrameMotion> motion = motionBetween(*before.motion, *own.motion, detail)) {
                if (needs_.trustedMotion)
                    frame.motion = trustedMotionOf(std::move(*motion), *before.motion, *own.motion);
                else
                    frame.motion = TrustedMotion{std::move(*motion), {}, {}};
            }
        }
        if (own.carry && before.carry)
            frame.carryMotion = motionBetween(*before.carry, *own.carry, FlowDetail::fast);
    }
    return frame;
}

void FramePipeline::startDecode(int64_t index)
{
    std::promise<FlowImages> flowReady;
    FlowOfFrame flow = flowReady.get_future().share();
    std::promise<std::optional<Thumbnail>> thumbnailReady;
    ThumbnailOfFrame thumbnail = thumbnailReady.get_future().share();
    std::promise<void> motionDone;
    MotionTurn motionTurn;
    if (static_cast<int>(motionsDone_.size()) == motionsAtOnce) {
        motionTurn = std::move(motionsDone_.front());
        motionsDone_.pop_front();
    }
    motionsDone_.push_back(motionDone.get_future().share());
    const bool leadIn = index < span_.begin;
    if (!leadIn) {
        const std::lock_guard<std::mutex> held(lock_);
        window_.push_back({});
    }
    (leadIn ? leadIn_ : decoding_.emplace_back()) = (onHelperThread("decode", [this, index, previousFlow = lastFlow_,
                                                  previousThumbnail = lastThumbnail_, motionTurn = std::move(motionTurn),
                                                  flowReady = std::move(flowReady),
                                                  thumbnailReady = std::move(thumbnailReady),
                                                  motionDone = std::move(motionDone)]() mutable {
        // The thumbnail and the flow image go to the frame after as soon as
        // they are known (none where this frame cannot be decoded or the
        // flow cannot take it), or the failure that stopped them; its turn
        // at the motion, once this one's is over, however.
        bool thumbnailSent = false, flowSent = false;
        struct TurnOver {
            std::promise<void>& done;
            ~TurnOver() { done.set_value(); }
        } turnOver{motionDone};
        FrameChain chain{previousFlow, previousThumbnail, motionTurn,
                         [&](std::optional<Thumbnail> own) {
                             thumbnailReady.set_value(std::move(own));
                             thumbnailSent = true;
                         },
                         [&](FlowImages own) {
                             flowReady.set_value(std::move(own));
                             flowSent = true;
                         }};
        try {
            return decodeFrame(index, chain);
        } catch (...) {
            if (!thumbnailSent)
                thumbnailReady.set_exception(std::current_exception());
            if (!flowSent)
                flowReady.set_exception(std::current_exception());
            throw;
        }
    }));
    lastFlow_ = std::move(flow);
    lastThumbnail_ = std::move(thumbnail);
}

std::optional<DecodedFrame> FramePipeline::nextFrame()
{
    if (started_ == span_.begin && span_.begin > 0 && !leadIn_.valid())
        startDecode(span_.begin - 1);
    if (decoding_.empty() && started_ < frameCount_)
        startDecode(started_++);
    if (leadIn_.valid() && !leadIn_.get())
        exitWithError(state_.frames->unreadable(span_.begin - 1));
    std::optional<DecodedFrame> frame = decoding_.front().get();
    decoding_.pop_front();
    // After a frame that cannot be read the run ends: nothing more to start.
    while (frame && decoding_.size() < ahead_ && started_ < frameCount_)
        startDecode(started_++);
    return frame;
}

void FramePipeline::keyed(int64_t index, int64_t likelyNext)
{
    const std::lock_guard<std::mutex> held(lock_);
    slot(index)->decision = Slot::key;
    lastKey_ = index;
    lastKeyHadSubject_ = true;  // until its answer says otherwise
    likelyNextKey_ = likelyNext > index ? likelyNext : -1;
    replan();
}

// The loop's decision against a keyframe: drops a mask made ahead for it, and replan stops a lane
// still working on one.
void FramePipeline::notKeyed(int64_t index)
{
    const std::lock_guard<std::mutex> held(lock_);
    Slot& s = *slot(index);
    s.decision = Slot::notKey;
    s.image.reset();
    s.answer = {};
    replan();
}

// Blocks until the frame's answer is there and hands it over once; a failure comes back inside it
// instead of being thrown. The frame must have been decoded, or no lane would ever take it.
SegmentedAhead FramePipeline::keyMask(int64_t index)
{
    std::unique_lock<std::mutex> held(lock_);
    Slot* s = slot(index);
    s->urgent = true;
    // Every lane busy with frames after it: the latest gives way.
    if (s->run == Slot::idle &&
        std::find(laneFrame_.begin(), laneFrame_.end(), -1) == laneFrame_.end()) {
        const auto latest = std::max_element(laneFrame_.begin(), laneFrame_.end());
        Slot* other = slot(*latest);
        // With lanes on 12 and 15 while 10 is asked for, 15 is stopped and returns to idle, and
        // its lane then finds 10 first as urgent. If 15 is already stopping, a lane is about to
        // come free anyway.
        if (other && !other->urgent && !other->stopAsked) {
            other->stopAsked = true;
            stopForegroundMask(*state_.segmenter, static_cast<int>(latest - laneFrame_.begin()));
        }
    }
    replan();
    changed_.wait(held, [&] { return slot(index)->run == Slot::done; });
    s = slot(index);
    SegmentedAhead answer = std::move(s->answer);
    s->answer = {};
    // A failure counts as a subject, so the forecast does not expect the very next frame to be a
    // key.
    if (index == lastKey_)
        lastKeyHadSubject_ = answer.failure || answer.mask;
    s->image.reset();
    s->urgent = false;
    // Lets replan drop the slot, so the answer must have been moved out by now and s is not to be
    // used afterwards.
    s->answered = true;
    replan();
    return answer;
}

// Writes one matte on a helper while the loop goes on. Finishing the write before it first keeps
// one write at a time, and brings up its error or progress line before this one begins.
void FramePipeline::startWrite(std::shared_ptr<const ByteMatte> byteMatte, int64_t frameNumber)
{
    finishWrite();
    writingFrame_ = frameNumber;
    writing_ = onHelperThread("write", [matte = std::move(byteMatte), frameNumber, outDir = state_.args.outDir,
                                        width = state_.frameWidth, height = state_.frameHeight] {
        return writeMaskPng(*matte, frameNumber, outDir, width, height);
    });
}

// Waits for the matte being written, if there is one, and ends the run if it failed. Needed after
// the last startWrite too, as nothing else reports that write.
void FramePipeline::finishWrite()
{
    if (!writing_.valid())
        return;
    const std::optional<std::string> error = writing_.get();  // leaves writing_ empty
    if (error)
        exitWithError(*error);
    const int64_t counted = writingFrame_ - span_.firstCounted;
    // Every fifth matte and the last: a span of 12 reports 5, 10 and 12. The flush makes the line
    // visible at once when output goes to a pipe.
    if (counted % 5 == 0 || counted == span_.counted) {
        std::printf("core %lld/%lld\n", static_cast<long long>(counted), static_cast<long long>(span_.counted));
        std::fflush(stdout);
    }
}

InOrderStage::InOrderStage(size_t depth) : depth_(depth)
{
    // With a depth of 0 there is no thread, and add runs each job itself.
    if (depth_ > 0)
        thread_ = onOwnThread("mattes", [this] { run(); });
}

InOrderStage::~InOrderStage()
{
    if (!thread_.joinable())
        return;
    {
        const std::lock_guard<std::mutex> held(lock_);
        stopping_ = true;
        // Jobs not yet begun are dropped; the join then waits only for the one running. Call drain
        // first if they must be done.
        jobs_.clear();
    }
    changed_.notify_all();
    thread_.join();
}

void InOrderStage::run()
{
    // Makes exitWithError throw on this thread, so that a job's error becomes failure_ and is
    // raised by the loop.
    const ErrorsGoToTheLoop handedOn;
    std::unique_lock<std::mutex> held(lock_);
    for (;;) {
        changed_.wait(held, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_)
            return;
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        if (failed_)
            continue;
        // Set before the lock is let go; otherwise drain could see an empty queue while the last
        // job still runs.
        busy_ = true;
        held.unlock();
        changed_.notify_all();
        std::exception_ptr failure;
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        job = nullptr;  // what it holds goes before the loop hears it is done
        held.lock();
        busy_ = false;
        if (failure) {
            failed_ = true;
            failure_ = failure;
            jobs_.clear();
        }
        changed_.notify_all();
    }
}

// Raises a stored failure on the caller's thread, once, since the exchange empties failure_. Other
// kinds of exception than the two caught go on to the caller.
void InOrderStage::raiseFailure(std::unique_lock<std::mutex>& held)
{
    if (!failure_)
        return;
    const std::exception_ptr failure = std::exchange(failure_, nullptr);
    // The error path may run other work first, and a step of it that came back to add or drain
    // would lock up on a mutex still held.
    held.unlock();
    try {
        std::rethrow_exception(failure);
    } catch (const ErrorForTheLoop& error) {
        exitWithError(error.message);
    } catch (const std::bad_alloc&) {
        exitOutOfMemory();
    }
}

void InOrderStage::add(std::function<void()> job)
{
    if (depth_ == 0) {
        job();
        return;
    }
    std::unique_lock<std::mutex> held(lock_);
    // Holds the caller back while the queue is full. The running job does not count: a depth of 2
    // allows two waiting beside it. A failure ends the wait too.
    changed_.wait(held, [&] { return failed_ || jobs_.size() < depth_; });
    raiseFailure(held);
    if (failed_)
        return;  // its error is taken already: nothing more is made
    jobs_.push_back(std::move(job));
    held.unlock();
    changed_.notify_all();
}

// Waits until no job is queued or running. With no add to follow, this is where a failure of the
// last job comes out.
void InOrderStage::drain()
{
    if (depth_ == 0)
        return;
    std::unique_lock<std::mutex> held(lock_);
    changed_.wait(held, [&] { return jobs_.empty() && !busy_; });
    raiseFailure(held);
}
