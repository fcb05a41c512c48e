#pragma once

// The mattes of a run from its raw masks (fast_mode.h): the blend with the
// past, plain or along the motion (motion_smoothing.h), and the matte
// repeated on frames without a subject. A run that starts in the middle of
// a clip (clip_range.h) does not know its past, so it follows several at
// once, each a state of its own fed the same masks: a matte is handed on
// only where all of them give the same bytes, and once they hold the same
// floats one goes on alone.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "error_exit.h"
#include "fast_mode.h"
#include "motion_smoothing.h"
#include "run_state.h"

class PastStates {
public:
    // `state`'s own past is the first followed; with `unknownPast`, also an
    // all-0 and an all-2 matte (every matte lies between them). `sink` takes
    // the mattes they agree on, in frame order.
    PastStates(RunState& state, bool unknownPast, MatteSink sink);
    PastStates(const PastStates&) = delete;
    PastStates& operator=(const PastStates&) = delete;
    ~PastStates();

    // Takes the next frame's raw mask.
    void add(FrameMask frame);
    // No frame follows: hands on the last mattes.
    void finish();

    // Only the mattes of frames `from` to `through` are handed on.
    void handOnOnly(int64_t from, int64_t through)
    {
        from_ = from;
        through_ = through;
    }
    // The first of those frames whose mattes disagreed, -1 while none has;
    // nothing from it on is handed on.
    int64_t disagreement() const { return disagreement_; }
    // The frames without a subject among those handed on.
    int64_t emptyHandedOn() const { return emptyHandedOn_; }
    // The latest frame whose matte is settled (handed on or not), -1 for none.
    int64_t settledThrough() const { return settled_; }
    // Whether several pasts are still followed: only then can they disagree.
    bool followsSeveral() const { return pasts_.size() > 1; }

private:
    struct Past {
        RunState own;  // a copy's settings and size; the first is `state`
        RunState* state = nullptr;
        std::unique_ptr<MotionSmoother> smoother;  // for --motion-smooth
        struct Out {
            std::shared_ptr<const ByteMatte> matte;
            int64_t index;
            int64_t emptySoFar;
        };
        std::vector<Out> out;
    };
    void addTo(Past& past, FrameMask frame);
    void settle();

    std::vector<std::unique_ptr<Past>> pasts_;
    MatteSink sink_;
    int64_t from_ = 0;
    int64_t through_ = INT64_MAX;
    int64_t disagreement_ = -1;
    int64_t emptyHandedOn_ = 0;
    int64_t lastEmptySoFar_ = 0;
    int64_t settled_ = -1;
    // An error while the sink runs hands on nothing more; an error elsewhere
    // first hands on the frames waiting, as the end of the input would.
    bool sinking_ = false;
    FinishBeforeErrorExit waitingFirst_{[this] {
        if (!sinking_)
            finish();
    }};
};
