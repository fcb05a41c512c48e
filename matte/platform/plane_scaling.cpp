/*
 * Scales float planes bilinearly or by area, with the output rows mostly shared out through
 * shareOut. For the bilinear path the constructor works out each column's source pair and weights
 * once; row() then blends two source rows that across() has already scaled horizontally. Those two
 * rows live in the caller's Rows, so the scaling object stays unchanged after construction and all
 * shares can use it at once. An exact halving and all averaging by area go to cv::resize.
 */
#include "plane_scaling.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "platform/helper_thread.h"

// OpenCV's coefficients, to the bit: positions in float from a scale taken
// as the inverse of the inverse; a column past either edge takes its edge's
// value alone, a row past it blends the edge row with itself.
BilinearScaling::BilinearScaling(FloatPlaneView from, int64_t width, int64_t height)
    : from_(from), width_(width), scaleY_(1.0 / (static_cast<double>(height) / static_cast<double>(from.height))),
      left_(static_cast<size_t>(width)), right_(static_cast<size_t>(width)), leftWeight_(static_cast<size_t>(width)),
      rightWeight_(static_cast<size_t>(width))
{
    const int lastX = static_cast<int>(from.width) - 1;
    const double scaleX = 1.0 / (static_cast<double>(width) / static_cast<double>(from.width));
    for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
        // Pixel centres are matched: from 4 columns to 8, scaleX is 0.5, so x = 1 falls at 0.25
        // and takes 0.75 of column 0 and 0.25 of column 1, while x = 0 falls at -0.25 and x = 7 at
        // 3.25, both past an edge.
        float at = static_cast<float>((static_cast<double>(x) + 0.5) * scaleX - 0.5);
        int column = static_cast<int>(std::floor(at));
        at -= static_cast<float>(column);
        if (column < 0 || column >= lastX) {
            column = std::clamp(column, 0, lastX);
            at = 0.0f;
        }
        left_[x] = column;
        // At the last column this stays on lastX, so across() reads nothing past the row's end
        // even though the weight there is zero.
        right_[x] = std::min(column + 1, lastX);
        leftWeight_[x] = 1.0f - at;
        rightWeight_[x] = at;
    }
}

void BilinearScaling::across(int sourceRow, std::vector<float>& out) const
{
    const float* r = from_.pixels + sourceRow * from_.stride;
    out.resize(static_cast<size_t>(width_));
    for (size_t x = 0; x < out.size(); ++x)
        out[x] = r[left_[x]] * leftWeight_[x] + r[right_[x]] * rightWeight_[x];
}

void BilinearScaling::row(int64_t y, float* out, Rows& rows) const
{
    const int lastY = static_cast<int>(from_.height) - 1;
    float at = static_cast<float>((static_cast<double>(y) + 0.5) * scaleY_ - 0.5);
    const int top = static_cast<int>(std::floor(at));
    at -= static_cast<float>(top);
    const int upperAt = std::clamp(top, 0, lastY), lowerAt = std::clamp(top + 1, 0, lastY);
    // Rows are recognised by source index alone, so a Rows must stay with one scaling. Going from
    // source rows 0 and 1 to 1 and 2, the lower buffer becomes the upper and only row 2 is scaled
    // anew.
    if (rows.upperAt != upperAt) {
        if (rows.lowerAt == upperAt) {
            std::swap(rows.upper, rows.lower);
            // The swapped buffer now holds the old upper row; -1 matches no clamped index, so the
            // lower row is scaled again below.
            rows.lowerAt = -1;
        } else {
            across(upperAt, rows.upper);
        }
        rows.upperAt = upperAt;
    }
    if (rows.lowerAt != lowerAt) {
        across(lowerAt, rows.lower);
        rows.lowerAt = lowerAt;
    }
    const float upperWeight = 1.0f - at;
    const float* upper = rows.upper.data();
    const float* lower = rows.lower.data();
    for (size_t x = 0; x < static_cast<size_t>(width_); ++x)
        out[x] = upper[x] * upperWeight + lower[x] * at;
}

void scaleBilinear(FloatPlaneView from, float* to, int64_t width, int64_t height)
{
    // Halving one side alone still goes through BilinearScaling.
    if (width * 2 == from.width && height * 2 == from.height) {
        const cv::Mat source(static_cast<int>(from.height), static_cast<int>(from.width), CV_32F,
                             const_cast<float*>(from.pixels), static_cast<size_t>(from.stride) * sizeof(float));
        cv::Mat target(static_cast<int>(height), static_cast<int>(width), CV_32F, to);
        cv::resize(source, target, target.size(), 0, 0, cv::INTER_LINEAR);
        return;
    }
    const BilinearScaling scaling(from, width, height);
    shareOut(height, 8, [&](int64_t firstRow, int64_t endRow) {
        BilinearScaling::Rows rows;
        for (int64_t y = firstRow; y < endRow; ++y)
            scaling.row(y, to + y * width, rows);
    });
}

void shrinkByArea(FloatPlaneView from, float* to, int64_t width, int64_t height)
{
    const auto view = [](const float* pixels, int64_t w, int64_t h, int64_t stride) {
        return cv::Mat(static_cast<int>(h), static_cast<int>(w), CV_32F, const_cast<float*>(pixels),
                       static_cast<size_t>(stride) * sizeof(float));
    };
    const bool wholeSteps = from.width % width == 0 && from.height % height == 0;
    if (!wholeSteps) {
        cv::Mat target = view(to, width, height, width);
        cv::resize(view(from.pixels, from.width, from.height, from.stride), target, target.size(), 0, 0,
                   cv::INTER_AREA);
        return;
    }
    // The rows of a share read only their own source rows: from 12 rows to 4, step is 3 and output
    // rows 2 and 3 read source rows 6 to 11.
    const int64_t step = from.height / height;
    shareOut(height, 8, [&](int64_t firstRow, int64_t endRow) {
        cv::Mat target = view(to + firstRow * width, width, endRow - firstRow, width);
        cv::resize(view(from.pixels + firstRow * step * from.stride, from.width, (endRow - firstRow) * step, from.stride),
                   target, target.size(), 0, 0, cv::INTER_AREA);
    });
}
