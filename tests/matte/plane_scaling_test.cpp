// Masks and trust scaled on the workers give what OpenCV's own bilinear
// resize gives, value for value: mattes do not change with the code that
// scales them, nor with how the rows are shared out.

#include <gtest/gtest.h>

#include <random>
#include <opencv2/imgproc.hpp>

#include "platform/helper_thread.h"
#include "platform/plane_scaling.h"

namespace {

// `check` on every case, with no worker and with five, each traced by its
// sizes.
template <typename Case, size_t count, typename Check>
void onEachCase(const Case (&cases)[count], Check check)
{
    cv::setNumThreads(0);
    for (const int workers : {0, 5}) {
        startWorkers(workers);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.fromWidth) + "x" + std::to_string(c.fromHeight) + " -> " +
                         std::to_string(c.width) + "x" + std::to_string(c.height) + ", " + std::to_string(workers) +
                         " workers");
            check(c);
        }
    }
}

struct Scaled {
    int fromWidth, fromHeight, padding, width, height;
};

struct Shrunk {
    int fromWidth, fromHeight, width, height;
};

}  // namespace

TEST(PlaneScaling, ScalesAsOpenCvDoesValueForValue)
{
    const Scaled cases[] = {
        {1024, 1024, 0, 3840, 2160},  // a model's answer at 4K
        {1024, 1024, 0, 1920, 1080},
        {1024, 1024, 0, 1280, 720},   // shrinks one way, grows the other
        {1024, 1024, 3, 640, 480},    // rows of the source padded
        {768, 432, 0, 3840, 2160},    // trust at the fine flow's size
        {512, 288, 0, 1917, 1079},
        {1024, 1024, 0, 512, 512},    // an exact halving: OpenCV averages
        {1024, 1024, 0, 1024, 1024},
        {7, 5, 0, 1, 1},
        {1, 1, 0, 9, 4},
        {3, 1, 0, 3000, 17},
    };
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    onEachCase(cases, [&](const Scaled& c) {
        cv::Mat padded(c.fromHeight, c.fromWidth + c.padding, CV_32F);
        for (int y = 0; y < padded.rows; ++y)
            for (int x = 0; x < padded.cols; ++x)
                padded.at<float>(y, x) = value(random);
        const cv::Mat from = padded.colRange(0, c.fromWidth);
        cv::Mat expected;
        cv::resize(from, expected, cv::Size(c.width, c.height), 0, 0, cv::INTER_LINEAR);
        cv::Mat scaled(c.height, c.width, CV_32F, cv::Scalar(-1));
        scaleBilinear({from.ptr<float>(), c.fromWidth, c.fromHeight, c.fromWidth + c.padding}, scaled.ptr<float>(),
                      c.width, c.height);
        EXPECT_EQ(cv::countNonZero(scaled != expected), 0);
    });
}

TEST(PlaneScaling, ShrinksByAreaAsOpenCvDoesValueForValue)
{
    const Shrunk cases[] = {
        {3840, 2160, 768, 432},   // a 4K matte on the fine flow: whole steps, shared out
        {3840, 2160, 1920, 1080},
        {7680, 4320, 768, 432},
        {1920, 1080, 768, 432},   // steps of 2.5: on one thread
        {1000, 999, 1, 1},
        {640, 480, 640, 480},
    };
    onEachCase(cases, [](const Shrunk& c) {
        cv::Mat from(c.fromHeight, c.fromWidth, CV_32F);
        cv::randu(from, 0.0f, 1.0f);
        cv::Mat expected;
        cv::resize(from, expected, cv::Size(c.width, c.height), 0, 0, cv::INTER_AREA);
        cv::Mat shrunk(c.height, c.width, CV_32F, cv::Scalar(-1));
        shrinkByArea({from.ptr<float>(), c.fromWidth, c.fromHeight, c.fromWidth}, shrunk.ptr<float>(), c.width,
                     c.height);
        EXPECT_EQ(cv::countNonZero(shrunk != expected), 0);
    });
}
