#include "motion.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

namespace {

constexpr int thumbnailSide = 16;
constexpr int flowWidth = 512;
// DIS (preset FAST: 8-pixel patches, finest level at 1/4 scale) builds a
// broken pyramid and reads out of bounds when its coarsest level would lie
// above the finest: the shorter side must hold four patches at quarter
// scale, and the longer one must reach about three times that.
constexpr int64_t minFlowSide = 32;
constexpr int64_t minFlowLongSide = 96;
// cv::remap addresses pixels with 16-bit coordinates.
constexpr int64_t maxRemapSide = SHRT_MAX - 1;

// OpenCV's worker threads start lazily and throw from inside themselves
// when a thread cannot be created, which nothing can catch: its work here
// runs on the calling thread (as in the model's resizes).
void singleThreadedOpenCv()
{
    static const bool set = [] {
        cv::setNumThreads(0);
        return true;
    }();
    (void)set;
}

cv::Mat viewOf(const RgbImage& image)
{
    singleThreadedOpenCv();
    return cv::Mat(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3,
                   const_cast<uint8_t*>(image.pixels.data()));
}

cv::Mat grayAt(const RgbImage& image, cv::Size size)
{
    cv::Mat gray, small;
    cv::cvtColor(viewOf(image), gray, cv::COLOR_RGB2GRAY);
    cv::resize(gray, small, size, 0, 0, cv::INTER_AREA);
    return small;
}

// carryMask on sizes it has checked.
ForegroundMask carryAlongFlow(const ForegroundMask& previousMask, const RgbImage& previousFrame, const RgbImage& frame,
                              cv::Size work)
{
    const int width = work.width, height = work.height;
    cv::Mat flow;
    const cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_FAST);
    dis->calc(grayAt(frame, work), grayAt(previousFrame, work), flow);

    // The flow at the mask's size, in the mask's pixels.
    const int maskWidth = static_cast<int>(previousMask.width), maskHeight = static_cast<int>(previousMask.height);
    cv::Mat scaled;
    cv::resize(flow, scaled, cv::Size(maskWidth, maskHeight), 0, 0, cv::INTER_LINEAR);
    const float sx = static_cast<float>(maskWidth) / static_cast<float>(width);
    const float sy = static_cast<float>(maskHeight) / static_cast<float>(height);
    cv::Mat map(maskHeight, maskWidth, CV_32FC2);
    for (int y = 0; y < maskHeight; ++y) {
        const auto* f = scaled.ptr<cv::Vec2f>(y);
        auto* m = map.ptr<cv::Vec2f>(y);
        for (int x = 0; x < maskWidth; ++x)
            m[x] = cv::Vec2f(static_cast<float>(x) + f[x][0] * sx, static_cast<float>(y) + f[x][1] * sy);
    }
    // Rows every bytesPerRow / 4 floats, as the shaping reads them.
    const cv::Mat source(maskHeight, maskWidth, CV_32F, const_cast<float*>(previousMask.baseAddress()),
                         static_cast<size_t>(previousMask.bytesPerRow / 4 * 4));
    ForegroundMask carried;
    carried.width = maskWidth;
    carried.height = maskHeight;
    carried.bytesPerRow = int64_t{maskWidth} * 4;
    carried.pixels.resize(static_cast<size_t>(maskWidth) * static_cast<size_t>(maskHeight));
    cv::Mat target(maskHeight, maskWidth, CV_32F, carried.pixels.data());
    cv::remap(source, target, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return carried;
}

}  // namespace

Thumbnail thumbnailOf(const RgbImage& image)
{
    const cv::Mat small = grayAt(image, cv::Size(thumbnailSide, thumbnailSide));
    return Thumbnail{std::vector<uint8_t>(small.datastart, small.dataend)};
}

double shotChange(const Thumbnail& a, const Thumbnail& b)
{
    const size_t n = std::min(a.gray.size(), b.gray.size());
    if (n == 0)
        return 0.0;
    double meanA = 0, meanB = 0;
    for (size_t i = 0; i < n; ++i) {
        meanA += a.gray[i];
        meanB += b.gray[i];
    }
    meanA /= static_cast<double>(n);
    meanB /= static_cast<double>(n);
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        const double da = a.gray[i] - meanA, db = b.gray[i] - meanB;
        ab += da * db;
        aa += da * da;
        bb += db * db;
    }
    // Under one gray level of spread: nothing to correlate.
    const double flat = static_cast<double>(n);
    if (aa < flat || bb < flat)
        return (aa < flat && bb < flat && std::abs(meanA - meanB) < 8.0) ? 0.0 : 1.0;
    return 1.0 - ab / std::sqrt(aa * bb);
}

std::optional<ForegroundMask> carryMask(const ForegroundMask& previousMask, const RgbImage& previousFrame,
                                        const RgbImage& frame)
{
    if (frame.width < 1 || frame.height < 1 || previousFrame.width < 1 || previousFrame.height < 1)
        return std::nullopt;
    const int64_t width = std::min<int64_t>(flowWidth, frame.width);
    const int64_t height = std::llround(static_cast<double>(frame.height) * static_cast<double>(width) /
                                        static_cast<double>(frame.width));
    const int64_t maskWidth = previousMask.width, maskHeight = previousMask.height;
    if (std::min(width, height) < minFlowSide || std::max(width, height) < minFlowLongSide ||
        std::max(width, height) > maxRemapSide || maskWidth < 1 || maskHeight < 1 || maskWidth > maxRemapSide ||
        maskHeight > maxRemapSide || !previousMask.baseAddress())
        return std::nullopt;
    try {
        const cv::Size work(static_cast<int>(width), static_cast<int>(height));
        return carryAlongFlow(previousMask, previousFrame, frame, work);
    } catch (const cv::Exception& error) {
        if (error.code == cv::Error::StsNoMem)
            throw std::bad_alloc();
        return std::nullopt;
    }
}
