#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "motion_smoothing.h"
#include "platform/motion/motion.h"
#include "scripted_run.h"

namespace {

constexpr int W = 256, H = 192, side = 48;

// Smooth noise, so that the optical flow has something to follow.
cv::Mat texture(unsigned seed)
{
    // OpenCV's thread pool is not built for ThreadSanitizer, which takes
    // its own bookkeeping for races; the fixtures need no threads.
    cv::setNumThreads(0);
    cv::Mat noise(H, W, CV_8UC3);
    cv::RNG(seed).fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.5);
    return noise;
}

// One scene: a textured square over a still textured background, and its
// mask with `inside` over the square.
struct Scene {
    cv::Mat background;
    cv::Mat square;
};

void writeSceneFrame(const FrameRun& run, int number, const Scene& scene, int left, int top, float inside)
{
    cv::Mat frame = scene.background.clone();
    scene.square(cv::Rect(0, 0, side, side)).copyTo(frame(cv::Rect(left, top, side, side)));
    char name[16];
    std::snprintf(name, sizeof name, "%02d.png", number);
    ASSERT_TRUE(cv::imwrite(run.frame(name), frame));
    std::vector<float> mask(static_cast<size_t>(W * H), 0.0f);
    for (int y = top; y < top + side; ++y)
        for (int x = left; x < left + side; ++x)
            mask[static_cast<size_t>(y * W + x)] = inside;
    writeMask(run.frame(name), W, H, mask);
}

Scene sceneOf(unsigned seed)
{
    return {texture(seed), texture(seed + 100)};
}

uint8_t largestIn(const cv::Mat& matte, cv::Rect area)
{
    double largest = 0;
    cv::minMaxLoc(matte(area), nullptr, &largest);
    return static_cast<uint8_t>(largest);
}

uint8_t smallestIn(const cv::Mat& matte, cv::Rect area)
{
    double smallest = 0;
    cv::minMaxLoc(matte(area), &smallest);
    return static_cast<uint8_t>(smallest);
}

const std::vector<std::string> rawShaping{"--cut", "0", "--contrast", "0"};

std::vector<std::string> with(std::vector<std::string> args, std::vector<std::string> more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// A square moving 8 pixels a frame: the plain blend (at 0.5, where the
// past counts about as much as the moved blend's does by default) leaves
// where it was half lit; the moved blend keeps the square whole and
// nothing behind it.
TEST(MotionSmooth, FollowsAMovingSquareWithoutATrail)
{
    FrameRun run;
    const Scene scene = sceneOf(1);
    constexpr int frames = 10, step = 8, top = 70;
    for (int n = 1; n <= frames; ++n)
        writeSceneFrame(run, n, scene, 40 + step * (n - 1), top, 1.0f);
    for (const bool motion : {false, true}) {
        SCOPED_TRACE(motion ? "--motion-smooth" : "plain blend");
        const std::vector<std::string> args =
            motion ? with(rawShaping, {"--motion-smooth"}) : with(rawShaping, {"--smooth", "0.5"});
        ASSERT_EQ(run.kavmask(args).exitCode, 0);
        for (int n = 3; n <= frames; ++n) {
            SCOPED_TRACE(n);
            const int left = 40 + step * (n - 1);
            const cv::Mat matte = run.matte(n);
            const cv::Rect behind(left - step, top, step - 2,
                                  side);  // where it was a frame ago
            const cv::Rect inside(left + 2, top + 2, side - 4, side - 4);
            // A stray pixel where the flow meets the square's corner may
            // keep a little; the plain blend leaves the whole strip. Moved
            // mattes are resampled and the flow lags a little at the leading
            // edge, so it softens a little, where the plain blend leaves it
            // half lit.
            if (motion) {
                EXPECT_LE(cv::mean(matte(behind))[0], 1.0);
                EXPECT_LE(largestIn(matte, behind), 64);
                EXPECT_GE(smallestIn(matte, inside), 220);
            } else {
                EXPECT_GE(cv::mean(matte(behind))[0], 100.0);
            }
        }
    }
}

// A cut to another scene: its first matte is its own shaped mask, with no
// ghost of the old square, where the plain blend keeps one.
TEST(MotionSmooth, ForgetsThePastAtACut)
{
    FrameRun run;
    const Scene first = sceneOf(2);
    cv::Mat ramp(H, W, CV_8UC3);
    for (int y = 0; y < H; ++y)
        ramp.row(y).setTo(cv::Scalar::all(y * 255 / H));
    const Scene third{ramp.clone(), texture(4)};
    for (int n = 1; n <= 4; ++n)
        writeSceneFrame(run, n, first, 20, 20, 1.0f);
    for (int n = 5; n <= 6; ++n)
        writeSceneFrame(run, n, third, 180, 120, 1.0f);
    ASSERT_EQ(run.kavmask(with(rawShaping, {"--smooth", "0"})).exitCode, 0);
    const std::vector<uint8_t> own = run.bytes(5);
    const cv::Rect oldSquare(20, 20, side, side);

    ASSERT_EQ(run.kavmask(with(rawShaping, {"--smooth", "0.9", "--motion-smooth"})).exitCode, 0);
    EXPECT_EQ(run.bytes(5), own);
    EXPECT_EQ(largestIn(run.matte(6), oldSquare), 0);
    ASSERT_EQ(run.kavmask(with(rawShaping, {"--smooth", "0.9"})).exitCode, 0);
    EXPECT_GE(largestIn(run.matte(5), oldSquare), 200);
}

// A still subject whose mask wavers from frame to frame (0.6, 0.9, ...)
// holds steady once settled; the plain blend swings with it.
TEST(MotionSmooth, HoldsAStillSubjectSteady)
{
    FrameRun run;
    const Scene scene = sceneOf(5);
    constexpr int frames = 10;
    for (int n = 1; n <= frames; ++n)
        writeSceneFrame(run, n, scene, 100, 70, n % 2 ? 0.6f : 0.9f);
    const cv::Rect inside(104, 74, side - 8, side - 8);
    // From the fifth frame on: the first few find the level.
    const auto largestSwing = [&] {
        int swing = 0;
        for (int n = 6; n < frames; ++n)
            swing = std::max(
                swing, std::abs(int{smallestIn(run.matte(n), inside)} - int{smallestIn(run.matte(n - 1), inside)}));
        return swing;
    };
    ASSERT_EQ(run.kavmask(with(rawShaping, {"--motion-smooth"})).exitCode, 0);
    EXPECT_LE(largestSwing(), 2);
    EXPECT_GE(smallestIn(run.matte(5), inside), 150);
    ASSERT_EQ(run.kavmask(rawShaping).exitCode, 0);
    EXPECT_GE(largestSwing(), 30);
}

// What the filter does where it has nothing to go by: with smoothing off
// it adds nothing at all; a frame of another size, and the frame after it,
// blend with nothing; a frame without a subject repeats the matte before.
TEST(MotionSmooth, WhereItHasNothingToGoBy)
{
    FrameRun run;
    const Scene scene = sceneOf(6);
    for (int n = 1; n <= 8; ++n)
        writeSceneFrame(run, n, scene, 30 + 4 * n, 60, n % 2 ? 0.7f : 0.95f);
    cv::Mat larger;
    cv::resize(cv::imread(run.frame("04.png")), larger, cv::Size(W * 2, H * 2));
    ASSERT_TRUE(cv::imwrite(run.frame("04.png"), larger));
    fs::remove(run.frame("07.png.mask"));

    ASSERT_EQ(run.kavmask(with(rawShaping, {"--smooth", "0"})).exitCode, 0);
    std::vector<std::vector<uint8_t>> alone;
    for (int n = 1; n <= 8; ++n)
        alone.push_back(run.bytes(n));
    ASSERT_EQ(run.kavmask(with(rawShaping, {"--smooth", "0", "--motion-smooth"})).exitCode, 0);
    for (int n = 1; n <= 8; ++n)
        EXPECT_EQ(run.bytes(n), alone[static_cast<size_t>(n - 1)]) << n;

    const ProcessResult r = run.kavmask(with(rawShaping, {"--motion-smooth"}));
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("empty=1"), std::string::npos);
    EXPECT_EQ(run.bytes(1), alone[0]);
    EXPECT_NE(run.bytes(3), alone[2]);  // blended
    EXPECT_EQ(run.bytes(4), alone[3]);
    EXPECT_EQ(run.bytes(5), alone[4]);
    EXPECT_EQ(run.bytes(7), run.bytes(6));
}

// The trust in a motion: where it leads out of the other frame, where
// following it there and back misses, where what it finds there looks
// unlike what it left, and a couple of pixels around all three.
TEST(MotionSmooth, TrustLeavesOutEdgesAndMotionThatDoesNotReturnOrMatch)
{
    constexpr int w = 64, h = 40;
    FrameMotion motion{w, h, {}, {}};
    // The later frame is the earlier one 3 pixels to the right, but for a
    // bright patch the motion knows nothing of.
    FlowImage earlierGray{w, h, {}}, laterGray{w, h, {}};
    const auto shade = [](int x, int y) { return static_cast<uint8_t>(120 + 60 * std::sin(x / 5.0) + 10 * (y % 3)); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool strays = x >= 20 && x < 30 && y >= 10 && y < 20;
            const bool patch = x >= 40 && x < 46 && y >= 4 && y < 9;
            motion.toPrevious.insert(motion.toPrevious.end(), {-3.0f, 0.0f});
            motion.toNext.insert(motion.toNext.end(), {strays ? 9.0f : 3.0f, 0.0f});
            earlierGray.gray.push_back(shade(x, y));
            laterGray.gray.push_back(patch ? 255 : shade(x - 3, y));
        }
    const TrustedMotion trusted = trustedMotionOf(motion, earlierGray, laterGray);
    ASSERT_EQ(trusted.laterTrust.size(), static_cast<size_t>(w * h));
    const auto at = [&](int x, int y) { return trusted.laterTrust[static_cast<size_t>(y * w + x)]; };
    EXPECT_EQ(at(50, 30), 1.0f);
    EXPECT_EQ(at(1, 30), 0.0f);   // comes from beyond the left edge
    EXPECT_EQ(at(4, 30), 0.0f);   // within the margin of it
    EXPECT_EQ(at(26, 15), 0.0f);  // back lands where the way forth strays
    EXPECT_EQ(at(43, 6), 0.0f);   // finds something else there
    EXPECT_EQ(at(47, 6), 0.0f);   // within the margin of it
    EXPECT_EQ(at(36, 30), 1.0f);
    EXPECT_EQ(at(52, 6), 1.0f);
    // Images that are not the motion's make the check impossible.
    const FlowImage other{w / 2, h / 2, FrameVector<uint8_t>(w * h / 4)};
    const FrameVector<uint8_t> none(static_cast<size_t>(w * h), 0);
    EXPECT_EQ(trustedMotionOf(motion, other, laterGray).laterTrust, none);
    EXPECT_EQ(trustedMotionOf(motion, earlierGray, other).earlierTrust, none);

    // A matte moved along it, and back.
    FrameVector<float> matte(static_cast<size_t>(w * h), 0.0f);
    for (int y = 25; y < 35; ++y)
        for (int x = 40; x < 50; ++x)
            matte[static_cast<size_t>(y * w + x)] = 1.0f;
    const std::optional<MovedMatte> later = moveToLater(matte, w, h, trusted);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->matte[static_cast<size_t>(30 * w + 51)], 1.0f);
    EXPECT_EQ(later->matte[static_cast<size_t>(30 * w + 41)], 0.0f);
    const std::optional<MovedMatte> back = moveToEarlier(later->matte, w, h, trusted);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->matte[static_cast<size_t>(30 * w + 41)], 1.0f);
    EXPECT_FALSE(moveToLater(FrameVector<float>(5), w, h, trusted));
}

// A matte's move leaves out the stretches whose samples can only be its
// zeros: what it gives is the very move a mask's carry makes, sampling
// every pixel, under motion that swings far, points out of the picture,
// or is no number at all. Zeros about lone pixels, a blob and an edge.
TEST(MotionSmooth, MovesSkipOnlyWhatSamplesZeros)
{
    constexpr int w = 1000, h = 600, fw = 250, fh = 150;
    FrameMotion motion{fw, fh, FrameVector<float>(2 * fw * fh), FrameVector<float>(2 * fw * fh)};
    std::mt19937 random(3);
    std::uniform_real_distribution<float> swing(-1.0f, 1.0f);
    for (int y = 0; y < fh; ++y)
        for (int x = 0; x < fw; ++x) {
            float* at = &motion.toPrevious[static_cast<size_t>(2 * (y * fw + x))];
            at[0] = 6.0f * std::sin(static_cast<float>(x) / 9.0f) + swing(random);
            at[1] = 5.0f * std::cos(static_cast<float>(y) / 7.0f) + swing(random);
        }
    motion.toPrevious[2 * (40 * fw + 100)] = NAN;
    motion.toPrevious[2 * (80 * fw + 30) + 1] = INFINITY;
    motion.toPrevious[2 * (120 * fw + 200)] = -1e30f;
    motion.toNext = motion.toPrevious;
    const TrustedMotion trusted{motion, FrameVector<uint8_t>(fw * fh, 1), FrameVector<uint8_t>(fw * fh, 1)};
    FrameVector<float> matte(static_cast<size_t>(w * h), 0.0f);
    matte[static_cast<size_t>(300 * w + 700)] = 0.5f;
    // Lone pixels here and there: about half of the stretches sample one,
    // and a window of zeros a block short of the samples misses one.
    std::uniform_int_distribution<int> anyX(0, w - 1), anyY(0, h - 1);
    for (int dot = 0; dot < 60; ++dot)
        matte[static_cast<size_t>(anyY(random) * w + anyX(random))] = 0.75f;
    for (int y = 100; y < 180; ++y)
        for (int x = 200; x < 330; ++x)
            matte[static_cast<size_t>(y * w + x)] = 0.25f + static_cast<float>((x * y) % 7) / 10.0f;
    for (int x = 0; x < w; ++x)
        matte[static_cast<size_t>((h - 1) * w + x)] = 1.0f;
    ForegroundMask mask{matte, w, h, w * 4};
    const std::optional<ForegroundMask> carried = carryForward(mask, motion);
    const std::optional<MovedMatte> moved = moveToLater(matte, w, h, trusted);
    ASSERT_TRUE(carried && moved);
    ASSERT_EQ(moved->matte.size(), carried->pixels.size());
    EXPECT_EQ(std::memcmp(moved->matte.data(), carried->pixels.data(), matte.size() * sizeof(float)), 0);
    EXPECT_GT(std::count(moved->matte.begin(), moved->matte.end(), 0.0f), w * h / 3);
}

// Around a subject's edge the flow follows what lies behind and fails its
// check; the subject's own motion beside it moves the matte there.
TEST(MotionSmooth, AMattesEdgeMovesWithItsSubjectWhereTheFlowFails)
{
    constexpr int w = 64, h = 40;
    // The subject spans x 20..35 in the earlier frame and 23..38 in the
    // later one; around both its later edges the flow stands still, untrusted.
    const auto onEdge = [](int x, int y) { return y >= 8 && y < 32 && ((x >= 19 && x < 26) || (x >= 34 && x < 41)); };
    TrustedMotion trusted{FrameMotion{w, h, {}, {}}, {}, {}};
    FrameVector<float> matte(static_cast<size_t>(w * h), 0.0f), here(matte.size(), 0.0f);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool edge = onEdge(x, y);
            trusted.motion.toPrevious.insert(trusted.motion.toPrevious.end(), {edge ? 0.0f : -3.0f, 0.0f});
            trusted.laterTrust.push_back(edge ? 0 : 1);
            const auto i = static_cast<size_t>(y * w + x);
            matte[i] = y >= 10 && y < 30 && x >= 20 && x < 36 ? 1.0f : 0.0f;
            here[i] = y >= 10 && y < 30 && x >= 23 && x < 39 ? 1.0f : 0.0f;
        }
    trusted.motion.toNext = trusted.motion.toPrevious;
    trusted.earlierTrust = trusted.laterTrust;
    const auto at = [&](const FrameVector<float>& values, int x, int y) { return values[static_cast<size_t>(y * w + x)]; };

    const std::optional<MovedMatte> asMeasured = moveToLater(matte, w, h, trusted);
    ASSERT_TRUE(asMeasured);
    EXPECT_EQ(at(asMeasured->matte, 21, 20), 1.0f);  // a trail where the subject was
    EXPECT_EQ(at(asMeasured->trust, 21, 20), 0.0f);

    const std::optional<MovedMatte> followed = moveToLater(matte, w, h, trusted, here);
    ASSERT_TRUE(followed);
    for (const int y : {12, 20, 27}) {
        EXPECT_NEAR(at(followed->matte, 21, y), 0.0f, 0.02f) << y;  // left behind, no trail
        EXPECT_NEAR(at(followed->matte, 36, y), 1.0f, 0.02f) << y;  // the leading edge, no hole
        EXPECT_GT(at(followed->trust, 21, y), 0.5f) << y;
        EXPECT_GT(at(followed->trust, 36, y), 0.5f) << y;
    }
    // Far from the subject the motion is as measured.
    EXPECT_EQ(at(followed->matte, 5, 3), at(asMeasured->matte, 5, 3));
    EXPECT_FALSE(moveToLater(matte, w, h, trusted, std::span<const float>(here).first(10)));
}

// A one-frame false subject and a one-frame hole, between trusted
// neighbours, give way to them.
TEST(MotionSmooth, OneFrameErrorsGiveWayToTheirNeighbours)
{
    const struct {
        float past, now, next, expected;
    } cases[] = {{0.0f, 1.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 1.0f, 1.0f}, {0.0f, 1.0f, 1.0f, 0.65f * 0.65f}};
    for (const auto& c : cases) {
        const MovedMatte past{{c.past}, {1.0f}}, next{{c.next}, {1.0f}};
        EXPECT_FLOAT_EQ(smoothAlongMotion({c.now}, &past, &next, 0.35f)[0], c.expected) << c.past << c.now << c.next;
    }
    const MovedMatte untrusted{{0.0f}, {0.0f}};
    EXPECT_EQ(smoothAlongMotion({1.0f}, &untrusted, &untrusted, 0.35f)[0], 1.0f);
}

}  // namespace
