#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/image_io.h"
#include "platform/video_io.h"
#include "run_process.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string ffmpeg = "/usr/bin/ffmpeg";

// A short clip made by Debian's ffmpeg from its moving test pattern.
void makeClip(const std::string& path, const std::string& size, const std::vector<std::string>& encoding)
{
    // The pattern's smallest size is 2x2: a 1x1 clip is scaled down to it.
    const std::string source = size == "1x1" ? "testsrc2=size=16x16:rate=25,scale=1:1" : "testsrc2=size=" + size + ":rate=25";
    std::vector<std::string> argv{ffmpeg, "-v", "error", "-f", "lavfi", "-i", source,
                                  "-frames:v", "12"};
    argv.insert(argv.end(), encoding.begin(), encoding.end());
    argv.push_back(path);
    const ProcessResult r = runProcess(argv);
    ASSERT_EQ(r.exitCode, 0) << r.err;
}

// What the command line the documentation gives extracts.
std::vector<RgbImage> framesByTheCommandLine(const TempDir& dir, const std::string& clip)
{
    fs::remove_all(dir.path / "frames");
    fs::create_directories(dir.path / "frames");
    const ProcessResult r = runProcess(
        {ffmpeg, "-v", "error", "-i", clip, "-vf", "setparams=color_primaries=unknown:color_trc=unknown", "-fps_mode",
         "passthrough", "-pix_fmt", "rgb24", dir / "frames/%06d.png"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<RgbImage> frames;
    for (int n = 1;; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "frames/%06d.png", n);
        if (!fs::exists(dir.path / name))
            break;
        std::optional<RgbImage> image = decodeImageFile(dir / name);
        EXPECT_TRUE(image) << name;
        if (image)
            frames.push_back(std::move(*image));
    }
    return frames;
}

void expectSameFrames(VideoFrames& video, const std::vector<RgbImage>& expected)
{
    size_t n = 0;
    while (std::optional<RgbImage> frame = video.next()) {
        ASSERT_LT(n, expected.size()) << "more frames than the command line's";
        EXPECT_EQ(frame->width, expected[n].width) << "frame " << n + 1;
        EXPECT_EQ(frame->height, expected[n].height) << "frame " << n + 1;
        EXPECT_TRUE(frame->pixels == expected[n].pixels) << "frame " << n + 1 << " differs";
        ++n;
    }
    EXPECT_EQ(n, expected.size());
}

// The pixels are the command line's, byte for byte, across the codecs,
// pixel formats, colour matrices and ranges, and sizes a user's videos
// come in; the count by packets is the number of frames.
TEST(VideoFrames, PixelsAreThoseTheCommandLineExtracts)
{
    const struct {
        const char* name;
        const char* size;
        std::vector<std::string> encoding;
    } clips[] = {
        {"h264_bt709.mp4", "64x48", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-colorspace", "bt709",
                                     "-color_primaries", "bt709", "-color_trc", "bt709", "-bf", "2"}},
        {"h264_10bit.mkv", "48x32", {"-c:v", "libx264", "-pix_fmt", "yuv420p10le"}},
        {"mpeg4_odd.avi", "33x17", {"-c:v", "mpeg4", "-q:v", "3"}},
        {"mjpeg_full_range.avi", "40x30", {"-c:v", "mjpeg", "-pix_fmt", "yuvj422p"}},
        {"vp9.webm", "32x32", {"-c:v", "libvpx-vp9", "-deadline", "realtime"}},
        {"ffv1_rgb.mkv", "16x8", {"-c:v", "ffv1", "-pix_fmt", "bgr0"}},
        {"one_pixel.mkv", "1x1", {"-c:v", "ffv1", "-pix_fmt", "yuv444p"}},
    };
    TempDir dir;
    for (const auto& c : clips) {
        SCOPED_TRACE(c.name);
        const std::string clip = dir / c.name;
        makeClip(clip, c.size, c.encoding);
        const std::vector<RgbImage> expected = framesByTheCommandLine(dir, clip);
        ASSERT_EQ(expected.size(), 12u);
        VideoFrames video(clip);
        EXPECT_EQ(video.countFrames(), 12);
        expectSameFrames(video, expected);
        video.rewind();
        expectSameFrames(video, expected);
    }
}

TEST(VideoFrames, FilesThatAreNoVideoSayWhat)
{
    TempDir dir;
    std::ofstream(dir / "notes.txt") << "not a video at all\n";
    const ProcessResult sound = runProcess(
        {ffmpeg, "-v", "error", "-f", "lavfi", "-i", "sine=duration=0.5", dir / "sound.wav"});
    ASSERT_EQ(sound.exitCode, 0) << sound.err;
    const struct {
        std::string path;
        VideoError::Kind kind;
    } cases[] = {
        {dir / "notes.txt", VideoError::notAVideo},
        {dir / "missing.mp4", VideoError::notAVideo},
        {dir / "sound.wav", VideoError::noVideoStream},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            VideoFrames video(c.path);
            ADD_FAILURE() << "opened";
        } catch (const VideoError& e) {
            EXPECT_EQ(e.kind, c.kind) << e.what();
        }
    }
}

// Cut short or overwritten in the middle: the frames before the damage
// come out whole, then the read ends, by an error or by fewer frames than
// the stream's packets promised.
TEST(VideoFrames, DamageEndsTheReadAfterTheFramesBeforeIt)
{
    TempDir dir;
    const std::string clip = dir / "clip.avi";
    makeClip(clip, "320x240", {"-c:v", "mpeg4", "-q:v", "2", "-g", "100"});
    const std::vector<RgbImage> expected = framesByTheCommandLine(dir, clip);
    std::ifstream in(clip, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(dir / "cut.avi", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    std::string overwritten = bytes;
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 400; ++i)
        overwritten[i] = static_cast<char>(i * 37);
    std::ofstream(dir / "overwritten.avi", std::ios::binary) << overwritten;

    for (const char* name : {"cut.avi", "overwritten.avi"}) {
        SCOPED_TRACE(name);
        VideoFrames video(dir / name);
        size_t n = 0;
        bool error = false;
        try {
            while (std::optional<RgbImage> frame = video.next()) {
                ASSERT_LT(n, expected.size());
                if (frame->pixels != expected[n].pixels)
                    break;  // the first damaged frame
                ++n;
            }
        } catch (const VideoError& e) {
            EXPECT_EQ(e.kind, VideoError::damaged) << e.what();
            error = true;
        }
        EXPECT_GT(n, 0u) << "no frame before the damage";
        EXPECT_TRUE(error || n < expected.size());
    }
}

}  // namespace
