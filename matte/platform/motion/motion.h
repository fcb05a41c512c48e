#pragma once

// What moves between two frames: a cheap measure of how different two
// frames are (a shot change), and, for kavmask's fast mode, a mask carried
// from one frame to the next along the dense optical flow between them.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/image_io.h"
#include "platform/model/segmenter.h"

// A frame in gray at its own size, made once for its thumbnail and its
// flow images (the conversion of a 4K frame costs as much as either).
struct GrayFrame {
    int64_t width = 0;
    int64_t height = 0;
    FrameVector<uint8_t> gray;
};
GrayFrame grayFrameOf(const RgbImage& image);

// A frame brought to 16 x 16 gray by area averaging, for shotChange.
struct Thumbnail {
    std::vector<uint8_t> gray;
};
Thumbnail thumbnailOf(const GrayFrame& frame);
Thumbnail thumbnailOf(const RgbImage& image);

// How unlike two frames' thumbnails are, whatever their brightness and
// contrast: one minus the correlation of their pixels, 0 (alike) to 2. A
// flat thumbnail (nothing to correlate) is alike a flat one of about the
// same level and unlike anything else.
double shotChange(const Thumbnail& a, const Thumbnail& b);

// How finely the flow looks: `fast` for fast mode's carry, `fine` for
// --motion-smooth, whose mattes move along it every frame and so gather
// its misses at subjects' edges (a larger flow image; see motionBetween).
enum class FlowDetail { fast, fine };

// A frame as the optical flow sees it: gray, at most 512 pixels wide (768
// for `fine` detail). None when the flow cannot take the frame's size (too
// small, thin or large).
struct FlowImage {
    int64_t width = 0;
    int64_t height = 0;
    FrameVector<uint8_t> gray;
};
std::optional<FlowImage> flowImageOf(const GrayFrame& frame, FlowDetail detail = FlowDetail::fast);
std::optional<FlowImage> flowImageOf(const RgbImage& frame, FlowDetail detail = FlowDetail::fast);

// The dense motion between two consecutive frames, both ways (DIS optical
// flow, preset FAST, or MEDIUM for `fine` detail: smaller patches and a
// finer last level, which keeps subjects' edges in place better for the
// same cost beside the model), at the flow images' size: for each pixel of
// one frame, the (dx, dy) that finds it in the other.
struct FrameMotion {
    int64_t width = 0;
    int64_t height = 0;
    FrameVector<float> toPrevious;  // from the later frame's pixels
    FrameVector<float> toNext;      // from the earlier frame's pixels
};
// None when the two flow images differ in size or OpenCV fails for any
// reason but a lack of memory (std::bad_alloc).
std::optional<FrameMotion> motionBetween(const FlowImage& previous, const FlowImage& next,
                                         FlowDetail detail = FlowDetail::fast);

// The earlier frame's mask (any size) moved to where the later frame shows
// the same things, sampled bilinearly; carryBackward the other way. Same
// size as the mask. None when the mask is too large to resample.
std::optional<ForegroundMask> carryForward(const ForegroundMask& mask, const FrameMotion& motion);
std::optional<ForegroundMask> carryBackward(const ForegroundMask& mask, const FrameMotion& motion);

// The mask at width x height: averaged by area where it shrinks on both
// sides, otherwise sampled bilinearly (pixel centres aligned). None when the mask
// gives no pixels or either size is out of reach.
std::optional<ForegroundMask> resizedMask(const ForegroundMask& mask, int64_t width, int64_t height);

// How much of a mask carried forward may be lost: along its edge, the mean
// distance (in flow pixels) by which following the motion back and then
// forth again misses its start, times the edge's length, over the mask's
// area. About the share of the mask the carry gets wrong, so a small
// subject counts the same miss for more. 0 for a mask without an edge;
// infinite when OpenCV cannot tell (for any reason but a lack of memory).
double carryDrift(const ForegroundMask& carried, const FrameMotion& motion);

// The motion between two frames as --motion-smooth takes it: both fields
// of a FrameMotion and, per flow pixel of each frame, whether its motion
// may be trusted. It is not where following the motion to the
// other frame and back again misses its start (occlusions, a flow that
// strays), where what it finds there does not look like what it left (a
// flow that is sure of itself and wrong, as across a sudden jump), where
// the motion leads out of the other frame (the picture's edges), and a
// couple of pixels around all three. `earlier` and `later` are the flow
// images the motion was measured between; others trust nothing. Worked out
// on a helper, beside the model.
struct TrustedMotion {
    FrameMotion motion;
    // 1 where the motion is trusted, 0 where not (a byte a pixel: frames
    // held for a keyframe keep them).
    FrameVector<uint8_t> laterTrust;    // per pixel of the later frame, along toPrevious
    FrameVector<uint8_t> earlierTrust;  // per pixel of the earlier frame, along toNext
};
TrustedMotion trustedMotionOf(FrameMotion motion, const FlowImage& earlier, const FlowImage& later);

// A matte (width x height floats, any size) moved along the motion to the
// other frame, sampled bilinearly, and the trust at each of its pixels:
// the earlier frame's matte to the later frame, or the later one's back.
// `here`, when given, is the mask of the frame the matte moves to, at the
// flow's size (subjectOnFlow): near its subject, where the motion is not
// trusted (the subject's edge above all, where the flow mixes it with what
// lies behind), the trusted motion of the subject around stands in,
// trusted as far as the subject lies near. A matte's edge moves with its
// subject.
struct MovedMatte {
    FrameVector<float> matte;
    FrameVector<float> trust;
};
// None when the matte is too large to resample or does not hold width x
// height values, or `here` is not at the flow's size.
std::optional<MovedMatte> moveToLater(std::span<const float> matte, int64_t width, int64_t height,
                                      const TrustedMotion& motion, std::span<const float> here = {});
std::optional<MovedMatte> moveToEarlier(std::span<const float> matte, int64_t width, int64_t height,
                                        const TrustedMotion& motion, std::span<const float> here = {});

// A frame's mask (width x height) brought to the flow's size by area
// averaging, once for both of its moves. None when the mask does not hold
// width x height values or OpenCV cannot resize it.
std::optional<FrameVector<float>> subjectOnFlow(std::span<const float> mask, int64_t width, int64_t height,
                                                const FrameMotion& motion);
