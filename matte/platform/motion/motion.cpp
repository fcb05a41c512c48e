#include "motion.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <new>
#include <span>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "platform/helper_thread.h"
#include "platform/plane_scaling.h"

namespace {

constexpr int thumbnailSide = 16;
constexpr int flowWidth = 512;
// Where a matte is moved along the flow every frame, the flow's misses at
// a subject's edge pile up in it; half as many pixels again across take
// about 40% off what that costs a moving matte's steadiness, for about
// twice the flow's time, which the helpers spend beside the model.
constexpr int fineFlowWidth = 768;
// DIS (preset FAST: 8-pixel patches, finest level at 1/4 scale) builds a
// broken pyramid and reads out of bounds when its coarsest level would lie
// above the finest: the shorter side must hold four patches at quarter
// scale, and the longer one must reach about three times that.
constexpr int64_t minFlowSide = 32;
constexpr int64_t minFlowLongSide = 96;
// Far beyond any video frame: OpenCV's warps address pixels with 16-bit
// coordinates in places.
constexpr int64_t maxFlowSide = SHRT_MAX - 1;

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

cv::Mat grayAt(const GrayFrame& frame, cv::Size size)
{
    cv::Mat small;
    cv::resize(cv::Mat(static_cast<int>(frame.height), static_cast<int>(frame.width), CV_8U,
                       const_cast<uint8_t*>(frame.gray.data())),
               small, size, 0, 0, cv::INTER_AREA);
    return small;
}

bool flowCanTake(int64_t width, int64_t height)
{
    return std::min(width, height) >= minFlowSide && std::max(width, height) >= minFlowLongSide &&
           std::max(width, height) <= maxFlowSide;
}

cv::Mat viewOf(const FlowImage& image)
{
    return cv::Mat(static_cast<int>(image.height), static_cast<int>(image.width), CV_8U,
                   const_cast<uint8_t*>(image.gray.data()));
}

cv::Mat viewOf(const FrameMotion& motion, const FrameVector<float>& field)
{
    return cv::Mat(static_cast<int>(motion.height), static_cast<int>(motion.width), CV_32FC2,
                   const_cast<float*>(field.data()));
}

// Runs an OpenCV step: none when it fails for any reason but a lack of
// memory, which stays one.
template <typename Step>
auto openCvStep(Step step) -> std::optional<decltype(step())>
{
    singleThreadedOpenCv();
    try {
        return step();
    } catch (const cv::Exception& error) {
        if (error.code == cv::Error::StsNoMem)
            throw std::bad_alloc();
        return std::nullopt;
    }
}

// `at` held within 0..side - 1; a coordinate that is not a number at all
// goes to 0, so no read ever leaves the picture.
float onto(float at, int side)
{
    return at >= 0.0f ? std::min(at, static_cast<float>(side - 1)) : 0.0f;
}

// The same in double precision, where every pixel index of a side up to
// INT_MAX is exact (a float holds integers to 2^24 only).
double onto(double at, int side)
{
    return at >= 0.0 ? std::min(at, static_cast<double>(side - 1)) : 0.0;
}

// A mask's floats as moveAlong reads them.
struct MaskView {
    const float* pixels;
    int width;
    int height;
    int64_t stride;  // floats from one row to the next
};

// Where a mask is 0: which of its 16 x 16 blocks hold nothing but zeros,
// summed from the top left so that any run of blocks is told at once.
class ZeroBlocks {
public:
    static constexpr int side = 16;

    explicit ZeroBlocks(MaskView mask)
        : columns_((mask.width + side - 1) / side), rows_((mask.height + side - 1) / side),
          sums_(static_cast<size_t>(columns_ + 1) * static_cast<size_t>(rows_ + 1), 0)
    {
        shareOut(rows_, 1, [&](int64_t first, int64_t end) {
            for (auto row = static_cast<int>(first); row < end; ++row)
                for (int column = 0; column < columns_; ++column)
                    at(row + 1, column + 1) = holdsOnlyZeros(mask, row, column) ? 0 : 1;
        });
        for (int row = 1; row <= rows_; ++row)
            for (int column = 1; column <= columns_; ++column)
                at(row, column) += at(row - 1, column) + at(row, column - 1) - at(row - 1, column - 1);
    }

    // Whether every pixel of columns x0..x1 in rows y0..y1 (all within the
    // mask) is 0.
    bool zeroWithin(int x0, int x1, int y0, int y1) const
    {
        const int c0 = x0 / side, c1 = x1 / side + 1, r0 = y0 / side, r1 = y1 / side + 1;
        return at(r1, c1) - at(r0, c1) - at(r1, c0) + at(r0, c0) == 0;
    }

private:
    static bool holdsOnlyZeros(MaskView mask, int row, int column)
    {
        const int x0 = column * side, x1 = std::min(x0 + side, mask.width);
        const int y1 = std::min((row + 1) * side, mask.height);
        // Any bit but the sign's: not 0 (not a number counts as not 0).
        uint32_t bits = 0;
        for (int y = row * side; y < y1; ++y) {
            const float* pixels = mask.pixels + y * mask.stride;
            for (int x = x0; x < x1; ++x)
                bits |= std::bit_cast<uint32_t>(pixels[x]) & 0x7fffffffu;
        }
        return bits == 0;
    }
    int& at(int row, int column) { return sums_[static_cast<size_t>(row) * static_cast<size_t>(columns_ + 1) + column]; }
    int at(int row, int column) const
    {
        return sums_[static_cast<size_t>(row) * static_cast<size_t>(columns_ + 1) + column];
    }

    int columns_, rows_;
    std::vector<int> sums_;
};

// `mask` sampled where `field` (at the flow's size) points from each pixel,
// both read bilinearly with edges repeated, in one pass: a resized field
// and a remap table would cost two more passes and buffers four times the
// mask's size. The work is the mask's pixels plus, per row, the field
// columns that row reads (never more than twice the mask's width). With
// `trust`, `trustOut` takes it scaled to the mask's size in the same pass.
// With `zeros` (a matte, 0 over most of the picture), a stretch of a row
// whose samples can only come from blocks of zeros is 0 without sampling:
// what sampling would give, bilinear weights of zeros being zero.
FrameVector<float> moveAlong(MaskView mask, const cv::Mat& field, const BilinearScaling* trust = nullptr,
                             FrameVector<float>* trustOut = nullptr, bool zeros = false)
{
    const int width = mask.width, height = mask.height;
    const int64_t stride = mask.stride;
    const float* source = mask.pixels;
    // Field pixels per mask pixel, and the other way.
    const double fx = static_cast<double>(field.cols) / width, fy = static_cast<double>(field.rows) / height;
    const double sx = 1.0 / fx, sy = 1.0 / fy;
    const int lastFieldX = field.cols - 1, lastFieldY = field.rows - 1;

    // Where each mask column falls between two field columns (pixel
    // centres aligned, as cv::resize does), as indices into `columns`, the
    // field columns read.
    std::vector<int> left(static_cast<size_t>(width)), right(static_cast<size_t>(width));
    FrameVector<float> toRight(static_cast<size_t>(width));
    std::vector<int> columns;
    columns.reserve(static_cast<size_t>(std::min(2 * int64_t{width}, int64_t{field.cols})));
    for (int x = 0; x < width; ++x) {
        const double at = std::clamp((x + 0.5) * fx - 0.5, 0.0, static_cast<double>(lastFieldX));
        left[x] = static_cast<int>(at);
        right[x] = std::min(left[x] + 1, lastFieldX);
        toRight[x] = static_cast<float>(at - left[x]);
        // Both are non-decreasing in x, right at most one past left.
        for (const int column : {left[x], right[x]})
            if (columns.empty() || column > columns.back())
                columns.push_back(column);
    }
    std::vector<int> slot(static_cast<size_t>(field.cols));
    for (size_t j = 0; j < columns.size(); ++j)
        slot[static_cast<size_t>(columns[j])] = static_cast<int>(j);
    for (int x = 0; x < width; ++x) {
        left[x] = slot[static_cast<size_t>(left[x])];
        right[x] = slot[static_cast<size_t>(right[x])];
    }
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    FrameVector<float> moved(pixels);
    if (trust)
        trustOut->resize(pixels);
    const std::optional<ZeroBlocks> zeroBlocks = zeros ? std::optional<ZeroBlocks>(mask) : std::nullopt;
    constexpr int stretch = 64;  // mask pixels of a row told zero at once
    // Whether columns xs..xe - 1 of row y sample nothing but zeros: the
    // motion over them lies between its least and greatest at the field
    // columns they read, and a pixel's margin covers its rounding.
    const auto samplesZeros = [&](const FrameVector<float>& fieldRow, int y, int xs, int xe) {
        float lowX = INFINITY, highX = -INFINITY, lowY = INFINITY, highY = -INFINITY;
        for (int j = left[xs]; j <= right[xe - 1]; ++j) {
            const float dx = fieldRow[2 * static_cast<size_t>(j)], dy = fieldRow[2 * static_cast<size_t>(j) + 1];
            lowX = std::min(lowX, dx);
            highX = std::max(highX, dx);
            lowY = std::min(lowY, dy);
            highY = std::max(highY, dy);
        }
        if (!std::isfinite(lowX) || !std::isfinite(highX) || !std::isfinite(lowY) || !std::isfinite(highY))
            return false;  // where sampling would go is not bounded
        const auto within = [](double at, int side) { return static_cast<int>(std::clamp(at, 0.0, side - 1.0)); };
        return zeroBlocks->zeroWithin(within(xs + lowX * sx - 1.0, width), within(xe - 1 + highX * sx + 2.0, width),
                                      within(y + lowY * sy - 1.0, height), within(y + highY * sy + 2.0, height));
    };
    const auto moveRows = [&](int firstRow, int endRow) {
        FrameVector<float> fieldRow(columns.size() * 2);  // the field at this mask row, in the columns read
        BilinearScaling::Rows trustRows;
        for (int y = firstRow; y < endRow; ++y) {
            const double at = std::clamp((y + 0.5) * fy - 0.5, 0.0, static_cast<double>(lastFieldY));
            const int top = static_cast<int>(at);
            const auto down = static_cast<float>(at - top);
            const float* row0 = field.ptr<float>(top);
            const float* row1 = field.ptr<float>(std::min(top + 1, lastFieldY));
            for (size_t j = 0; j < columns.size(); ++j)
                for (size_t c = 0; c < 2; ++c) {
                    const size_t i = 2 * static_cast<size_t>(columns[j]) + c;
                    fieldRow[2 * j + c] = row0[i] * (1 - down) + row1[i] * down;
                }
            float* out = moved.data() + static_cast<size_t>(y) * static_cast<size_t>(width);
            for (int x = 0; x < width; ++x) {
                if (zeroBlocks && x % stretch == 0) {
                    const int end = std::min(x + stretch, width);
                    if (samplesZeros(fieldRow, y, x, end)) {
                        std::fill(out + x, out + end, 0.0f);
                        x = end - 1;
                        continue;
                    }
                }
                const float a = toRight[x];
                const size_t l = 2 * static_cast<size_t>(left[x]), r = 2 * static_cast<size_t>(right[x]);
                const float dx = fieldRow[l] * (1 - a) + fieldRow[r] * a;
                const float dy = fieldRow[l + 1] * (1 - a) + fieldRow[r + 1] * a;
                const double px = onto(x + dx * sx, width);
                const double py = onto(y + dy * sy, height);
                const int x0 = static_cast<int>(px), y0 = static_cast<int>(py);
                const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
                const auto bx = static_cast<float>(px - x0), by = static_cast<float>(py - y0);
                const float* s0 = source + y0 * stride;
                const float* s1 = source + y1 * stride;
                out[x] = (s0[x0] * (1 - bx) + s0[x1] * bx) * (1 - by) + (s1[x0] * (1 - bx) + s1[x1] * bx) * by;
            }
            if (trust)
                trust->row(y, trustOut->data() + static_cast<size_t>(y) * static_cast<size_t>(width), trustRows);
        }
    };
    // A move waits on nothing else and holds up the frame loop: its rows
    // are shared out among the workers.
    shareOut(height, 8, [&](int64_t firstRow, int64_t endRow) {
        moveRows(static_cast<int>(firstRow), static_cast<int>(endRow));
    });
    return moved;
}

std::optional<ForegroundMask> carryAlong(const ForegroundMask& mask, const FrameMotion& motion,
                                         const FrameVector<float>& field)
{
    if (mask.width < 1 || mask.height < 1 || mask.width > INT_MAX || mask.height > INT_MAX || !mask.baseAddress() ||
        motion.width < 1 || motion.height < 1)
        return std::nullopt;
    ForegroundMask moved;
    moved.width = mask.width;
    moved.height = mask.height;
    moved.bytesPerRow = mask.width * 4;
    moved.pixels = moveAlong({mask.baseAddress(), static_cast<int>(mask.width), static_cast<int>(mask.height),
                              mask.bytesPerRow / 4},
                             viewOf(motion, field));
    return moved;
}

}  // namespace

GrayFrame grayFrameOf(const RgbImage& image)
{
    GrayFrame frame{image.width, image.height, FrameVector<uint8_t>(static_cast<size_t>(image.width * image.height))};
    if (frame.gray.empty())
        return frame;
    cv::Mat gray(static_cast<int>(image.height), static_cast<int>(image.width), CV_8U, frame.gray.data());
    cv::cvtColor(viewOf(image), gray, cv::COLOR_RGB2GRAY);
    return frame;
}

Thumbnail thumbnailOf(const GrayFrame& frame)
{
    const cv::Mat small = grayAt(frame, cv::Size(thumbnailSide, thumbnailSide));
    return Thumbnail{std::vector<uint8_t>(small.datastart, small.dataend)};
}

Thumbnail thumbnailOf(const RgbImage& image)
{
    return thumbnailOf(grayFrameOf(image));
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

std::optional<FlowImage> flowImageOf(const RgbImage& frame, FlowDetail detail)
{
    return flowImageOf(grayFrameOf(frame), detail);
}

std::optional<FlowImage> flowImageOf(const GrayFrame& frame, FlowDetail detail)
{
    if (frame.width < 1 || frame.height < 1)
        return std::nullopt;
    const int64_t width = std::min<int64_t>(detail == FlowDetail::fine ? fineFlowWidth : flowWidth, frame.width);
    const int64_t height = std::llround(static_cast<double>(frame.height) * static_cast<double>(width) /
                                        static_cast<double>(frame.width));
    if (!flowCanTake(width, height))
        return std::nullopt;
    return openCvStep([&] {
        const cv::Mat gray = grayAt(frame, cv::Size(static_cast<int>(width), static_cast<int>(height)));
        return FlowImage{width, height, FrameVector<uint8_t>(gray.datastart, gray.dataend)};
    });
}

std::optional<FrameMotion> motionBetween(const FlowImage& previous, const FlowImage& next, FlowDetail detail)
{
    if (previous.width != next.width || previous.height != next.height || !flowCanTake(next.width, next.height))
        return std::nullopt;
    return openCvStep([&] {
        FrameMotion motion{next.width, next.height, {}, {}};
        const size_t floats = static_cast<size_t>(next.width) * static_cast<size_t>(next.height) * 2;
        motion.toPrevious.resize(floats);
        motion.toNext.resize(floats);
        cv::Mat toPrevious = viewOf(motion, motion.toPrevious), toNext = viewOf(motion, motion.toNext);
        const cv::Mat previousGray = viewOf(previous), nextGray = viewOf(next);
        // The two directions are independent: they are shared out among the
        // workers (OpenCV's own threads are off, see singleThreadedOpenCv).
        const int preset =
            detail == FlowDetail::fine ? cv::DISOpticalFlow::PRESET_MEDIUM : cv::DISOpticalFlow::PRESET_FAST;
        shareOut(2, 1, [&](int64_t firstDirection, int64_t endDirection) {
            for (int64_t direction = firstDirection; direction < endDirection; ++direction) {
                if (direction == 0)
                    cv::DISOpticalFlow::create(preset)->calc(nextGray, previousGray, toPrevious);
                else
                    cv::DISOpticalFlow::create(preset)->calc(previousGray, nextGray, toNext);
            }
        });
        return motion;
    });
}

std::optional<ForegroundMask> carryForward(const ForegroundMask& mask, const FrameMotion& motion)
{
    return carryAlong(mask, motion, motion.toPrevious);
}

std::optional<ForegroundMask> carryBackward(const ForegroundMask& mask, const FrameMotion& motion)
{
    return carryAlong(mask, motion, motion.toNext);
}

std::optional<ForegroundMask> resizedMask(const ForegroundMask& mask, int64_t width, int64_t height)
{
    if (mask.width < 1 || mask.height < 1 || mask.width > INT_MAX || mask.height > INT_MAX || !mask.baseAddress() ||
        width < 1 || height < 1 || width > INT_MAX || height > INT_MAX)
        return std::nullopt;
    ForegroundMask out;
    out.width = width;
    out.height = height;
    out.bytesPerRow = width * 4;
    out.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    const FloatPlaneView from{mask.baseAddress(), mask.width, mask.height, mask.bytesPerRow / 4};
    if (width <= mask.width && height <= mask.height) {
        const bool done = openCvStep([&] {
            shrinkByArea(from, out.pixels.data(), width, height);
            return true;
        }).has_value();
        return done ? std::optional<ForegroundMask>(std::move(out)) : std::nullopt;
    }
    scaleBilinear(from, out.pixels.data(), width, height);
    return out;
}

double carryDrift(const ForegroundMask& carried, const FrameMotion& motion)
{
    if (carried.width < 1 || carried.height < 1 || !carried.baseAddress() || motion.width < 1 || motion.height < 1)
        return 0.0;
    const std::optional<double> drift = openCvStep([&] {
        const cv::Size size(static_cast<int>(motion.width), static_cast<int>(motion.height));
        const cv::Mat mask(static_cast<int>(carried.height), static_cast<int>(carried.width), CV_32F,
                           const_cast<float*>(carried.baseAddress()), static_cast<size_t>(carried.bytesPerRow / 4 * 4));
        // The edge: a few flow pixels either side of where the mask crosses
        // one half.
        cv::Mat small, spread;
        cv::resize(mask, small, size, 0, 0, cv::INTER_AREA);
        constexpr int edgeBlur = 9;
        constexpr double edgeWidth = edgeBlur * 0.9;  // where a blurred step lies within 0.05..0.95
        cv::blur(small, spread, cv::Size(edgeBlur, edgeBlur));
        // Back along the motion to the earlier frame, then forth again
        // (sampled bilinearly there, edges repeated).
        const cv::Mat toPrevious = viewOf(motion, motion.toPrevious), toNext = viewOf(motion, motion.toNext);
        const auto forthAt = [&](float fx, float fy) {
            fx = onto(fx, size.width);
            fy = onto(fy, size.height);
            const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
            const int x1 = std::min(x0 + 1, size.width - 1), y1 = std::min(y0 + 1, size.height - 1);
            const float ax = fx - static_cast<float>(x0), ay = fy - static_cast<float>(y0);
            const auto* r0 = toNext.ptr<cv::Vec2f>(y0);
            const auto* r1 = toNext.ptr<cv::Vec2f>(y1);
            return (r0[x0] * (1 - ax) + r0[x1] * ax) * (1 - ay) + (r1[x0] * (1 - ax) + r1[x1] * ax) * ay;
        };
        double sum = 0, area = 0;
        int64_t count = 0;
        for (int y = 0; y < size.height; ++y) {
            const float* s = spread.ptr<float>(y);
            const float* inside = small.ptr<float>(y);
            const auto* back = toPrevious.ptr<cv::Vec2f>(y);
            for (int x = 0; x < size.width; ++x) {
                area += inside[x];
                if (s[x] <= 0.05f || s[x] >= 0.95f)
                    continue;
                const cv::Vec2f forth =
                    forthAt(static_cast<float>(x) + back[x][0], static_cast<float>(y) + back[x][1]);
                sum += std::hypot(back[x][0] + forth[0], back[x][1] + forth[1]);
                ++count;
            }
        }
        if (count == 0 || area < 1.0)
            return 0.0;
        // The band is about edgeWidth pixels wide: the edge's length times
        // the mean miss, over the mask's area. Small subjects lose more of
        // themselves to the same miss.
        return sum / edgeWidth / area;
    });
    return drift.value_or(std::numeric_limits<double>::infinity());
}

namespace {

// A flow image as trustAlong compares it: float gray, slightly blurred so
// that fine texture and noise do not count.
cv::Mat comparedGray(const FlowImage& image)
{
    cv::Mat gray;
    viewOf(image).convertTo(gray, CV_32F);
    cv::GaussianBlur(gray, gray, cv::Size(0, 0), 1.0);
    return gray;
}

// Per pixel of `from`'s frame: 1 where following `there` to the other
// frame and `back` from there lands within half a pixel and a hundredth
// of the way travelled of where it started, and finds a gray level within
// `lookAlike` of its own (both comparedGray), else 0; then 0 a couple of
// pixels around every 0.
FrameVector<uint8_t> trustAlong(const cv::Mat& there, const cv::Mat& back, const cv::Mat& from, const cv::Mat& other)
{
    constexpr float lookAlike = 15.0f;
    const int width = there.cols, height = there.rows;
    cv::Mat trusted(height, width, CV_8U);
    shareOut(height, 8, [&](int64_t firstRow, int64_t endRow) {
        for (int y = static_cast<int>(firstRow); y < endRow; ++y) {
            const auto* go = there.ptr<cv::Vec2f>(y);
            const auto* own = from.ptr<float>(y);
            auto* out = trusted.ptr<uint8_t>(y);
            for (int x = 0; x < width; ++x) {
                const float px = static_cast<float>(x) + go[x][0], py = static_cast<float>(y) + go[x][1];
                // Also false for a coordinate that is not a number.
                const bool inside =
                    px >= 0.0f && py >= 0.0f && px <= static_cast<float>(width - 1) && py <= static_cast<float>(height - 1);
                if (!inside) {
                    out[x] = 0;
                    continue;
                }
                const int x0 = static_cast<int>(px), y0 = static_cast<int>(py);
                const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
                const float ax = px - static_cast<float>(x0), ay = py - static_cast<float>(y0);
                const auto* r0 = back.ptr<cv::Vec2f>(y0);
                const auto* r1 = back.ptr<cv::Vec2f>(y1);
                const cv::Vec2f returned =
                    (r0[x0] * (1 - ax) + r0[x1] * ax) * (1 - ay) + (r1[x0] * (1 - ax) + r1[x1] * ax) * ay;
                const cv::Vec2f miss = go[x] + returned;
                const auto* g0 = other.ptr<float>(y0);
                const auto* g1 = other.ptr<float>(y1);
                const float found = (g0[x0] * (1 - ax) + g0[x1] * ax) * (1 - ay) + (g1[x0] * (1 - ax) + g1[x1] * ax) * ay;
                const bool returns = miss.dot(miss) <= 0.01f * (go[x].dot(go[x]) + returned.dot(returned)) + 0.5f;
                out[x] = returns && std::abs(found - own[x]) <= lookAlike ? 255 : 0;
            }
        }
    });
    constexpr int margin = 2;
    cv::Mat kept;
    cv::erode(trusted, kept, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(2 * margin + 1, 2 * margin + 1)),
              cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(255));
    FrameVector<uint8_t> trust(static_cast<size_t>(width) * static_cast<size_t>(height));
    std::transform(kept.datastart, kept.dataend, trust.begin(), [](uint8_t k) { return k ? 1 : 0; });
    return trust;
}

// Where `trust` falls short near the subject of `subject` (the frame's
// own mask; both at the flow's size), the motion of the subject
// around it stands in: the flow's Gaussian mean over the trusted pixels,
// weighted by the mask, and trusted as far as such pixels lie near. At a
// subject's edge the flow mixes the subject with what lies behind it and
// fails its check, yet a matte's edge moves with its subject. Far from
// any subject nothing changes.
void followSubject(cv::Mat& field, cv::Mat& trust, const cv::Mat& subject)
{
    // The mean's reach, in flow pixels (about 2% of the frame's width), and
    // how much of it must be trusted subject for full trust.
    constexpr double reach = 16.0;
    constexpr float fullTrustShare = 0.05f;
    // The mean is taken at a quarter of the flow's size: the same for
    // so wide a reach, at a sixteenth of the cost.
    constexpr int coarse = 4;
    const cv::Size size = field.size();
    const cv::Size small(std::max(1, size.width / coarse), std::max(1, size.height / coarse));
    cv::Mat weight;
    cv::multiply(trust, subject, weight);
    cv::Mat sums[3];
    cv::split(field, sums);
    cv::multiply(sums[0], weight, sums[0]);
    cv::multiply(sums[1], weight, sums[1]);
    sums[2] = weight;
    cv::Mat summed, near;
    cv::merge(sums, 3, summed);
    cv::resize(summed, near, small, 0, 0, cv::INTER_AREA);
    cv::GaussianBlur(near, near, cv::Size(0, 0), reach / coarse);
    cv::resize(near, summed, size, 0, 0, cv::INTER_LINEAR);
    for (int y = 0; y < size.height; ++y) {
        auto* motion = field.ptr<cv::Vec2f>(y);
        auto* trusted = trust.ptr<float>(y);
        const auto* around = summed.ptr<cv::Vec3f>(y);
        for (int x = 0; x < size.width; ++x) {
            const float share = around[x][2];
            if (!(share > 1e-4f) || !(trusted[x] < 1.0f))
                continue;
            const float standIn = std::min(1.0f, share / fullTrustShare);
            const float k = (1.0f - trusted[x]) * standIn;
            motion[x] = motion[x] * (1.0f - k) + cv::Vec2f(around[x][0], around[x][1]) * (k / share);
            trusted[x] = std::max(trusted[x], standIn);
        }
    }
}

std::optional<MovedMatte> moveMatte(std::span<const float> matte, int64_t width, int64_t height,
                                    const TrustedMotion& trusted, const FrameVector<float>& motionField,
                                    const FrameVector<uint8_t>& motionTrust, std::span<const float> here)
{
    const FrameMotion& motion = trusted.motion;
    if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX ||
        static_cast<int64_t>(matte.size()) != width * height || motion.width < 1 || motion.height < 1 ||
        static_cast<int64_t>(motionTrust.size()) != motion.width * motion.height ||
        motionField.size() != motionTrust.size() * 2 || (!here.empty() && here.size() != motionTrust.size()))
        return std::nullopt;
    FrameVector<float> field = motionField, trust(motionTrust.begin(), motionTrust.end());
    if (!here.empty()) {
        cv::Mat fieldView = viewOf(motion, field);
        cv::Mat trustView(static_cast<int>(motion.height), static_cast<int>(motion.width), CV_32F, trust.data());
        const cv::Mat subject(static_cast<int>(motion.height), static_cast<int>(motion.width), CV_32F,
                              const_cast<float*>(here.data()));
        // Without the stand-in, the motion as measured.
        if (!openCvStep([&] {
                followSubject(fieldView, trustView, subject);
                return true;
            })) {
            field = motionField;
            trust.assign(motionTrust.begin(), motionTrust.end());
        }
    }
    MovedMatte moved;
    // The trust as cv::resize would scale it, worked out as the matte moves.
    const BilinearScaling trustScaling({trust.data(), motion.width, motion.height, motion.width}, width, height);
    moved.matte = moveAlong({matte.data(), static_cast<int>(width), static_cast<int>(height), width},
                            viewOf(motion, field), &trustScaling, &moved.trust, true);
    return moved;
}

}  // namespace

std::optional<FrameVector<float>> subjectOnFlow(std::span<const float> mask, int64_t width, int64_t height,
                                                const FrameMotion& motion)
{
    if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX ||
        static_cast<int64_t>(mask.size()) != width * height || motion.width < 1 || motion.height < 1)
        return std::nullopt;
    return openCvStep([&] {
        FrameVector<float> small(static_cast<size_t>(motion.width) * static_cast<size_t>(motion.height));
        shrinkByArea({mask.data(), width, height, width}, small.data(), motion.width, motion.height);
        return small;
    });
}

TrustedMotion trustedMotionOf(FrameMotion motion, const FlowImage& earlier, const FlowImage& later)
{
    TrustedMotion trusted{std::move(motion), {}, {}};
    const FrameMotion& m = trusted.motion;
    const auto count = static_cast<size_t>(m.width) * static_cast<size_t>(m.height);
    if (m.width < 1 || m.height < 1 || m.toPrevious.size() != 2 * count || m.toNext.size() != 2 * count)
        return trusted;
    const auto fits = [&](const FlowImage& image) {
        return image.width == m.width && image.height == m.height && image.gray.size() == count;
    };
    // A check that cannot be made (OpenCV fails, the images are not the
    // motion's) trusts nothing: the other frame is not used.
    trusted.laterTrust.assign(count, 0);
    trusted.earlierTrust.assign(count, 0);
    if (!fits(earlier) || !fits(later))
        return trusted;
    const cv::Mat toPrevious = viewOf(m, m.toPrevious), toNext = viewOf(m, m.toNext);
    const std::optional<cv::Mat> earlierGray = openCvStep([&] { return comparedGray(earlier); });
    const std::optional<cv::Mat> laterGray = openCvStep([&] { return comparedGray(later); });
    if (!earlierGray || !laterGray)
        return trusted;
    if (auto trust = openCvStep([&] { return trustAlong(toPrevious, toNext, *laterGray, *earlierGray); }))
        trusted.laterTrust = std::move(*trust);
    if (auto trust = openCvStep([&] { return trustAlong(toNext, toPrevious, *earlierGray, *laterGray); }))
        trusted.earlierTrust = std::move(*trust);
    return trusted;
}

std::optional<MovedMatte> moveToLater(std::span<const float> matte, int64_t width, int64_t height,
                                      const TrustedMotion& motion, std::span<const float> here)
{
    return moveMatte(matte, width, height, motion, motion.motion.toPrevious, motion.laterTrust, here);
}

std::optional<MovedMatte> moveToEarlier(std::span<const float> matte, int64_t width, int64_t height,
                                        const TrustedMotion& motion, std::span<const float> here)
{
    return moveMatte(matte, width, height, motion, motion.motion.toNext, motion.earlierTrust, here);
}
