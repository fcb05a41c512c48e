// --range: a clip split into parts, each run on its own (here through GNU
// parallel, as on a batch engine), gives the whole clip's mattes byte for
// byte in every mode.

#include <gtest/gtest.h>

#include <fstream>
#include <algorithm>
#include <iterator>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <string>
#include <vector>

#include "clip_range.h"
#include "scripted_run.h"

namespace {

constexpr int clipFrames = 200;

std::string frameName(int n)
{
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.png", n);
    return name;
}

std::vector<uint8_t> fileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A square moving over a textured scene, with soft, noisy masks that move
// with it: a cut at frame 40 (0-based), no subject on frames 52-104 (a
// stretch longer than any first look-back, across the first seam), another
// cut at 110, frames 120-126 at another size, and a long stretch after
// them where the third part starts between two keyframes of a plan that
// started afresh (fast mode's plan must be the whole clip's there).
struct SplitClip {
    FrameRun run;
    SplitClip()
    {
        // OpenCV's own threads (TBB) would race under ThreadSanitizer in
        // their bookkeeping; the fixture needs none.
        cv::setNumThreads(0);
        cv::RNG rng(7);
        cv::Mat scenes[2];
        for (cv::Mat& scene : scenes) {
            scene.create(140, 240, CV_8UC3);
            rng.fill(scene, cv::RNG::UNIFORM, 0, 255);
            cv::GaussianBlur(scene, scene, cv::Size(9, 9), 3.0);
        }
        for (int n = 0; n < clipFrames; ++n) {
            const bool resized = n >= 120 && n < 127;
            const int width = resized ? 192 : 160, height = resized ? 108 : 96;
            // The scene slides by a pixel a frame and the subject with it, so
            // fast mode carries masks between keyframes.
            const cv::Mat& scene = scenes[(n >= 40 && n < 110) ? 1 : 0];
            const int shift = n % 70;
            cv::Mat frame;
            cv::resize(scene(cv::Rect(shift, 10, 160, 96)), frame, cv::Size(width, height));
            const int x = (100 - shift) * width / 160, y = 30 * height / 96;
            const int w = 44 * width / 160, h = 50 * height / 96;
            frame(cv::Rect(x, y, w, h)) += cv::Scalar(90, 90, 90);
            const std::string path = run.frame(frameName(n));
            EXPECT_TRUE(cv::imwrite(path, frame)) << path;
            if (n >= 52 && n < 105)
                continue;
            // A soft edge and a level that changes from frame to frame: the
            // blend's floats are not round.
            std::vector<float> mask(static_cast<size_t>(width * height));
            const float level = 0.8f + 0.02f * static_cast<float>((n * 7) % 10);
            for (int py = 0; py < height; ++py)
                for (int px = 0; px < width; ++px) {
                    const int inside = std::min({px - x, x + w - 1 - px, py - y, y + h - 1 - py});
                    mask[static_cast<size_t>(py * width + px)] =
                        inside < 0 ? 0.0f : level * std::min(1.0f, static_cast<float>(inside + 1) / 4.0f);
                }
            writeMask(path, width, height, mask);
        }
    }
};

ProcessResult shell(const std::string& command)
{
    return runProcess({"/bin/sh", "-c", command});
}

}  // namespace

TEST(ClipRange, ThreePartsThroughGnuParallelGiveTheWholeClipsMattes)
{
    const SplitClip clip;
    ASSERT_FALSE(HasFatalFailure());
    const FrameRun& run = clip.run;
    const std::string parts[] = {"1:52", "53:180", "181:200"};
    for (const std::string options :
         {"", "--reset-at-cuts", "--motion-smooth", "--keyframe-interval 4", "--keyframe-interval 4 --motion-smooth",
          "--keyframe-interval 8", "--smooth 0.9"}) {
        SCOPED_TRACE(options);
        const std::string whole = run.dir / "whole", split = run.dir / "split";
        fs::remove_all(whole);
        fs::remove_all(split);
        const std::string program = std::string(KAVMASK_SCRIPTED_PATH) + " --frames " + run.frames + " " + options;
        ProcessResult r = shell(program + " --out " + whole);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        r = shell("parallel -j3 " + program + " --out " + split + " --range {} ::: " + parts[0] + " " + parts[1] +
                  " " + parts[2]);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        int count = 0;
        for (const auto& entry : fs::directory_iterator(whole)) {
            EXPECT_EQ(fileBytes(entry.path()), fileBytes(split / entry.path().filename())) << entry.path();
            ++count;
        }
        EXPECT_EQ(count, clipFrames);
        EXPECT_EQ(std::distance(fs::directory_iterator(split), fs::directory_iterator()), clipFrames);
    }
}

// A part's own lines: progress and summary count its frames, the summary
// says how many frames before it were run; a part in the middle of the
// stretch without a subject, and one inside the frames of another size,
// still match the whole run.
TEST(ClipRange, APartCountsItsOwnFrames)
{
    const SplitClip clip;
    ASSERT_FALSE(HasFatalFailure());
    const FrameRun& run = clip.run;
    ASSERT_EQ(run.kavmask({"--out", run.dir / "whole", "--motion-smooth"}).exitCode, 0);
    struct Case {
        const char* range;
        const char* progress;
        const char* summary;  // how it starts; the empty count follows
    } cases[] = {
        {"61:72", "core 5/12\ncore 10/12\ncore 12/12\n", "core done 12 frames ", },
        {"122:124", "core 3/3\n", "core done 3 frames "},
        {"111:111", "core 1/1\n", "core done 1 frames "},
        {"200:200", "core 1/1\n", "core done 1 frames "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        const std::string out = run.dir / (std::string("part") + c.range);
        const ProcessResult r = runProcess(
            {KAVMASK_SCRIPTED_PATH, "--frames", run.frames, "--out", out, "--motion-smooth", "--range", c.range});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(r.out.substr(0, std::string(c.progress).size()), c.progress) << r.out;
        const std::string summary = r.out.substr(std::string(c.progress).size());
        EXPECT_EQ(summary.rfind(c.summary, 0), 0u) << summary;
        EXPECT_TRUE(std::regex_search(summary, std::regex(R"(\) empty=\d+ before=\d+\n$)"))) << summary;
        const ClipRange range = *parseRangeText(c.range);
        EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), range.last - range.first + 1);
        for (const auto& entry : fs::directory_iterator(out))
            EXPECT_EQ(fileBytes(entry.path()), fileBytes(run.dir / "whole" / entry.path().filename()))
                << entry.path();
    }
    // Frames 61-72 have no subject, and the part says so.
    const ProcessResult r = run.kavmask({"--out", run.dir / "empty", "--range", "61:72"});
    EXPECT_NE(r.out.find(" empty=12 before="), std::string::npos) << r.out;
}

TEST(ClipRange, BadRangesEndTheRunWithoutAMatte)
{
    FrameRun run;
    for (int n = 0; n < 5; ++n) {
        writeFrame(run.frame(frameName(n)), 8, 6);
        writeFlatMask(run.frame(frameName(n)), 8, 6, 1.0f);
    }
    const std::string wrong = "kavmask: khoảng frame sai ";
    const std::string outside = "kavmask: khoảng frame ngoài clip ";
    const struct {
        const char* text;
        const std::string& message;
    } cases[] = {
        {"0:3", wrong},  {"4:2", wrong},  {"3", wrong},    {"1:", wrong},      {":4", wrong},
        {"1:2:3", wrong}, {"", wrong},    {"-1:3", wrong}, {" 1:3", wrong},    {"1:3 ", wrong},
        {"a:b", wrong},   {"+1:3", wrong}, {"1:99999999999999999999", wrong},
        {"1:6", outside}, {"6:6", outside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string out = run.dir / "out";
        fs::remove_all(out);
        const ProcessResult r = run.kavmask({"--range", c.text});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.message + c.text + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));
    }
    // --range last, with no value, is no range either.
    const ProcessResult r = run.kavmask({"--range"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, wrong + "\n");
    // The whole clip as a range is the clip.
    EXPECT_EQ(run.kavmask({"--range", "1:5"}).exitCode, 0);
}

// The parts cover the frames kavmask takes, whatever their names hold
// (a newline, bytes that are no text), hidden ones included.
TEST(ClipRange, SplitRangesCountsTheFramesKavmaskTakes)
{
    FrameRun run;
    for (const std::string name : {"a.png", "b\nc.png", ".hidden.jpg", "d\xff.jpg", "e.jpg"}) {
        writeFrame(run.frame(name), 8, 6);
        writeFlatMask(run.frame(name), 2, 2, 0.5f);
    }
    writeText(run.frame("notes.txt"), "not a frame");
    const ProcessResult split = runProcess({SPLIT_RANGES_PATH, run.frames, "2"});
    ASSERT_EQ(split.exitCode, 0) << split.err;
    EXPECT_EQ(split.out, "1:2\n3:5\n");
    for (const std::string range : {"1:2", "3:5"}) {
        const ProcessResult r = run.kavmask({"--range", range});
        EXPECT_EQ(r.exitCode, 0) << range << ": " << r.err;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(run.out), fs::directory_iterator()), 5);
}

// Counts are decimal as written (a leading 0 is no octal number) and of
// any size kavmask numbers frames in; past it, and for anything but two
// counts, one line and status 2.
TEST(ClipRange, SplitRangesTakesDecimalCountsUpToKavmasks)
{
    const struct {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    } cases[] = {
        {{"010", "3"}, "1:3\n4:6\n7:10\n", ""},
        {{"08", "2"}, "1:4\n5:8\n", ""},
        {{"5", "9"}, "1:1\n2:2\n3:3\n4:4\n5:5\n", ""},
        {{"9223372036854775807", "3"},
         "1:3074457345618258602\n3074457345618258603:6148914691236517204\n6148914691236517205:9223372036854775807\n", ""},
        {{"4611686018427387904", "3"},
         "1:1537228672809129301\n1537228672809129302:3074457345618258602\n3074457345618258603:4611686018427387904\n", ""},
        {{"9223372036854775808", "2"}, "",
         "9223372036854775808 frames are more than kavmask takes (at most 9223372036854775807)\n"},
        {{"99999999999999999999", "2"}, "",
         "99999999999999999999 frames are more than kavmask takes (at most 9223372036854775807)\n"},
        {{"0", "3"}, "", "no frames, or no parts\n"},
        {{"12", "00"}, "", "no frames, or no parts\n"},
        {{"-3", "2"}, "", "FRAMES and PARTS are decimal counts\n"},
        {{"1e3", "2"}, "", "FRAMES and PARTS are decimal counts\n"},
        {{"", "2"}, "", "FRAMES and PARTS are decimal counts\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{SPLIT_RANGES_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const ProcessResult r = runProcess(argv);
        EXPECT_EQ(r.exitCode, c.err.empty() ? 0 : 2);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err.empty() ? "" : std::string(SPLIT_RANGES_PATH) + ": " + c.err);
    }
}
