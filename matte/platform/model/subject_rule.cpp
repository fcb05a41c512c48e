#include "subject_rule.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <vector>

namespace {

// The output size the rule was measured on; its sizes scale with the area.
constexpr double measuredPixels = 1024.0 * 1024.0;
// What counts as a subject in the model's output (bench/subject_rule.sh): a
// connected blob of at least `minBlobPixels` pixels at `confidentLevel` or
// more that is not a line. Textures, sky, noise and flat images never get
// there (they peak at 0.7); people in wide shots and subjects down to 0.1%
// of a frame are small blobs at 1.0 (600 pixels and up), which a share of
// pixels at 0.5 missed. A line is no subject: a brick wall's mortar comes
// out as confident stripes and bits of stripe, up to 24 pixels thick and 9
// times as long as they are thick or more (area over thickness squared).
// A subject has a piece of 6 or less, or is thicker than a line: a bird
// close-up's body, 36 pixels thick, reaches 8.5.
constexpr float confidentLevel = 0.9f;
constexpr double minBlobPixels = 200;
constexpr double maxBlobLength = 8.0;      // area / thickness², in which a square is 1
constexpr double maxLineThickness = 30.0;  // pixels of an output 1024 wide

// Twice the largest distance from inside a blob to its edge, the frame's
// border counting as one, for one blob or for every blob of an image at
// once. Other blobs never stand between a blob and its edge (8-connected
// blobs are apart by a pixel at least), so both give the same thickness.
class BlobThickness {
public:
    BlobThickness(const cv::Mat& confident, const cv::Mat& labels, int count)
        : confident_(confident), labels_(labels), count_(count), wholeImageCost_(int64_t{confident.rows} * confident.cols)
    {
    }

    double operator()(int blob, const cv::Rect& box)
    {
        if (reach_.empty() && measured_ + box.area() <= wholeImageCost_) {
            measured_ += box.area();
            return 2 * reachWithin(labels_(box) == blob);
        }
        // Many blobs, or long thin ones whose boxes cover the picture over
        // and over (diagonal lines): one pass over the whole output.
        if (reach_.empty())
            measureEveryBlob();
        return 2 * reach_[static_cast<size_t>(blob)];
    }

private:
    static double reachWithin(const cv::Mat& inside)
    {
        cv::Mat framed, distance;
        cv::copyMakeBorder(inside, framed, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
        cv::distanceTransform(framed, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
        double reach = 0;
        cv::minMaxLoc(distance, nullptr, &reach);
        return reach;
    }

    void measureEveryBlob()
    {
        cv::Mat framed, distance;
        cv::copyMakeBorder(confident_, framed, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
        cv::distanceTransform(framed, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
        reach_.assign(static_cast<size_t>(count_), 0.0f);
        for (int y = 0; y < labels_.rows; ++y) {
            const int* label = labels_.ptr<int>(y);
            const float* d = distance.ptr<float>(y + 1) + 1;
            for (int x = 0; x < labels_.cols; ++x)
                reach_[static_cast<size_t>(label[x])] = std::max(reach_[static_cast<size_t>(label[x])], d[x]);
        }
    }

    const cv::Mat& confident_;
    const cv::Mat& labels_;
    int count_;
    int64_t wholeImageCost_;    // one distance transform of the whole output, in box pixels
    int64_t measured_ = 0;      // box pixels measured one blob at a time
    std::vector<float> reach_;  // by label, once measured all at once
};

}  // namespace

bool outputShowsSubject(std::span<const float> output, int64_t width, int64_t height)
{
    if (width < 1 || height < 1 || width > INT_MAX / height || output.size() != static_cast<size_t>(width * height))
        throw std::invalid_argument("model output of the wrong size");
    const double area = static_cast<double>(width * height) / measuredPixels;
    const double minPixels = minBlobPixels * area;
    const double lineThickness = maxLineThickness * std::sqrt(area);
    const cv::Mat out(static_cast<int>(height), static_cast<int>(width), CV_32F, const_cast<float*>(output.data()));
    const cv::Mat confident = out >= confidentLevel;
    if (cv::countNonZero(confident) < minPixels)
        return false;
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(confident, labels, stats, centroids, 8, CV_32S);
    std::vector<int> blobs;
    for (int i = 1; i < count; ++i)
        if (stats.at<int>(i, cv::CC_STAT_AREA) >= minPixels)
            blobs.push_back(i);
    // Largest first: on most frames the first one settles it.
    std::sort(blobs.begin(), blobs.end(), [&](int a, int b) {
        return stats.at<int>(a, cv::CC_STAT_AREA) > stats.at<int>(b, cv::CC_STAT_AREA);
    });
    BlobThickness thicknessOf(confident, labels, count);
    for (const int blob : blobs) {
        const double pixels = stats.at<int>(blob, cv::CC_STAT_AREA);
        const cv::Rect box(stats.at<int>(blob, cv::CC_STAT_LEFT), stats.at<int>(blob, cv::CC_STAT_TOP),
                           stats.at<int>(blob, cv::CC_STAT_WIDTH), stats.at<int>(blob, cv::CC_STAT_HEIGHT));
        // No thicker than its box: a line for sure.
        const double widest = std::min(box.width, box.height) + 1;
        if (widest <= lineThickness && pixels > maxBlobLength * widest * widest)
            continue;
        const double thickness = thicknessOf(blob, box);
        if (thickness > lineThickness || pixels <= maxBlobLength * thickness * thickness)
            return true;
    }
    return false;
}

