// kavmask's fast mode: which frames run the segmentation, and that an
// interval of 1 is the plain run byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "args.h"
#include "keyframe_plan.h"
#include "platform/helper_thread.h"
#include "platform/image_io.h"
#include "platform/motion/motion.h"
#include "scripted_run.h"
#include "shot_change.h"

namespace {

// Keyframes of a run: `cuts` and `empty` list 0-based frames that start a
// shot / whose keyframe finds no subject.
std::string keyframesOf(int interval, int64_t frames, const std::vector<int64_t>& cuts,
                        const std::vector<int64_t>& empty)
{
    KeyframePlan plan;
    plan.interval = interval;
    std::string keys;
    for (int64_t i = 0; i < frames; ++i) {
        const bool cut = std::find(cuts.begin(), cuts.end(), i) != cuts.end();
        const bool key = isKeyframe(plan, i, cut);
        keys += key ? 'K' : '.';
        if (key)
            keyframeDone(plan, i, std::find(empty.begin(), empty.end(), i) == empty.end());
    }
    return keys;
}

std::string frameName(int n)
{
    char name[16];
    std::snprintf(name, sizeof name, "%02d.png", n);
    return name;
}

TEST(FastMode, KeyframePlan)
{
    const struct {
        int interval;
        std::vector<int64_t> cuts, empty;
        std::string keys;
    } cases[] = {
        {1, {}, {}, "KKKKKKKKKK"},
        {2, {}, {}, "K.K.K.K.K."},
        {4, {}, {}, "K...K...K."},
        {8, {}, {}, "K.......K."},
        {4, {6}, {}, "K...K.K..."},     // a cut restarts the count
        {4, {1, 2}, {}, "KKK...K..."},
        {4, {}, {0}, "KK...K...K"},     // an empty keyframe keys the next frame
        {4, {}, {0, 1, 2}, "KKKK...K.."},
        {3, {5}, {5}, "K..K.KK..K"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("interval " + std::to_string(c.interval) + ", expected " + c.keys);
        EXPECT_EQ(keyframesOf(c.interval, 10, c.cuts, c.empty), c.keys);
    }
    // However long the interval asked, frames held wait for a keyframe at
    // most maxKeyframeInterval frames on, so still footage is not held in
    // memory to its end.
    const std::string held(maxKeyframeInterval - 1, '.');
    for (const int interval : {maxKeyframeInterval, maxKeyframeInterval + 1, 2147483647})
        EXPECT_EQ(keyframesOf(interval, 2 * maxKeyframeInterval + 1, {}, {}), "K" + held + "K" + held + "K") << interval;
    // Every keyGrid-th frame of the clip is a keyframe, whatever the plan
    // was before it (a part of the clip plans from there as the whole does).
    static_assert(keyGrid == 64);
    const std::string plan = keyframesOf(5, 140, {3}, {});
    EXPECT_EQ(plan.substr(58, 14), "K....KK....K..");  // 58 and 63 from the cut at 3, the grid's 64
    EXPECT_EQ(plan.substr(124, 6), "K...K.");          // 124 from 64, the grid's 128 before 129
}

TEST(FastMode, IntervalIsParsedLikeTheOtherCounts)
{
    const auto interval = [](std::vector<const char*> argv) {
        argv.insert(argv.begin(), "kavmask");
        return parseArgs(argv).keyframeInterval;
    };
    EXPECT_EQ(interval({}), 1);
    EXPECT_EQ(interval({"--keyframe-interval", "4"}), 4);
    for (const char* bad : {"0", "-3", "2.5", " 4", "four", ""})
        EXPECT_EQ(interval({"--keyframe-interval", bad}), 1) << bad;
    EXPECT_EQ(interval({"--keyframe-interval"}), 1);
}

TEST(FastMode, IntervalOneIsThePlainRun)
{
    FrameRun run;
    for (int n = 1; n <= 7; ++n) {
        const std::string name = frameName(n);
        writeFrame(run.frame(name), 16, 12);
        if (n != 3)
            writeFlatMask(run.frame(name), 4, 3, static_cast<float>(n) / 8);
    }
    const ProcessResult plain = run.kavmask();
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    std::vector<std::vector<uint8_t>> mattes;
    for (int n = 1; n <= 7; ++n)
        mattes.push_back(run.bytes(n));
    fs::remove_all(run.out);
    const ProcessResult one = run.kavmask({"--keyframe-interval", "1"});
    ASSERT_EQ(one.exitCode, 0) << one.err;
    for (int n = 1; n <= 7; ++n)
        EXPECT_EQ(run.bytes(n), mattes[static_cast<size_t>(n - 1)]) << n;
    // The same lines but for the timing.
    const std::regex summary(R"(core 5/7\ncore 7/7\ncore done 7 frames [0-9.]+s \([0-9]+ ms/frame\) empty=1\n)");
    EXPECT_TRUE(std::regex_match(plain.out, summary)) << plain.out;
    EXPECT_TRUE(std::regex_match(one.out, summary)) << one.out;
}

// End to end on the scripted build: a frame that is not a keyframe never
// reads its mask file, so a broken one there shows which frames ran it.
TEST(FastMode, OnlyKeyframesAskForAMask)
{
    const struct {
        const char* label;
        int interval;
        std::vector<int> brokenMasks;  // 1-based frames with an unreadable mask file
        int noMask;                    // a frame without a mask file (no subject), 0 for none
        int differentFrame;            // a frame of another shot, 0 for none
        std::string error;             // empty: the run succeeds
    } cases[] = {
        {"every frame at interval 1", 1, {2}, 0, 0, "02.png"},
        {"interval 3 keys 1, 4, 7", 3, {2, 3, 5, 6}, 0, 0, ""},
        {"interval 3 keys frame 4", 3, {4}, 0, 0, "04.png"},
        {"a cut keys its frame", 3, {5}, 0, 5, "05.png"},
        {"after an empty keyframe", 3, {2}, 1, 0, "02.png"},
        // Frame 4 is segmented ahead as the one planned after key 1, but the
        // empty key 1 keys frame 2, so 5 is keyed and 4's failure unused.
        {"segmented ahead, then not keyed", 3, {4}, 1, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FrameRun run;
        for (int n = 1; n <= 7; ++n) {
            const std::string name = frameName(n);
            cv::Mat image(72, 128, CV_8UC3, n == c.differentFrame ? cv::Scalar(250, 250, 250) : cv::Scalar(40, 90, 200));
            ASSERT_TRUE(cv::imwrite(run.frame(name), image));
            if (std::find(c.brokenMasks.begin(), c.brokenMasks.end(), n) != c.brokenMasks.end())
                writeText(run.frame(name) + ".mask", "broken");
            else if (n != c.noMask)
                writeFlatMask(run.frame(name), 4, 3, 0.9f);
        }
        const ProcessResult r = run.kavmask({"--keyframe-interval", std::to_string(c.interval)});
        if (c.error.empty()) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_NE(r.out.find("core done 7 frames"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, "kavmask: file mask hỏng " + run.frame(c.error) + ".mask\n");
        }
    }
}

// Keyframes segmented ahead on helpers give the run that segments each
// keyframe in turn (--threads 1) byte for byte: a subject that moves, a
// cut, frames without a subject, keys the carry's drift brings forward,
// and under fresh noise keys frame after frame (each segmented beside the
// one before).
TEST(FastMode, KeyframesSegmentedAheadChangeNothing)
{
    FrameRun run;
    constexpr int frames = 26;
    for (int n = 1; n <= frames; ++n) {
        cv::Mat image(144, 256, CV_8UC3, n > 17 ? cv::Scalar(30, 160, 60) : cv::Scalar(200, 120, 40));
        cv::rectangle(image, cv::Rect(20 + 6 * n, 30 + (n % 5) * 3, 50, 60), cv::Scalar::all(n > 17 ? 10 : 245),
                      cv::FILLED);
        if (n > 19) {
            cv::Mat noise(image.size(), CV_8UC3);
            cv::theRNG().state = 2000 + n;
            cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(40));
            cv::add(image, noise, image);
        }
        ASSERT_TRUE(cv::imwrite(run.frame(frameName(n)), image));
        if (n == 9 || n == 10)
            continue;  // no subject
        std::vector<float> mask(32 * 18, 0.05f);
        for (int y = 0; y < 18; ++y)
            for (int x = 0; x < 32; ++x)
                if (x * 8 >= 20 + 6 * n && x * 8 < 70 + 6 * n && y * 8 >= 30 && y * 8 < 90)
                    mask[static_cast<size_t>(y * 32 + x)] = 0.5f + 0.02f * static_cast<float>(n % 7);
        writeMask(run.frame(frameName(n)), 32, 18, mask);
    }
    for (const std::vector<std::string>& mode : std::vector<std::vector<std::string>>{
             {"--keyframe-interval", "2"},
             {"--keyframe-interval", "4"},
             {"--keyframe-interval", "8"},
             {"--keyframe-interval", "4", "--motion-smooth"}}) {
        const std::string interval = mode[1] + (mode.size() > 2 ? " " + mode[2] : "");
        std::vector<std::vector<uint8_t>> mattes[2];
        std::string lines[2];
        // Four threads: four keys at once, and the keys the plan and the
        // drifts expect segmented ahead.
        for (const int threads : {1, 4}) {
            const int at = threads == 1 ? 0 : 1;
            fs::remove_all(run.out);
            std::vector<std::string> args = mode;
            args.insert(args.end(), {"--threads", std::to_string(threads)});
            const ProcessResult r = run.kavmask(args);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            lines[at] = std::regex_replace(r.out, std::regex(R"(\d+\.\d+s \(\d+ ms/frame\))"), "");
            for (int n = 1; n <= frames; ++n)
                mattes[at].push_back(run.bytes(n));
        }
        EXPECT_EQ(lines[1], lines[0]) << "interval " << interval;
        EXPECT_TRUE(mattes[1] == mattes[0]) << "interval " << interval;
    }
}

// Sizes the optical flow cannot take: the frame runs the model instead, as
// a keyframe would, so interval 2 gives the mattes of interval 1. Two flat
// frames whose masks differ tell a carried mask from the model's.
TEST(FastMode, FramesTheFlowCannotTakeRunTheModel)
{
    const struct {
        int width, height;
        int maskWidth = 0, maskHeight = 0;  // 0: the frame's size
        bool carried = false;               // the flow can run: frame 2 takes frame 1's mask
    } cases[] = {
        {1, 1}, {2, 1}, {600, 1}, {40000, 1}, {1, 600}, {1, 40000}, {8, 8}, {11, 11}, {12, 12}, {31, 200},
        {1024, 40}, {1280, 50}, {1920, 100}, {2048, 48}, {40000, 64},
        {320, 180, 0, 0, true}, {320, 180, 32767, 2, true}, {96, 32, 0, 0, true}, {1920, 120, 0, 0, true},
    };
    for (const auto& c : cases) {
        const int maskWidth = c.maskWidth ? c.maskWidth : c.width, maskHeight = c.maskHeight ? c.maskHeight : c.height;
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + ", mask " + std::to_string(maskWidth) +
                     "x" + std::to_string(maskHeight));
        FrameRun run;
        for (int n = 1; n <= 2; ++n) {
            writeFrame(run.frame(frameName(n)), c.width, c.height);
            writeFlatMask(run.frame(frameName(n)), maskWidth, maskHeight, n == 1 ? 0.9f : 0.3f);
        }
        const ProcessResult perFrame = run.kavmask({"--smooth", "0"});
        ASSERT_EQ(perFrame.exitCode, 0) << perFrame.err;
        const std::vector<uint8_t> keyed = run.bytes(2);
        fs::remove_all(run.out);
        const ProcessResult fast = run.kavmask({"--smooth", "0", "--keyframe-interval", "2"});
        ASSERT_EQ(fast.exitCode, 0) << fast.err;
        EXPECT_EQ(fast.out.substr(0, fast.out.find("core done")), "core 2/2\n");
        EXPECT_EQ(run.bytes(1).size(), static_cast<size_t>(c.width) * static_cast<size_t>(c.height));
        if (c.carried)
            EXPECT_EQ(run.bytes(2), run.bytes(1));
        else
            EXPECT_EQ(run.bytes(2), keyed);
    }
}

// 16 x 16 thumbnails: a ramp of `low`..`high` from left to right (or right
// to left), or flat at `low`.
Thumbnail ramp(int low, int high, bool rightToLeft = false)
{
    Thumbnail t;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            t.gray.push_back(static_cast<uint8_t>(low + (high - low) * (rightToLeft ? 15 - x : x) / 15));
    return t;
}

TEST(FastMode, ShotChangeHoldsInAnyLight)
{
    const struct {
        const char* label;
        Thumbnail a, b;
        bool newShot;
    } cases[] = {
        {"the same picture", ramp(20, 200), ramp(20, 200), false},
        {"darkened to a third", ramp(20, 200), ramp(7, 67), false},
        {"brightened", ramp(10, 100), ramp(15, 150), false},
        {"another picture", ramp(20, 200), ramp(20, 200, true), true},
        {"another picture, both dark (a mean difference of 6)", ramp(0, 24), ramp(0, 24, true), true},
        {"flat, the same level", ramp(90, 90), ramp(91, 91), false},
        {"flat, another level", ramp(10, 10), ramp(90, 90), true},
        {"from black to a picture", ramp(0, 0), ramp(20, 200), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shotChange(c.a, c.b) > newShotLevel, c.newShot) << c.label << ": " << shotChange(c.a, c.b);
}

// Two dark shots of three frames, the subject on the left in the first and
// on the right in the second; the old mean-difference test saw no cut. The
// first frame of the new shot must not keep a grey ghost of the old
// subject: always so in fast mode, on request in the per-frame run.
TEST(FastMode, NoGhostAcrossACut)
{
    for (const bool cutHasSubject : {true, false}) {
        SCOPED_TRACE(cutHasSubject ? "a subject at the cut" : "no subject at the cut");
        FrameRun run;
        for (int n = 1; n <= 6; ++n) {
            cv::Mat image(72, 128, CV_8UC3);
            for (int x = 0; x < 128; ++x)
                image.col(x).setTo(cv::Scalar::all(n <= 3 ? x * 24 / 127 : (127 - x) * 24 / 127));
            ASSERT_TRUE(cv::imwrite(run.frame(frameName(n)), image));
            const bool left = n <= 3;
            if (n != 4 || cutHasSubject)
                writeMask(run.frame(frameName(n)), 2, 1, {left ? 1.0f : 0.0f, left ? 0.0f : 1.0f});
        }
        const auto at = [&](int frame, int x) { return run.matte(frame).at<uint8_t>(36, x); };
        const struct {
            const char* label;
            std::vector<std::string> args;
            bool reset;
        } cases[] = {
            {"per-frame run, by default", {}, false},
            {"per-frame run, --reset-at-cuts", {"--reset-at-cuts"}, true},
            {"fast mode", {"--keyframe-interval", "4"}, true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label);
            fs::remove_all(run.out);
            const ProcessResult r = run.kavmask(c.args);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            ASSERT_EQ(at(1, 10), 255);
            if (!c.reset && cutHasSubject) {
                EXPECT_GT(at(4, 10), 0) << "the per-frame run blends the old subject in";
            }
            if (!c.reset && !cutHasSubject) {
                EXPECT_EQ(run.bytes(4), run.bytes(3)) << "without a subject the old shot's matte repeats";
            }
            if (c.reset && cutHasSubject) {
                EXPECT_EQ(at(4, 10), 0);
                EXPECT_EQ(at(4, 117), at(1, 10)) << "shaped as the run's first frame";
            }
            if (c.reset && !cutHasSubject) {
                EXPECT_EQ(cv::countNonZero(run.matte(4)), 0) << "black, as the run's first frame would be";
            }
        }
    }
}

// With --motion-smooth the carries and their drift check follow fast
// mode's own flow, not the finer one the moves take: with the blend off
// (--smooth 0, where --motion-smooth hands the shaped masks on as they
// are) the mattes are fast mode's alone, byte for byte, on a textured
// subject moving over a textured ground, where the two flows differ.
TEST(FastMode, CarriesKeepTheirOwnFlowWithMotionSmooth)
{
    FrameRun run;
    // The frames are made on this thread alone: OpenCV's thread pool is
    // no part of what is tried, and outside the thread sanitizer's view.
    const int openCvThreads = cv::getNumThreads();
    cv::setNumThreads(0);
    // Wider than either flow image, so the two differ in size too.
    cv::Mat ground(540, 960, CV_8UC3), skin(240, 300, CV_8UC3);
    cv::theRNG().state = 7;
    cv::randu(ground, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::GaussianBlur(ground, ground, cv::Size(0, 0), 4);
    cv::randu(skin, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::GaussianBlur(skin, skin, cv::Size(0, 0), 3);
    constexpr int frames = 12;
    for (int n = 1; n <= frames; ++n) {
        cv::Mat image = ground.clone();
        const cv::Rect at(200 + 5 * n, 120 + 2 * n, skin.cols, skin.rows);
        skin.copyTo(image(at));
        ASSERT_TRUE(cv::imwrite(run.frame(frameName(n)), image));
        std::vector<float> mask(120 * 68, 0.0f);
        for (int y = 0; y < 68; ++y)
            for (int x = 0; x < 120; ++x)
                if (at.contains(cv::Point(x * 8 + 4, y * 8 + 4)))
                    mask[static_cast<size_t>(y * 120 + x)] = 1.0f;
        writeMask(run.frame(frameName(n)), 120, 68, mask);
    }
    cv::setNumThreads(openCvThreads);
    std::vector<std::vector<uint8_t>> mattes[2];
    for (const bool motionSmooth : {false, true}) {
        fs::remove_all(run.out);
        std::vector<std::string> args{"--keyframe-interval", "4", "--smooth", "0"};
        if (motionSmooth)
            args.push_back("--motion-smooth");
        const ProcessResult r = run.kavmask(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        for (int n = 1; n <= frames; ++n)
            mattes[motionSmooth].push_back(run.bytes(n));
    }
    for (int n = 1; n <= frames; ++n)
        EXPECT_TRUE(mattes[1][static_cast<size_t>(n - 1)] == mattes[0][static_cast<size_t>(n - 1)]) << "frame " << n;
}

// Frames between two keyframes of one shot blend the earlier key's mask
// carried forward with the later one's carried back, the nearer key
// weighing more; still frames carry a mask unchanged. Broken mask files
// on the other frames show that only keys ran the segmentation; the last
// frame, with no key after it, keeps the forward carry.
TEST(FastMode, FramesBetweenKeysBlendBothKeys)
{
    FrameRun run;
    for (int n = 1; n <= 6; ++n) {
        writeFrame(run.frame(frameName(n)), 128, 72);
        if (n == 1 || n == 5)
            writeFlatMask(run.frame(frameName(n)), 8, 6, n == 1 ? 0.2f : 1.0f);
        else
            writeText(run.frame(frameName(n)) + ".mask", "broken");
    }
    const ProcessResult r = run.kavmask({"--keyframe-interval", "4", "--cut", "0", "--contrast", "0", "--smooth", "0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("core done")), "core 5/6\ncore 6/6\n");
    const int expected[] = {51, 102, 153, 204, 255, 255};
    for (int n = 1; n <= 6; ++n) {
        const cv::Mat m = run.matte(n);
        ASSERT_FALSE(m.empty()) << n;
        double low, high;
        cv::minMaxLoc(m, &low, &high);
        EXPECT_NEAR(low, expected[n - 1], 1) << "frame " << n;
        EXPECT_NEAR(high, expected[n - 1], 1) << "frame " << n;
    }
}

// Above 1080p the carries work on masks brought to 1080p's pixels, and
// the frames between keys are handed on at the frame's size: here 2048 x
// 1152, carried at 1920 x 1080. --motion-smooth makes its mattes at that
// size too and grows them: the same mattes with the smoothing off, and a
// part of the clip, whose unknown past is followed at that size, matches
// the whole run with it on. The keys' masks are 0 on the left half, and
// 0.2 and 1 on the right; a still scene keeps the edge where it is.
TEST(FastMode, MasksAbove1080pAreCarriedSmallerAndHandedOnWhole)
{
    constexpr int W = 2048, H = 1152;
    FrameRun run;
    for (int n = 1; n <= 6; ++n) {
        writeFrame(run.frame(frameName(n)), W, H);
        if (n == 1 || n == 5) {
            std::vector<float> mask(static_cast<size_t>(W * H), 0.0f);
            for (int y = 0; y < H; ++y)
                std::fill_n(mask.begin() + y * W + W / 2, W / 2, n == 1 ? 0.2f : 1.0f);
            writeMask(run.frame(frameName(n)), W, H, mask);
        } else {
            writeText(run.frame(frameName(n)) + ".mask", "broken");
        }
    }
    for (const char* mode : {"", "--motion-smooth"}) {
        SCOPED_TRACE(std::string("mode ") + mode);
        std::vector<std::string> args{"--keyframe-interval", "4", "--cut", "0", "--contrast", "0", "--smooth", "0"};
        if (*mode)
            args.push_back(mode);
        const ProcessResult r = run.kavmask(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const int expected[] = {51, 102, 153, 204, 255, 255};
        for (int n = 1; n <= 6; ++n) {
            SCOPED_TRACE("frame " + std::to_string(n));
            const cv::Mat m = run.matte(n);
            ASSERT_EQ(m.size(), cv::Size(W, H));
            double low, high;
            cv::minMaxLoc(m.colRange(0, W / 2 - 2), &low, &high);
            EXPECT_EQ(high, 0);
            cv::minMaxLoc(m.colRange(W / 2 + 2, W), &low, &high);
            EXPECT_NEAR(low, expected[n - 1], 1);
            EXPECT_NEAR(high, expected[n - 1], 1);
        }
    }
    const std::string whole = run.dir / "whole", part = run.dir / "part";
    ASSERT_EQ(run.kavmask({"--out", whole, "--keyframe-interval", "4", "--motion-smooth"}).exitCode, 0);
    const ProcessResult r = run.kavmask({"--out", part, "--keyframe-interval", "4", "--motion-smooth", "--range", "3:6"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    int count = 0;
    for (const auto& entry : fs::directory_iterator(part)) {
        const cv::Mat a = cv::imread(entry.path().string(), cv::IMREAD_UNCHANGED);
        const cv::Mat b = cv::imread((fs::path(whole) / entry.path().filename()).string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(a.size(), b.size()) << entry.path();
        EXPECT_EQ(cv::countNonZero(a != b), 0) << entry.path();
        ++count;
    }
    EXPECT_EQ(count, 4);
}

// A frame that cannot be read, or a keyframe whose segmentation fails, ends
// the run only once every frame before it has its matte: the frames
// waiting for that keyframe keep the forward carry, and the progress lines
// come in frame order. Interval 7 keys frames 1 and 8; interval 1 is the
// same run frame by frame.
TEST(FastMode, AFailingFrameComesAfterEveryHeldFrame)
{
    const struct {
        const char* label;
        std::string eighth;      // frame 8 ("" for a good frame)
        std::string eighthMask;  // its .mask ("" for a good one)
        std::string message;     // FRAMES stands for the frames folder
    } cases[] = {
        {"unreadable", "not an image", "", "đọc lỗi 08.png"},
        {"broken mask on a keyframe", "", "garbage", "file mask hỏng FRAMES/08.png.mask"},
        {"mask without data on a keyframe", "", "NULL\n", "mask buffer rỗng"},
    };
    for (const auto& c : cases)
        for (const char* interval : {"1", "7"}) {
            SCOPED_TRACE(std::string(c.label) + ", interval " + interval);
            FrameRun run;
            for (int n = 1; n <= 9; ++n) {
                const std::string frame = run.frame(frameName(n));
                if (n == 8 && !c.eighth.empty())
                    writeText(frame, c.eighth);
                else
                    writeFrame(frame, 128, 72);
                if (n == 8 && !c.eighthMask.empty())
                    writeText(frame + ".mask", c.eighthMask);
                else
                    writeFlatMask(frame, 8, 6, n == 1 ? 0.6f : 0.2f);
            }
            const ProcessResult r =
                run.kavmask({"--keyframe-interval", interval, "--cut", "0", "--contrast", "0", "--smooth", "0"});
            std::string message = c.message;
            if (const size_t at = message.find("FRAMES"); at != std::string::npos)
                message.replace(at, 6, run.frames);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, "kavmask: " + message + "\n");
            EXPECT_EQ(r.out, "core 5/9\n");
            for (int n = 1; n <= 7; ++n) {
                ASSERT_FALSE(run.matte(n).empty()) << n;
                // Carried from frame 1 in fast mode, the frame's own mask in
                // the per-frame run.
                EXPECT_EQ(run.matte(n).at<uint8_t>(0, 0), n == 1 || interval[0] == '7' ? 153 : 51) << n;
            }
            EXPECT_TRUE(run.matte(8).empty());
            EXPECT_TRUE(run.matte(9).empty());
        }
}

// A frame that cannot be read ends the run only once every frame before it
// has its matte: the frames waiting for a later keyframe keep the forward
// carry, and the progress lines come in frame order.
TEST(FastMode, UnreadableFrameAfterHeldFrames)
{
    FrameRun run;
    for (int n = 1; n <= 9; ++n) {
        if (n == 8) {
            writeText(run.frame(frameName(n)), "not an image");
            continue;
        }
        writeFrame(run.frame(frameName(n)), 128, 72);
        writeFlatMask(run.frame(frameName(n)), 8, 6, n == 1 ? 0.2f : 0.6f);
    }
    const ProcessResult r = run.kavmask({"--keyframe-interval", "4", "--cut", "0", "--contrast", "0", "--smooth", "0"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "kavmask: đọc lỗi 08.png\n");
    EXPECT_EQ(r.out, "core 5/9\n");
    for (int n = 1; n <= 7; ++n)
        EXPECT_FALSE(run.matte(n).empty()) << n;
    EXPECT_TRUE(run.matte(8).empty());
    // Keys 1 and 5; 6 and 7 come from 5 alone.
    EXPECT_EQ(run.matte(7).at<uint8_t>(0, 0), 153);
    EXPECT_EQ(run.matte(3).at<uint8_t>(0, 0), 102);
}

// Fast mode's mattes are made behind its frame loop, which may reach a
// broken frame first: the run still ends with the error of the earliest
// frame, a matte that cannot be written, and nothing after it is written.
TEST(FastMode, AnEarlierMatteThatCannotBeWrittenWinsOverALaterFault)
{
    FrameRun run;
    for (int n = 1; n <= 14; ++n) {
        const std::string frame = run.frame(frameName(n));
        if (n == 12) {
            writeText(frame, "not an image");
            continue;
        }
        writeFrame(frame, 128, 72);
        writeFlatMask(frame, 8, 6, 0.2f + 0.05f * static_cast<float>(n));
    }
    for (const std::vector<std::string>& mode : {std::vector<std::string>{"--keyframe-interval", "4"},
                                                {"--keyframe-interval", "4", "--motion-smooth"},
                                                {"--keyframe-interval", "7", "--threads", "2"}}) {
        std::string label;
        for (const std::string& word : mode)
            label += " " + word;
        SCOPED_TRACE(label);
        fs::remove_all(run.out);
        ProcessOptions options;
        options.environment = {"LD_PRELOAD=" RAISE_IN_WRITE_PATH, "KAV_TEST_FAIL_ON=3"};
#ifdef KAV_SANITIZE
        options.environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
        const ProcessResult r = run.kavmask(mode, options);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "kavmask: finalize PNG lỗi\n");
        EXPECT_EQ(r.out, "");
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(run.out))
            left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"000001.png", "000002.png"}));
    }
}

// A mask carried along a motion field at the mask's own size: still, moved
// by two pixels, and along motion no flow should give (huge, infinite, not
// a number), which must still read only inside the mask.
TEST(FastMode, CarriedMasksStayInsideThePicture)
{
    constexpr int width = 96, height = 40;
    ForegroundMask mask;
    mask.width = width;
    mask.height = height;
    mask.bytesPerRow = width * 4;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            mask.pixels.push_back(static_cast<float>(x) / (width - 1));
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float dx, dy;
        int expectedSource;  // the column each pixel takes, -1: any column
    } cases[] = {{0, 0, 0}, {2, 0, 2}, {-2, 1, -2}, {1e30f, -1e30f, -1}, {inf, -inf, -1}, {nan, nan, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dx) + ", " + std::to_string(c.dy));
        FrameMotion motion{width, height, {}, {}};
        for (int i = 0; i < width * height; ++i) {
            motion.toPrevious.insert(motion.toPrevious.end(), {c.dx, c.dy});
            motion.toNext.insert(motion.toNext.end(), {-c.dx, -c.dy});
        }
        const std::optional<ForegroundMask> carried = carryForward(mask, motion);
        ASSERT_TRUE(carried);
        ASSERT_EQ(carried->pixels.size(), mask.pixels.size());
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const float v = carried->pixels[static_cast<size_t>(y * width + x)];
                ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << x << ", " << y << ": " << v;
                if (c.expectedSource != -1) {
                    ASSERT_FLOAT_EQ(v, mask.pixels[static_cast<size_t>(std::clamp(x + c.expectedSource, 0, width - 1))])
                        << x << ", " << y;
                }
            }
        EXPECT_TRUE(carryBackward(*carried, motion));
        carryDrift(mask, motion);  // follows that motion back and forth along the ramp
    }
}

// The flow both ways, whether the two directions are shared out among
// workers or worked out one after the other on a run without any (one
// core, --threads 1): a textured scene moved by (3, 2) pixels.
TEST(FastMode, MotionFollowsBothWaysWithAndWithoutWorkers)
{
    // OpenCV's own threads (TBB) would race under ThreadSanitizer in their
    // bookkeeping; the fixture needs none.
    cv::setNumThreads(0);
    constexpr int width = 200, height = 120, dx = 3, dy = 2;
    cv::Mat scene(height + dy, width + dx, CV_8UC3);
    cv::randu(scene, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::GaussianBlur(scene, scene, cv::Size(7, 7), 2.0);
    const auto frameAt = [&](int x, int y) {
        RgbImage image{width, height, {}};
        const cv::Mat view = scene(cv::Rect(x, y, width, height)).clone();
        image.pixels.assign(view.data, view.data + view.total() * 3);
        return *flowImageOf(image);
    };
    // The later frame sees the scene moved by (dx, dy): it looks back to
    // (-dx, -dy) and the earlier one on to (dx, dy).
    const FlowImage earlier = frameAt(dx, dy), later = frameAt(0, 0);
    const auto meanMotion = [&](const FrameVector<float>& field, int component) {
        double sum = 0.0;
        int64_t count = 0;
        for (int64_t y = 20; y < later.height - 20; ++y)
            for (int64_t x = 20; x < later.width - 20; ++x, ++count)
                sum += field[static_cast<size_t>((y * later.width + x) * 2 + component)];
        return sum / static_cast<double>(count);
    };
    std::optional<FrameMotion> alone;
    for (const int workers : {0, 3}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        startWorkers(workers);
        ASSERT_EQ(workerCount(), workers);
        const std::optional<FrameMotion> motion = motionBetween(earlier, later);
        ASSERT_TRUE(motion);
        EXPECT_NEAR(meanMotion(motion->toPrevious, 0), -dx, 0.3);
        EXPECT_NEAR(meanMotion(motion->toPrevious, 1), -dy, 0.3);
        EXPECT_NEAR(meanMotion(motion->toNext, 0), dx, 0.3);
        EXPECT_NEAR(meanMotion(motion->toNext, 1), dy, 0.3);
        if (!alone)
            alone = motion;
        else
            EXPECT_TRUE(motion->toPrevious == alone->toPrevious && motion->toNext == alone->toNext);
    }
}

// Sides of 2^24 pixels and more, where a float no longer holds every
// index: a still carry gives the mask back exactly and reads nothing
// outside it (AddressSanitizer watches), and the drift check takes it.
TEST(FastMode, CarryOnSidesAFloatCannotIndex)
{
    constexpr int64_t side = (int64_t{1} << 24) + 4;
    for (const bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "wide" : "tall");
        ForegroundMask mask;
        mask.width = wide ? side : 1;
        mask.height = wide ? 1 : side;
        mask.bytesPerRow = mask.width * 4;
        mask.pixels.resize(static_cast<size_t>(side));
        for (size_t i = 0; i < mask.pixels.size(); ++i)
            mask.pixels[i] = static_cast<float>(i % 7) / 6.0f;
        const FrameVector<float> still(64 * 64 * 2, 0.0f);
        const FrameMotion motion{64, 64, still, still};
        const std::optional<ForegroundMask> carried = carryForward(mask, motion);
        ASSERT_TRUE(carried);
        EXPECT_TRUE(carried->pixels == mask.pixels);
        EXPECT_EQ(carryDrift(*carried, motion), 0.0);
    }
}

// The carry's own check keys a frame early: where the motion between frames
// cannot be followed (the same scene under fresh noise each frame), every
// frame runs the segmentation although the interval is 8, and none is seen
// as a new shot. Still frames under the same noise are carried.
TEST(FastMode, FramesTheCarryCannotFollowAreKeyed)
{
    for (const bool freshNoise : {true, false}) {
        SCOPED_TRACE(freshNoise ? "fresh noise" : "still");
        FrameRun run;
        ShotTracker shots;
        for (int n = 1; n <= 6; ++n) {
            cv::Mat image(144, 256, CV_8UC3), noise(144, 256, CV_8UC3);
            for (int x = 0; x < 256; ++x)
                image.col(x).setTo(cv::Scalar::all(40 + x * 150 / 255));
            cv::theRNG().state = freshNoise ? 1000 + n : 1000;
            cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(40));
            cv::add(image, noise, image);
            ASSERT_TRUE(cv::imwrite(run.frame(frameName(n)), image));
            writeMask(run.frame(frameName(n)), 2, 1, {static_cast<float>(n) / 8, 0.0f});
            EXPECT_FALSE(shots.startsNewShot(thumbnailOf(*decodeImageFile(run.frame(frameName(n)))))) << "frame " << n;
        }
        const ProcessResult r =
            run.kavmask({"--keyframe-interval", "8", "--cut", "0", "--contrast", "0", "--smooth", "0"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        for (int n = 1; n <= 6; ++n)
            EXPECT_NEAR(run.matte(n).at<uint8_t>(72, 10), (freshNoise ? n : 1) * 255 / 8, 1) << "frame " << n;
    }
}

}  // namespace
