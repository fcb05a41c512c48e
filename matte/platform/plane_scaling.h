#pragma once

// A plane of floats (a mask, a trust map) scaled bilinearly to another
// size on the workers. OpenCV's own threads are off in kavmask, and at 4K
// one thread's resize of a frame-sized plane held up the frame loop.

#include <cstdint>
#include <vector>

struct FloatPlaneView {
    const float* pixels = nullptr;
    int64_t width = 0;
    int64_t height = 0;
    int64_t stride = 0;  // floats from one row to the next
};

// `from` scaled to width x height as cv::resize(INTER_LINEAR) scales it,
// value for value, a row at a time. Both sizes are at least 1 and at most
// INT_MAX, and the scale is not an exact halving both ways (OpenCV
// averages 2 x 2 blocks there).
class BilinearScaling {
public:
    BilinearScaling(FloatPlaneView from, int64_t width, int64_t height);

    // The source rows a caller scaled across last, kept for the next rows
    // (growing, several take the same two): one for each thread.
    struct Rows {
        int upperAt = -1, lowerAt = -1;
        std::vector<float> upper, lower;
    };
    // Row y of the scaled plane into `out` (width floats).
    void row(int64_t y, float* out, Rows& rows) const;

private:
    void across(int sourceRow, std::vector<float>& out) const;

    FloatPlaneView from_;
    int64_t width_;
    double scaleY_;
    std::vector<int> left_, right_;
    std::vector<float> leftWeight_, rightWeight_;
};

// `to` (width x height, rows packed) takes `from` scaled as
// cv::resize(INTER_LINEAR) scales it, value for value, its rows shared out
// (shareOut). Both sizes are at least 1 and at most INT_MAX.
void scaleBilinear(FloatPlaneView from, float* to, int64_t width, int64_t height);

// `to` (width x height, rows packed, no larger than `from` either way)
// takes `from` averaged by area as cv::resize(INTER_AREA) gives it. Where
// both sides shrink by whole numbers, each of `to`'s rows is its own
// blocks' mean and the rows are shared out; otherwise on this thread.
void shrinkByArea(FloatPlaneView from, float* to, int64_t width, int64_t height);
