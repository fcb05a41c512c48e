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
        float at = static_cast<float>((static_cast<double>(x) + 0.5) * scaleX - 0.5);
        int column = static_cast<int>(std::floor(at));
        at -= static_cast<float>(column);
        if (column < 0 || column >= lastX) {
            column = std::clamp(column, 0, lastX);
            at = 0.0f;
        }
        left_[x] = column;
        right_[x] = std::min(column + 1, lastX);
        leftWeight_[x] = 1.0f - at;
        rightWeight_[x] = at;
    }
}

void BilinearScaling::row(int64_t y, float* out) const
{
    const int lastY = static_cast<int>(from_.height) - 1;
    float at = static_cast<float>((static_cast<double>(y) + 0.5) * scaleY_ - 0.5);
    const int top = static_cast<int>(std::floor(at));
    at -= static_cast<float>(top);
    const float* r0 = from_.pixels + std::clamp(top, 0, lastY) * from_.stride;
    const float* r1 = from_.pixels + std::clamp(top + 1, 0, lastY) * from_.stride;
    const float upperWeight = 1.0f - at;
    for (size_t x = 0; x < static_cast<size_t>(width_); ++x) {
        const float upper = r0[left_[x]] * leftWeight_[x] + r0[right_[x]] * rightWeight_[x];
        const float lower = r1[left_[x]] * leftWeight_[x] + r1[right_[x]] * rightWeight_[x];
        out[x] = upper * upperWeight + lower * at;
    }
}

void scaleBilinear(FloatPlaneView from, float* to, int64_t width, int64_t height)
{
    if (width * 2 == from.width && height * 2 == from.height) {
        const cv::Mat source(static_cast<int>(from.height), static_cast<int>(from.width), CV_32F,
                             const_cast<float*>(from.pixels), static_cast<size_t>(from.stride) * sizeof(float));
        cv::Mat target(static_cast<int>(height), static_cast<int>(width), CV_32F, to);
        cv::resize(source, target, target.size(), 0, 0, cv::INTER_LINEAR);
        return;
    }
    const BilinearScaling scaling(from, width, height);
    shareOut(height, 8, [&](int64_t firstRow, int64_t endRow) {
        for (int64_t y = firstRow; y < endRow; ++y)
            scaling.row(y, to + y * width);
    });
}
