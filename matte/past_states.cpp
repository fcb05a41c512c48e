/*
 * Turns raw masks into mattes and passes one to the sink once every followed past agrees on it.
 * Each add() feeds the mask to all pasts, whose mattes gather in their own out lists, directly or
 * through a smoother that may hold some back. settle() then compares the lists entry by entry, so
 * the pasts must be fed alike and yield the same frames in the same order. finish() drains the
 * smoothers after the last mask.
 */
#include "past_states.h"

#include <algorithm>
#include <cstring>

#include "checked_math.h"
#include "mask_acquisition.h"
#include "mask_shaping.h"

namespace {

// Compares bits, so 0.0 and -0.0 count as different. Two missing mattes are the same; one missing
// is not.
bool sameFloats(const std::optional<FrameVector<float>>& a, const std::optional<FrameVector<float>>& b)
{
    if (!a || !b)
        return !a && !b;
    return a->size() == b->size() && std::memcmp(a->data(), b->data(), a->size() * sizeof(float)) == 0;
}

}  // namespace

PastStates::PastStates(RunState& state, bool unknownPast, MatteSink sink) : sink_(std::move(sink))
{
    const int count = unknownPast ? 3 : 1;
    for (int k = 0; k < count; ++k) {
        auto past = std::make_unique<Past>();
        if (k == 0) {
            past->state = &state;
        } else {
            past->own.args = state.args;
            past->own.frameWidth = state.frameWidth;
            past->own.frameHeight = state.frameHeight;
            past->state = &past->own;
            // Above every matte: shaped values are at most 1, and blends and
            // moves weigh them by weights that sum to 1.
            const float level = k == 1 ? 0.0f : 2.0f;
            // The float matte at the size --motion-smooth makes it.
            const PlaneSize made =
                state.args.motionSmooth ? smoothingSize(state) : PlaneSize{state.frameWidth, state.frameHeight};
            past->own.prevFloatMatte.emplace(static_cast<size_t>(checkedMul(made.width, made.height)), level);
            past->own.prevByteMatte = std::make_shared<const ByteMatte>(
                static_cast<size_t>(checkedMul(state.frameWidth, state.frameHeight)), quantise(level));
        }
        if (state.args.motionSmooth) {
            // The smoother's callback keeps this raw pointer, which stays valid because each Past
            // sits behind a unique_ptr and does not move when pasts_ grows.
            Past* self = past.get();
            past->smoother = std::make_unique<MotionSmoother>(
                *past->state, [self](std::shared_ptr<const ByteMatte> matte, int64_t index) {
                    self->out.push_back({std::move(matte), index, self->state->emptyCount});
                });
        }
        pasts_.push_back(std::move(past));
    }
}

PastStates::~PastStates() = default;

void PastStates::addTo(Past& past, FrameMask frame)
{
    if (past.smoother) {
        past.smoother->add(std::move(frame));
        return;
    }
    RunState& state = *past.state;
    if (frame.newShot)
        forgetPreviousMattes(state);
    state.prevByteMatte = matteFromMask(state, frame.mask);
    past.out.push_back({state.prevByteMatte, frame.index, state.emptyCount});
}

void PastStates::add(FrameMask frame)
{
    // The others get copies first, because the last call moves the frame away.
    for (size_t k = 1; k < pasts_.size(); ++k)
        addTo(*pasts_[k], frame);
    addTo(*pasts_[0], std::move(frame));
    settle();
}

void PastStates::finish()
{
    for (auto& past : pasts_)
        if (past->smoother)
            past->smoother->finish();
    settle();
}

void PastStates::settle()
{
    std::vector<Past::Out> out = std::move(pasts_[0]->out);
    pasts_[0]->out.clear();
    for (size_t j = 0; j < out.size(); ++j) {
        const Past::Out& first = out[j];
        bool agree = true;
        for (size_t k = 1; k < pasts_.size(); ++k) {
            const Past::Out& other = pasts_[k]->out.at(j);
            agree = agree && other.index == first.index && *other.matte == *first.matte;
        }
        // This and the running empty count advance even for frames not handed on. With counts 4
        // then 5 the frame adds 1, and empty frames before from_ stay out of emptyHandedOn_.
        settled_ = first.index;
        const int64_t empty = first.emptySoFar - lastEmptySoFar_;
        lastEmptySoFar_ = first.emptySoFar;
        if (first.index < from_ || first.index > through_ || disagreement_ >= 0)
            continue;
        if (!agree) {
            disagreement_ = first.index;
            continue;
        }
        emptyHandedOn_ += empty;
        // Stays true if the sink throws, which keeps waitingFirst_ from calling finish().
        sinking_ = true;
        sink_(first.matte, first.index);
        sinking_ = false;
    }
    for (size_t k = 1; k < pasts_.size(); ++k)
        pasts_[k]->out.clear();
    // One past from here on once all hold the same matte.
    if (pasts_.size() > 1 &&
        std::all_of(pasts_.begin() + 1, pasts_.end(), [&](const std::unique_ptr<Past>& past) {
            // Floats rather than output bytes: rounding can hide a difference that later blends
            // would bring out.
            return sameFloats(past->state->prevFloatMatte, pasts_[0]->state->prevFloatMatte);
        }))
        pasts_.resize(1);
}
