/*
 * Runs the scripted build of kavmask as a child process on small generated frames and checks its
 * exit status, its two output streams and the mattes it leaves. Most tests fill a FrameRun with
 * images and with mask values kept beside them as NAME.mask, run the program, then read the
 * numbered mattes back as gray bytes. Frames and masks must be written before the run, and mattes
 * are numbered from 1 in the name order of the frames. Error texts are compared whole, so a
 * changed word or an extra line on standard error fails a test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "scripted_run.h"

namespace {

// The matte a uniform frame should give, for comparison with FrameRun::bytes: count is width times
// height, one byte a pixel, so a 4 by 3 frame needs filled(12, value).
std::vector<uint8_t> filled(size_t count, uint8_t value)
{
    return std::vector<uint8_t>(count, value);
}

// Group 1 is the frame count and group 2 the frames that had no mask. The times are matched by
// shape alone, since they differ from run to run.
const std::regex summary(R"(core done (\d+) frames \d+\.\d\ds \(\d+ ms/frame\) empty=(\d+)\n)");

TEST(KavmaskRun, ProgressLinesAndSummary)
{
    // The counts cover the progress rule, a line at each fifth frame and at the last: 1 prints
    // just the last, 10 ends on a multiple of five and must not print it twice, and 12 prints 5,
    // 10 and 12.
    for (const int count : {1, 10, 12}) {
        SCOPED_TRACE(count);
        FrameRun run;
        for (int i = 0; i < count; ++i) {
            // Starting at 100 keeps the names at three digits, so that name order is also number
            // order; plain 1 to 12 would put 10.png before 2.png.
            const std::string name = std::to_string(100 + i) + ".png";
            writeFrame(run.frame(name), 4, 3);
            writeFlatMask(run.frame(name), 4, 3, 1.0f);
        }
        const ProcessResult r = run.kavmask();
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::string progress;
        for (int n = 1; n <= count; ++n)
            if (n % 5 == 0 || n == count)
                progress.append("core ").append(std::to_string(n)).append("/").append(std::to_string(count)).append("\n");
        // This has to stop the test on a mismatch: with output shorter than the expected progress,
        // the substr below would start past the end and throw.
        ASSERT_EQ(r.out.substr(0, progress.size()), progress);
        std::smatch m;
        // A named string, because the matches in m point into it and are read after the call.
        // Matching the whole tail also shows that nothing follows the summary.
        const std::string tail = r.out.substr(progress.size());
        ASSERT_TRUE(std::regex_match(tail, m, summary)) << tail;
        EXPECT_EQ(m[1], std::to_string(count));
        EXPECT_EQ(m[2], "0");
        for (int n = 1; n <= count; ++n)
            EXPECT_EQ(run.bytes(n), filled(12, 255));
        // Nothing but the mattes is left behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(run.out), fs::directory_iterator()), count);
    }
}

TEST(KavmaskRun, FallbackReusesThePreviousMatte)
{
    // Masks on frames 1, 2 and 5: frames 3 and 4 repeat frame 2, and frame 5
    // blends with frame 2's float matte.
    FrameRun run;
    // -1 means that no mask file is written. 0.0f is a real mask that happens to be all zero, so
    // frames 2 and 5 are blended and not counted as empty, and the summary says empty=2.
    const float masks[] = {1.0f, 0.0f, -1, -1, 0.0f};
    for (int i = 0; i < 5; ++i) {
        const std::string name = std::to_string(i) + ".jpg";
        writeFrame(run.frame(name), 3, 2);
        if (masks[i] >= 0)
            writeFlatMask(run.frame(name), 3, 2, masks[i]);
    }
    const ProcessResult r = run.kavmask({"--cut", "0", "--contrast", "0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("empty=2\n"), std::string::npos) << r.out;
    // The bytes fit a weight of 0.35 for the previous matte, with the fraction dropped: frame 2 is
    // 0.35 * 255 = 89.25, stored as 89, and frame 5 is 0.35 * 0.35 * 255 = 31.2, stored as 31.
    // Frames 3 and 4 stay at 89 because a repeated matte is not blended again.
    const uint8_t expected[] = {255, 89, 89, 89, 31};
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(run.bytes(n), filled(6, expected[n - 1])) << n;
}

// With no earlier matte to repeat, the first frame becomes black and still counts as empty. That
// black must not serve as the previous matte: frame 2, whose mask is 1.0 throughout, has to come
// out at 255 with smoothing left at its default.
TEST(KavmaskRun, FirstFrameWithoutSubjectIsBlackAndNotBlended)
{
    FrameRun run;
    writeFrame(run.frame("a.png"), 2, 2);
    writeFrame(run.frame("b.png"), 2, 2);
    writeFlatMask(run.frame("b.png"), 2, 2, 1.0f);
    const ProcessResult r = run.kavmask();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("empty=1\n"), std::string::npos);
    EXPECT_EQ(run.bytes(1), filled(4, 0));
    EXPECT_EQ(run.bytes(2), filled(4, 255));
}

TEST(KavmaskRun, EveryMatteHasTheFirstFramesSize)
{
    FrameRun run;
    writeFrame(run.frame("1.png"), 6, 4);
    writeFlatMask(run.frame("1.png"), 6, 4, 0.0f);
    writeFrame(run.frame("2.jpg"), 3, 2);
    // Column x reads mask column x/2, row y reads mask row y/2.
    writeMask(run.frame("2.jpg"), 3, 2, {0.0f, 0.5f, 1.0f, 1.0f, 0.5f, 0.0f}, 2);
    // Smoothing is off because frame 1's all-zero matte would otherwise be mixed into frame 2 and
    // hide the scaled mask values.
    const ProcessResult r = run.kavmask({"--cut", "0", "--contrast", "0", "--smooth", "0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const cv::Mat second = run.matte(2);
    // The byte list alone could not tell 6 by 4 from 4 by 6, as both hold 24 bytes, so the shape
    // is checked first.
    ASSERT_EQ(second.cols, 6);
    ASSERT_EQ(second.rows, 4);
    // Mask row 0, {0, 0.5, 1}, widens to 0 0 127 127 255 255 and appears twice, then row 1 does
    // the same in reverse. 0.5 * 255 = 127.5 is stored as 127.
    EXPECT_EQ(run.bytes(2), (std::vector<uint8_t>{0,   0,   127, 127, 255, 255, 0,   0,   127, 127, 255, 255,
                                                   255, 255, 127, 127, 0,   0,   255, 255, 127, 127, 0,   0}));
}

// The frame that sorts second is written first and has no mask. a.jpg precedes a.png, so matte 1
// is a.jpg's 255 and matte 2 repeats it; in the order of writing, matte 1 would have been black.
TEST(KavmaskRun, NameOrderDecidesFrameNumbers)
{
    FrameRun run;
    writeFrame(run.frame("a.png"), 2, 1);
    writeFrame(run.frame("a.jpg"), 2, 1);
    writeFlatMask(run.frame("a.jpg"), 2, 1, 1.0f);
    writeFrame(run.frame("A.PNG"), 2, 1);  // not a frame
    const ProcessResult r = run.kavmask();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("core done 2 frames"), std::string::npos);
    EXPECT_EQ(run.bytes(1), filled(2, 255));
    EXPECT_EQ(run.bytes(2), filled(2, 255));
}

// One broken input and what the run must say about it. prepare is a plain function pointer, so its
// lambdas cannot capture and get the run's folders through their argument.
struct ErrorCase {
    const char* label;
    void (*prepare)(const FrameRun&);
    std::string message;      // after "kavmask: "
    int mattesLeft;           // files written before the error
};

TEST(KavmaskRun, FatalErrors)
{
    // The folders exist only once a case has its own FrameRun, so messages that name a path hold
    // the word FRAMES, or end at the point where the path goes; the loop below completes them.
    const ErrorCase cases[] = {
        {"only upper-case extensions", [](const FrameRun& r) { writeFrame(r.frame("x.PNG"), 2, 2); },
         "không có frame trong ", 0},
        {"text named .jpg after a good frame",
         [](const FrameRun& r) {
             writeFrame(r.frame("a.png"), 2, 2);
             writeText(r.frame("b.jpg"), "not an image");
         },
         "đọc lỗi b.jpg", 1},
        {"hidden junk sorts first",
         [](const FrameRun& r) {
             writeFrame(r.frame("a.png"), 2, 2);
             // A dot sorts before letters and the name ends in .png, so this empty file is frame 1
             // and the run stops before a.png gets a matte.
             writeText(r.frame(".junk.png"), "");
         },
         "đọc lỗi .junk.png", 0},
        {"directory named like a frame",
         [](const FrameRun& r) {
             writeFrame(r.frame("a.png"), 2, 2);
             // Listed by its name like a file, the directory fails only when it is read, after
             // a.png's matte, hence one matte left.
             fs::create_directory(r.frame("z.png"));
         },
         "đọc lỗi z.png", 1},
        {"truncated png",
         [](const FrameRun& r) {
             writeFrame(r.frame("a.png"), 64, 64);
             // The first 60 bytes keep the PNG signature and the header chunk, which end at byte
             // 33, so the size can still be read while the pixel data is cut off.
             fs::resize_file(r.frame("a.png"), 60);
         },
         "đọc lỗi a.png", 0},
        {"mask without base address",
         [](const FrameRun& r) {
             writeFrame(r.frame("a.png"), 2, 2);
             writeText(r.frame("a.png.mask"), "NULL\n");
         },
         "mask buffer rỗng", 0},
        {"short mask",
         [](const FrameRun& r) {
             writeFrame(r.frame("a.png"), 2, 2);
             // The header gives width, height and bytes per row: two rows of 8 bytes need 16, and
             // 10 follow.
             writeText(r.frame("a.png.mask"), "2 2 8\n0123456789");
         },
         "file mask hỏng " + std::string("FRAMES/a.png.mask"), 0},
        {"malformed mask header",
         [](const FrameRun& r) {
             writeFrame(r.frame("a.png"), 2, 2);
             writeText(r.frame("a.png.mask"), "2  2 8\n");
         },
         "file mask hỏng " + std::string("FRAMES/a.png.mask"), 0},
        {"row narrower than the width",
         [](const FrameRun& r) {
             writeFrame(r.frame("a.png"), 2, 2);
             // The data is as long as the header says, one row of 4 bytes, but two float values
             // need 8. Only a check of the row size against the width can reject it.
             writeText(r.frame("a.png.mask"), "2 1 4\n0123");
         },
         "file mask hỏng " + std::string("FRAMES/a.png.mask"), 0},
        {"output directory is a file",
         [](const FrameRun& r) {
             writeFrame(r.frame("a.png"), 2, 2);
             writeText(r.out, "occupied");
         },
         "ghi PNG lỗi", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FrameRun run;
        c.prepare(run);
        const ProcessResult r = run.kavmask();
        std::string message = c.message;
        if (message == "không có frame trong ")
            message += run.frames;
        if (const size_t at = message.find("FRAMES"); at != std::string::npos)
            message.replace(at, 6, run.frames);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "kavmask: " + message + "\n");
        EXPECT_EQ(r.out.find("core done"), std::string::npos);
        // In the case where a file stands in place of the output directory there is nothing to
        // list, and a directory_iterator on it would throw.
        if (fs::is_directory(run.out)) {
            EXPECT_EQ(std::distance(fs::directory_iterator(run.out), fs::directory_iterator()), c.mattesLeft);
        }
    }
}

// Decoding the next frame and writing the previous matte overlap the
// segmentation; an error in frame 8 must still find frames 1 to 7 written,
// their progress printed, and a write error of frame 7 must win over a
// fault of frame 8.
TEST(KavmaskRun, AnErrorSeesEveryEarlierFrameWritten)
{
    // Each case spoils frame 8 in another way: an image that is text, a mask that promises 3 rows
    // of 12 bytes and holds 5 in all, and a mask marked as having no data. The mask cases keep a
    // good image, so decoding succeeds and the error comes from the mask.
    const struct {
        const char* label;
        std::string eighth;      // what frame 8 is ("" for a good frame)
        std::string eighthMask;  // its .mask ("" for none)
        std::string message;
        int mattesLeft;
    } cases[] = {
        {"frame 8 does not decode", "not an image", "", "đọc lỗi 08.png", 7},
        {"frame 8 has a broken mask", "", "3 3 12\nshort", "file mask hỏng FRAMES/08.png.mask", 7},
        {"frame 8 has a mask without data", "", "NULL\n", "mask buffer rỗng", 7},
    };
    // One frame segmented at a time, or several ahead on helpers; with
    // --motion-smooth, whose mattes wait for the next frame's mask.
    for (const auto& c : cases)
        for (const char* threads : {"1", "2", "4"})
            for (const bool motionSmooth : {false, true}) {
                SCOPED_TRACE(std::string(c.label) + ", --threads " + threads + (motionSmooth ? ", --motion-smooth" : ""));
                FrameRun run;
                // Four good frames follow the bad one, so that helpers working ahead have later
                // frames to take up; none of those may show in the output.
                for (int n = 1; n <= 12; ++n) {
                    char name[16];
                    // The leading zero keeps name order equal to frame order from 9 to 10.
                    std::snprintf(name, sizeof name, "%02d.png", n);
                    if (n == 8 && !c.eighth.empty())
                        writeText(run.frame(name), c.eighth);
                    else
                        writeFrame(run.frame(name), 64, 48);
                    if (n == 8 && !c.eighthMask.empty())
                        writeText(run.frame(name) + ".mask", c.eighthMask);
                    else
                        writeFlatMask(run.frame(name), 4, 3, static_cast<float>(n) / 12);
                }
                std::vector<std::string> args{"--threads", threads};
                if (motionSmooth)
                    args.push_back("--motion-smooth");
                const ProcessResult r = run.kavmask(args);
                std::string message = c.message;
                if (const size_t at = message.find("FRAMES"); at != std::string::npos)
                    message.replace(at, 6, run.frames);
                EXPECT_EQ(r.exitCode, 1);
                EXPECT_EQ(r.err, "kavmask: " + message + "\n");
                // Progress for 5 is out, the line for 10 is never reached, and a failed run prints
                // no summary.
                EXPECT_EQ(r.out, "core 5/12\n");
                for (int n = 1; n <= 7; ++n)
                    EXPECT_EQ(run.bytes(n).size(), 64u * 48u) << n;
                // Together with the loop above, which reads mattes 1 to 7 back at full size, this
                // count shows that neither frame 8 nor a later one left a file.
                EXPECT_EQ(std::distance(fs::directory_iterator(run.out), fs::directory_iterator()), c.mattesLeft);
            }
}

// Frames segmented ahead, several at once, give the run of one frame at a
// time byte for byte: mattes, progress lines and the summary's counts,
// over frames without a subject and frames of another size.
TEST(KavmaskRun, SegmentingAheadChangesNothing)
{
    FrameRun run;
    for (int n = 1; n <= 13; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "%02d.png", n);
        writeFrame(run.frame(name), n == 6 ? 40 : 64, n == 6 ? 30 : 48);
        // Frames 3, 7 and 11 get no mask, which is the empty=3 expected below. Each must repeat
        // the matte of the frame before it, even when frames are segmented out of turn.
        if (n % 4 != 3) {
            std::vector<float> values(6 * 5);
            // The remainder runs from 0 to 22, so values stay within 0 and 1. For frame 1 they
            // begin 5/22, 12/22, 19/22, 3/22; the n * 5 shift gives each frame its own pattern, so
            // mattes written in the wrong order would differ.
            for (size_t i = 0; i < values.size(); ++i)
                values[i] = static_cast<float>((i * 7 + static_cast<size_t>(n) * 5) % 23) / 22.0f;
            writeMask(run.frame(name), 6, 5, values);
        }
    }
    // Removes the earlier mattes first, so that a run that wrote too few could not pass on files
    // left by the one before. The checks inside are EXPECT, as ASSERT needs a function that
    // returns nothing.
    const auto outcome = [&](const char* threads) {
        fs::remove_all(run.out);
        const ProcessResult r = run.kavmask({"--threads", threads});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // Replaces the elapsed times, the part of the output that may differ between runs, so the
        // rest can be compared exactly.
        std::string summary = std::regex_replace(r.out, std::regex(R"(\d+\.\d+s \(\d+ ms/frame\))"), "TIME");
        std::vector<std::vector<uint8_t>> mattes;
        for (int n = 1; n <= 13; ++n)
            mattes.push_back(run.bytes(n));
        return std::pair{summary, mattes};
    };
    const auto oneAtATime = outcome("1");
    EXPECT_NE(oneAtATime.first.find("core done 13 frames TIME empty=3\n"), std::string::npos) << oneAtATime.first;
    for (const char* threads : {"2", "3", "4"})
        EXPECT_TRUE(outcome(threads) == oneAtATime) << "--threads " << threads;
}

TEST(KavmaskRun, StartUpErrors)
{
    TempDir dir;
    const ProcessResult none = runProcess({KAVMASK_SCRIPTED_PATH});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.err, "kavmask: cần --frames và --out\n");
    EXPECT_EQ(none.out, "");

    // Two levels that do not exist yet: the output folder is made, parents included, before the
    // frames are looked for, so it is there even though the run fails.
    const std::string out = dir / "made/deep";
    const ProcessResult missing = runProcess({KAVMASK_SCRIPTED_PATH, "--frames", dir / "absent", "--out", out});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "kavmask: không có frame trong " + dir / "absent" + "\n");
    EXPECT_EQ(missing.out, "");
    EXPECT_TRUE(fs::is_directory(out));
}

TEST(KavmaskRun, HelpAndVersionComeBeforeAnyCheckOrFolder)
{
    TempDir dir;
    const std::string out = dir / "out";
    // The option is last here and --version comes first below: either way it wins over --out, and
    // the folder is not made.
    const ProcessResult help = runProcess({KAVMASK_SCRIPTED_PATH, "--out", out, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.starts_with("usage: kavmask-scripted (--frames DIR | --video FILE) --out DIR")) << help.out;
    EXPECT_NE(help.out.find("NAME.mask"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    const ProcessResult version = runProcess({KAVMASK_SCRIPTED_PATH, "--version", "--out", out});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "kavmask " KAV_VERSION " (scripted masks from NAME.mask files)\n");
    EXPECT_FALSE(fs::exists(out));
    // As a value it is only a value.
    const ProcessResult value = runProcess({KAVMASK_SCRIPTED_PATH, "--frames", "--help"});
    EXPECT_EQ(value.exitCode, 1);
    // --frames took "--help" as its folder, so what is missing is --out, and no usage text is
    // printed.
    EXPECT_EQ(value.err, "kavmask: cần --frames và --out\n");
}

TEST(KavmaskRun, OutputsAreGrayPngsThatReplaceEarlierOnes)
{
    FrameRun run;
    writeFrame(run.frame("a.png"), 1, 1);
    writeFlatMask(run.frame("a.png"), 1, 1, 1.0f);
    // The folder exists before the run and holds two old mattes. The single frame replaces
    // 000001.png; 000002.png lies beyond the clip's end and must keep its content.
    fs::create_directory(run.out);
    writeText(run.out + "/000001.png", "stale");
    writeText(run.out + "/000002.png", "from a longer run");
    ASSERT_EQ(run.kavmask().exitCode, 0);
    const cv::Mat m = run.matte(1);
    ASSERT_EQ(m.type(), CV_8UC1);
    EXPECT_EQ(m.cols, 1);
    EXPECT_EQ(m.rows, 1);
    EXPECT_EQ(m.at<uint8_t>(0, 0), 255);
    std::ifstream untouched(run.out + "/000002.png");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(untouched), {}), "from a longer run");
}

// The run with its standard error on a terminal (script(1)'s), as a
// person types it; what it writes there, standard output with it.
std::string onATerminal(const std::vector<std::string>& argv)
{
    // script takes the command as one string for a shell, so each argument goes in single quotes.
    // A quote inside closes the string, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    std::string command;
    for (const std::string& arg : argv) {
        command += " '";
        for (const char c : arg)
            command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += "'";
    }
    const ProcessResult r = runProcess({"/usr/bin/script", "-qec", command, "/dev/null"});
    // The terminal turns each newline into carriage return and newline; this undoes it so that
    // callers can compare plain lines.
    return std::regex_replace(r.out, std::regex("\r\n"), "\n");
}

// Typos and mattes of an earlier run are told to a person at a terminal,
// one line each, before the run; a host's runs (pipes) see nothing new.
TEST(KavmaskRun, APersonAtATerminalIsToldOfTyposAndOldMattes)
{
    FrameRun run;
    writeFrame(run.frame("a.png"), 2, 2);
    fs::create_directories(run.out);
    // One frame replaces 000001.png, which leaves 000002.png and 000180.png as the two mattes past
    // the clip's end. notes.txt must not be counted.
    for (const char* old : {"000001.png", "000002.png", "000180.png", "notes.txt"})
        writeText(run.out + "/" + old, "old");
    const std::vector<std::string> argv{KAVMASK_SCRIPTED_PATH, "--frames", run.frames, "--out", run.out,
                                        "--keyframe-intervall", "4", "--motion-smoth", "--keyframe-interval=4"};
    const std::string shown = onATerminal(argv);
    EXPECT_TRUE(shown.starts_with("kavmask: bỏ qua --keyframe-intervall: có phải --keyframe-interval?\n"
                                  "kavmask: bỏ qua 4\n"
                                  "kavmask: bỏ qua --motion-smoth: có phải --motion-smooth?\n"
                                  "kavmask: bỏ qua --keyframe-interval=4: giá trị là đối số sau, --keyframe-interval 4\n"
                                  "kavmask: " + run.out + " còn 2 matte quá cuối clip (000002.png đến 000180.png) "
                                  "của lần chạy trước: dùng một thư mục mới\n"
                                  "core 1/1\n"))
        << shown;
    // The same arguments through pipes. The two old mattes are still in the folder, so the silence
    // comes from the missing terminal and not from a lack of things to report.
    const ProcessResult host = runProcess(argv);
    EXPECT_EQ(host.exitCode, 0);
    EXPECT_EQ(host.err, "");
    EXPECT_TRUE(std::regex_match(host.out, std::regex("core 1/1\n" + std::string("core done 1 frames .*\n"))));
    // -h is --help.
    EXPECT_TRUE(onATerminal({KAVMASK_SCRIPTED_PATH, "-h"}).starts_with("usage: kavmask-scripted "));
    // Both the mistyped option and its value are ignored, which leaves no source of frames, so the
    // run also ends with the usual start-up error.
    const std::string typo = onATerminal({KAVMASK_SCRIPTED_PATH, "--vidoe", "clip.mp4", "--out", run.out});
    EXPECT_EQ(typo, "kavmask: bỏ qua --vidoe: có phải --video?\nkavmask: bỏ qua clip.mp4\nkavmask: cần --frames và --out\n");
}

// A video that cannot be read leaves no --out folder behind; a folder's
// frames are listed once the folder is made, as always.
TEST(KavmaskRun, AFailedVideoRunMakesNoFolder)
{
    TempDir dir;
    fs::create_directories(dir.path / "a_folder");
    writeText(dir / "notes.txt", "not a video");
    // All three share one output path, so a folder made by any of them would show. The --frames
    // run, which does make it, has to come after the loop.
    for (const std::string& video : {dir / "missing.mp4", dir / "a_folder", dir / "notes.txt"}) {
        SCOPED_TRACE(video);
        const ProcessResult r = runProcess({KAVMASK_SCRIPTED_PATH, "--video", video, "--out", dir / "out"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_FALSE(fs::exists(dir.path / "out"));
    }
    const ProcessResult frames = runProcess({KAVMASK_SCRIPTED_PATH, "--frames", dir / "a_folder", "--out", dir / "out"});
    EXPECT_EQ(frames.err, "kavmask: không có frame trong " + dir / "a_folder" + "\n");
    EXPECT_TRUE(fs::is_directory(dir.path / "out"));
}

// The program runs once as it was started, OpenBLAS without a thread of its
// own whatever the environment asks: started directly, through the
// dynamic loader run as a program (with options of its own), or from a
// file deleted since (where a restart would have run whatever stood under
// the name the kernel gives it, "PATH (deleted)").
TEST(KavmaskRun, RunsAsStartedWithNoThreadOfOpenBlas)
{
    FrameRun run;
    writeFrame(run.frame("a.png"), 2, 2);
    writeFlatMask(run.frame("a.png"), 2, 2, 1.0f);
    const std::string loader = "/lib64/ld-linux-x86-64.so.2";
    const struct {
        const char* how;
        std::vector<std::string> start;
    } starts[] = {
        {"directly", {KAVMASK_SCRIPTED_PATH}},
        {"through the loader", {loader, KAVMASK_SCRIPTED_PATH}},
        {"through the loader, with its options", {loader, "--library-path", "/nonexistent", KAVMASK_SCRIPTED_PATH}},
    };
    // Runs the program under strace, following its threads and children, and counts the calls
    // logged. The log goes to a file, so the streams in the result remain the program's own.
    // strace's start of the program is itself one execve, so 1 means no restart.
    const auto traced = [&](const std::vector<std::string>& start, const std::vector<std::string>& args,
                            int& execs, int& threads) {
        std::vector<std::string> argv{"/usr/bin/strace", "-f", "-qq", "-e", "trace=execve,clone,clone3", "-o",
                                      run.dir / "trace"};
        argv.insert(argv.end(), start.begin(), start.end());
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions options;
        // Asks for eight threads, so that a count of zero shows the program overriding the
        // environment and not a quiet default.
        options.environment = {"OPENBLAS_NUM_THREADS=8"};
        // A sanitized build's leak check stops the world from a thread of
        // its own at exit, which cannot work under ptrace.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        // Keeps options already set and adds one after a colon; when the variable is unset or
        // empty, no colon is written.
        options.environment.push_back(std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") +
                                      (sanitizer && *sanitizer ? ":" : "") + "detect_leaks=0");
        const ProcessResult r = runProcess(argv, options);
        std::ifstream in(run.dir / "trace");
        // The caller passes the same two counters for both of its runs, so they start again from
        // zero here.
        execs = threads = 0;
        for (std::string line; std::getline(in, line);) {
            execs += line.find("execve(") != std::string::npos;
            threads += line.find("clone") != std::string::npos;
        }
        return r;
    };
    for (const auto& s : starts) {
        SCOPED_TRACE(s.how);
        int execs = 0, threads = 0;
        // The thread count of this run is not checked, since segmenting may start helpers of its
        // own; only the --version run below must have none.
        const ProcessResult r = traced(s.start, {"--frames", run.frames, "--out", run.out}, execs, threads);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(std::regex_search(r.out, summary)) << r.out;
        EXPECT_EQ(execs, 1) << "started once";
        // A run without work for threads starts none, OpenBLAS's included.
        const ProcessResult version = traced(s.start, {"--version"}, execs, threads);
        EXPECT_EQ(version.exitCode, 0) << version.err;
        EXPECT_EQ(execs, 1);
        EXPECT_EQ(threads, 0);
    }
}

}  // namespace
