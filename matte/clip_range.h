#pragma once

// --range FIRST:LAST: one part of a clip, split across processes or
// machines, with the mattes a run over the whole clip gives those frames.
//
// A frame's matte depends on the frames before it: the blend with the past,
// the matte repeated on frames without a subject, fast mode's keyframes.
// A part therefore runs a look-back of frames before FIRST (writing none of
// them) and, past LAST, as many frames as its last mattes wait on (the next
// keyframe, --motion-smooth's next frame).
//
// The look-back is not trusted to be long enough; it is checked. Each step
// that carries the past into a matte (the blend, the moves along the flow,
// the median, quantising) is monotone in the past, so the run follows three
// pasts at once from where it starts: none (as at a cut), all 0 and all 2
// (more than any matte holds). The true past lies between the last two, or
// is the first, so wherever the three runs give the same bytes the whole
// clip's run gives them too. Once they hold the same floats they are one run.
// A matte in the part on which they differ sends the part back to a longer
// look-back, the mattes written so far being already the true ones.
// Fast mode's plan needs no such check: every keyGrid-th frame of the clip
// is a keyframe (keyframe_plan.h), after which the plan no longer depends
// on what came before.

#include <cstdint>
#include <optional>
#include <string_view>

#include "args.h"

// 0-based frame indices into the clip's name order, both included.
struct ClipRange {
    int64_t first = 0;
    int64_t last = 0;
};

// "FIRST:LAST" in 1-based decimal frame numbers, 1 <= FIRST <= LAST; none
// for any other text.
std::optional<ClipRange> parseRangeText(std::string_view text);

// The frame a run for `range` starts on at its `attempt` (0 first; each
// later one looks back twice as far, down to the clip's first frame).
int64_t lookBackStart(const Args& args, const ClipRange& range, int attempt);
