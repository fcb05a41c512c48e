#pragma once

// Which frames run the model in kavmask's fast mode (--keyframe-interval N
// > 1); the others take masks carried from the keyframes around them
// (fast_mode.h).

#include <cstdint>
#include <optional>

// Keyed once the carried masks' drift (carryDrift,
// platform/motion/motion.h: about the share of the mask gone wrong) summed
// since the latest keyframe passes this. Chosen on a film clip and half of
// a street clip, and held on the clips kept apart (bench/fast_mode.sh).
constexpr double keyDriftLevel = 0.04;

// The longest interval between keyframes whatever is asked: the frames in
// between wait as masks and motion fields (about 11 MB each at 1920 x 1080),
// so a larger interval would hold still footage in memory to its end. On
// film the drift check keys more than one frame in eight anyway.
constexpr int maxKeyframeInterval = 32;

// Every keyGrid-th frame of the clip (0, keyGrid, ...) is a keyframe
// whatever the plan: from each, the plan no longer depends on the frames
// before, so a part of the clip (clip_range.h) plans as the whole clip does.
// Rare enough to add about one model run in a hundred frames.
constexpr int64_t keyGrid = 64;

// Above this interval, keyframes are segmented two at a time only without
// --motion-smooth and where the clip's first frame is at most
// maxPixelsForKeysAtOnce: there they take about a tenth off
// (bench/long_intervals.sh, on the CPU docs/modes.md names). The frames
// waiting for their next keyframe grow with the interval and the frame's
// size, and with a second run's activations (about 220 MB) a run at
// 1920 x 1080 would pass 900 MB; with --motion-smooth the frame loop's
// moves are the limit, and a second run gained nothing sure for its memory.
constexpr int maxIntervalForKeysAtOnce = 4;
constexpr int64_t maxPixelsForKeysAtOnce = int64_t{1280} * 720;

// Carries and their blends work on at most a 1080p frame's pixels. Above
// that a mask is the model's answer (about a thousand pixels across)
// scaled up, so carrying it at full size adds nothing a matte shows, and
// at 4K it took more time than the keyframes it saved.
constexpr double maxCarriedPixels = 1920.0 * 1080.0;

struct PlaneSize {
    int64_t width = 0;
    int64_t height = 0;
};
// The size a mask of width x height is carried at, shrunk in proportion to
// maxCarriedPixels; none where it is carried at its own.
std::optional<PlaneSize> carriedSize(int64_t width, int64_t height);

struct KeyframePlan {
    int interval = 1;              // the longest interval between keyframes asked for
    int64_t lastKeyframe = -1;     // index of the latest keyframe, -1 before the first
    bool lastKeyHadSubject = true;
    double drift = 0.0;            // summed over the frames carried since then
    double driftLevel = keyDriftLevel;
};

// Whether frame `index` (0-based) runs the model before anything is carried
// to it: the first frame, the interval-th frame after the latest keyframe,
// (maxKeyframeInterval at most), every keyGrid-th frame of the clip, a frame
// that starts a new shot, and any
// frame after a keyframe without a subject. With an interval of 1 every
// frame does.
bool isKeyframe(const KeyframePlan& plan, int64_t index, bool newShot);

// Adds the drift of a frame's carried mask; false when the sum passes
// the plan's driftLevel, and the frame is keyed after all.
bool carryHolds(KeyframePlan& plan, double drift);

// Records the outcome of a keyframe.
void keyframeDone(KeyframePlan& plan, int64_t index, bool hadSubject);
