#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
        {ffmpeg, "-v", "error", "-i", clip, "-map", "0:V:0", "-vf", "setparams=color_primaries=unknown:color_trc=unknown",
         "-fps_mode", "passthrough", "-pix_fmt", "rgb24", dir / "frames/%06d.png"});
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

// Of several video streams, the first that is not a cover picture is read,
// as the documented command's -map 0:V:0 takes it: not the one marked as
// the default, nor a larger one, nor a cover picture before it.
TEST(VideoFrames, TheFirstVideoStreamIsRead)
{
    TempDir dir;
    const std::string first = dir / "first.mkv", second = dir / "second.mkv", cover = dir / "cover.png";
    makeClip(first, "32x24", {"-c:v", "ffv1"});
    makeClip(second, "96x64", {"-c:v", "ffv1"});
    ASSERT_EQ(runProcess({ffmpeg, "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=80x80", "-frames:v", "1", cover})
                  .exitCode,
              0);
    const struct {
        const char* name;
        std::vector<std::string> how;
    } files[] = {
        {"default_second.mkv", {"-i", first, "-i", second, "-map", "0:v", "-map", "1:v", "-c:v", "ffv1",
                                "-disposition:v:0", "0", "-disposition:v:1", "default"}},
        {"larger_second.mkv", {"-i", first, "-i", second, "-map", "0:v", "-map", "1:v", "-c:v", "ffv1"}},
        {"cover_first.mp4", {"-i", cover, "-i", first, "-map", "0:v", "-map", "1:v", "-c:v:0", "png", "-c:v:1",
                             "libx264", "-disposition:v:0", "attached_pic"}},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string clip = dir / f.name;
        std::vector<std::string> argv{ffmpeg, "-v", "error"};
        argv.insert(argv.end(), f.how.begin(), f.how.end());
        argv.push_back(clip);
        const ProcessResult made = runProcess(argv);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        const std::vector<RgbImage> expected = framesByTheCommandLine(dir, clip);
        ASSERT_EQ(expected.size(), 12u);
        EXPECT_EQ(expected[0].width, 32);
        VideoFrames video(clip);
        EXPECT_EQ(video.countFrames(), 12);
        expectSameFrames(video, expected);
    }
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
        // Matroska tags RGB "pc" range and "gbr" matrix, which the command
        // line's conversion from RGB takes no notice of.
        {"ffv1_gbrp10.mkv", "40x24", {"-c:v", "ffv1", "-pix_fmt", "gbrp10le"}},
        {"ffv1_gbrp12.mkv", "40x24", {"-c:v", "ffv1", "-pix_fmt", "gbrp12le"}},
        {"ffv1_gbrp16.mkv", "40x24", {"-c:v", "ffv1", "-pix_fmt", "gbrp16le"}},
        {"ffv1_gbrap16.mkv", "40x24", {"-c:v", "ffv1", "-pix_fmt", "gbrap16le"}},
        {"png_rgb48.mkv", "40x24", {"-c:v", "png", "-pix_fmt", "rgb48be"}},
        {"png_rgba64.mkv", "40x24", {"-c:v", "png", "-pix_fmt", "rgba64be"}},
        {"ffv1_gbrp16.mov", "40x24", {"-c:v", "ffv1", "-pix_fmt", "gbrp16le"}},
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

std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A phone's clip stored turned: the MP4 track's display matrix (a, b, c, d
// in 16.16, as ISO BMFF's tkhd stores it) says how to show it.
void setDisplayMatrix(const std::string& path, int a, int b, int c, int d)
{
    std::string bytes = fileBytes(path);
    const size_t at = bytes.find("tkhd");
    ASSERT_NE(at, std::string::npos);
    const int32_t matrix[9] = {a * 65536, b * 65536, 0, c * 65536, d * 65536, 0, 0, 0, 1 << 30};
    for (int i = 0; i < 9; ++i)
        for (int k = 0; k < 4; ++k)
            bytes[at + 44 + static_cast<size_t>(i * 4 + k)] =
                static_cast<char>(static_cast<uint32_t>(matrix[i]) >> (24 - 8 * k));
    std::ofstream(path, std::ios::binary) << bytes;
}

// Stored turned or mirrored, the frames come out upright as the command
// line's autorotate shows them, in 4:2:0 and in a format whose planes
// cannot be turned (4:2:2 across a quarter turn).
TEST(VideoFrames, TurnedClipsComeOutAsTheCommandLineShowsThem)
{
    const int matrices[][4] = {{0, 1, -1, 0}, {0, -1, 1, 0}, {-1, 0, 0, -1}, {-1, 0, 0, 1}, {1, 0, 0, -1},
                               {0, 1, 1, 0},  {0, -1, -1, 0}};
    TempDir dir;
    for (const char* format : {"yuv420p", "yuv422p"}) {
        const std::string clip = dir / (std::string(format) + ".mp4");
        makeClip(clip, "36x20", {"-c:v", "libx264", "-pix_fmt", format});
        for (const auto& m : matrices) {
            SCOPED_TRACE(std::string(format) + " matrix " + std::to_string(m[0]) + " " + std::to_string(m[1]) + " " +
                         std::to_string(m[2]) + " " + std::to_string(m[3]));
            setDisplayMatrix(clip, m[0], m[1], m[2], m[3]);
            const std::vector<RgbImage> expected = framesByTheCommandLine(dir, clip);
            ASSERT_EQ(expected.size(), 12u);
            VideoFrames video(clip);
            expectSameFrames(video, expected);
        }
    }
}

// Any frame can be made the next, in any order, with the pixels a read
// from the start gives it: by keyframes where the timestamps allow, by
// decoding on where they do not (raw H.264 has none).
TEST(VideoFrames, SeekingGivesTheFrameAReadFromTheStartGives)
{
    const struct {
        const char* name;
        std::vector<std::string> encoding;
    } clips[] = {
        {"bframes.mp4", {"-c:v", "libx264", "-bf", "3", "-g", "5"}},
        {"open_gop.mkv", {"-c:v", "libx264", "-bf", "2", "-g", "4", "-x264-params", "open-gop=1:scenecut=0"}},
        {"mpeg4.avi", {"-c:v", "mpeg4", "-g", "4"}},
        {"vp9.webm", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-g", "3"}},
        {"raw.h264", {"-c:v", "libx264", "-g", "4"}},
    };
    TempDir dir;
    for (const auto& c : clips) {
        SCOPED_TRACE(c.name);
        const std::string clip = dir / c.name;
        makeClip(clip, "32x24", c.encoding);
        VideoFrames video(clip);
        ASSERT_EQ(video.countFrames(), 12);
        std::vector<RgbImage> frames;
        while (std::optional<RgbImage> frame = video.next())
            frames.push_back(std::move(*frame));
        ASSERT_EQ(frames.size(), 12u);
        for (const int64_t index : {7, 2, 11, 0, 5, 5, 9, 4, 3, 10, 1}) {
            video.seekTo(index);
            EXPECT_EQ(video.position(), index);
            const std::optional<RgbImage> frame = video.next();
            ASSERT_TRUE(frame) << "frame " << index;
            EXPECT_TRUE(frame->pixels == frames[static_cast<size_t>(index)].pixels) << "frame " << index;
        }
        video.seekTo(12);
        EXPECT_FALSE(video.next());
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
        {dir / "missing.mp4", VideoError::unopenable},
        {dir.path.string(), VideoError::unopenable},
        {"/dev/zero", VideoError::unopenable},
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

// An MP4 whose chunk table claims 2^28 entries: FFmpeg refuses the 2 GB
// table with ENOMEM, which is the file's fault while memory is there, and a
// lack of memory once the address space has no room left.
TEST(VideoFrames, ATableTooLargeToAllocateIsTheFilesFaultUnlessMemoryIsShort)
{
    TempDir dir;
    makeClip(dir / "clip.mp4", "16x16", {"-c:v", "libx264"});
    std::string bytes = fileBytes(dir / "clip.mp4");
    const size_t table = bytes.find("stco");
    ASSERT_NE(table, std::string::npos);
    bytes[table + 8] = 0x10;  // the entry count's high byte, after the version and flags
    const std::string forged = dir / "forged.mp4";
    std::ofstream(forged, std::ios::binary) << bytes;
    try {
        VideoFrames video(forged);
        ADD_FAILURE() << "opened";
    } catch (const VideoError& e) {
        EXPECT_EQ(e.kind, VideoError::notAVideo) << e.what();
    }
    const auto openWithLittleRoom = [&forged] {
        std::ifstream statm("/proc/self/statm");
        int64_t pages = 0;
        statm >> pages;
        const rlim_t room = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + (int64_t{64} << 20));
        const rlimit limit{room, room};
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            std::_Exit(3);
        try {
            VideoFrames video(forged);
        } catch (const std::bad_alloc&) {
            std::_Exit(0);
        } catch (const VideoError&) {
            std::_Exit(2);
        }
        std::_Exit(4);
    };
    EXPECT_EXIT(openWithLittleRoom(), testing::ExitedWithCode(0), "");
}

// Cut short or overwritten in the middle: the frames before the damage
// come out whole, then the read ends, by an error or by fewer frames than
// the stream's packets promised.
// Files the command line decodes without an error, though the demuxer
// warns (a transport stream's continuity broken where two are joined) or
// the decoder is strict about them, are read as it extracts them; so is a
// stream that changes size midway, whose later frames the command line's
// scaler brings to the first frame's size.
TEST(VideoFrames, WhatTheCommandLineDecodesWithoutErrorIsRead)
{
    TempDir dir;
    makeClip(dir / "part.ts", "64x48", {"-c:v", "mpeg2video", "-f", "mpegts"});
    const std::string part = fileBytes(dir / "part.ts");
    std::ofstream(dir / "joined.ts", std::ios::binary) << part << part;
    // H.264: MPEG-2's decoder drops the frame before a change of size.
    std::string resized;
    for (const char* size : {"64x48", "96x80", "40x30"}) {
        makeClip(dir / (std::string(size) + ".ts"), size, {"-c:v", "libx264", "-f", "mpegts"});
        resized += fileBytes(dir / (std::string(size) + ".ts"));
    }
    resized += fileBytes(dir / "64x48.ts");
    std::ofstream(dir / "resized.ts", std::ios::binary) << resized;
    makeClip(dir / "tiff.mov", "64x48", {"-c:v", "tiff", "-pix_fmt", "yuv420p"});
    for (const auto& [name, frames] : {std::pair{"joined.ts", 24u}, {"resized.ts", 48u}, {"tiff.mov", 12u}}) {
        SCOPED_TRACE(name);
        const std::vector<RgbImage> expected = framesByTheCommandLine(dir, dir / name);
        ASSERT_EQ(expected.size(), frames);
        VideoFrames video(dir / name);
        EXPECT_EQ(video.countFrames(), static_cast<int64_t>(expected.size()));
        expectSameFrames(video, expected);
        // From a keyframe of a later part, at the first part's size too.
        video.seekTo(static_cast<int64_t>(expected.size()) - 5);
        const std::optional<RgbImage> late = video.next();
        ASSERT_TRUE(late);
        EXPECT_TRUE(late->pixels == expected[expected.size() - 5].pixels);
    }
}

// ffmpeg's checksums of the first video stream's frames, one line a frame,
// decoded on one thread as the reader decodes a picture this small: what
// concealment makes of damage differs between one thread and several.
std::vector<std::string> frameChecksums(const std::string& clip)
{
    const ProcessResult r = runProcess({ffmpeg, "-v", "quiet", "-threads", "1", "-i", clip, "-map", "0:V:0", "-fps_mode", "passthrough", "-f", "framecrc", "-"});
    std::vector<std::string> lines;
    std::istringstream text(r.out);
    for (std::string line; std::getline(text, line);)
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
    return lines;
}

// Damage ends the read with an error, after a frame for every frame before
// it that the command line decodes as the undamaged file's, those held back
// for reordering (B-frames) too; never fewer frames without an error. Swept
// over copies cut short and copies with a byte flipped.
TEST(VideoFrames, DamageEndsTheReadAfterEveryIntactFrame)
{
    TempDir dir;
    const struct {
        const char* name;
        std::vector<std::string> encoding;
    } clips[] = {
        {"h264.mp4", {"-c:v", "libx264", "-bf", "3", "-movflags", "+faststart"}},
        {"hevc.mp4", {"-c:v", "libx265", "-x265-params", "log-level=error:bframes=3", "-movflags", "+faststart"}},
        {"mpeg4.avi", {"-c:v", "mpeg4", "-bf", "2", "-q:v", "3"}},
        {"mpeg4.mkv", {"-c:v", "mpeg4", "-bf", "2", "-q:v", "3"}},
        {"mpeg2.ts", {"-c:v", "mpeg2video", "-bf", "2", "-f", "mpegts"}},
    };
    for (const auto& c : clips) {
        const std::string clip = dir / c.name;
        makeClip(clip, "160x120", c.encoding);
        const std::vector<RgbImage> intact = framesByTheCommandLine(dir, clip);
        const std::vector<std::string> intactSums = frameChecksums(clip);
        ASSERT_EQ(intact.size(), 12u);
        ASSERT_EQ(intactSums.size(), 12u);
        const std::string bytes = fileBytes(clip);
        for (int step = 1; step < 40; ++step) {
            std::string copy = bytes;
            const size_t at = copy.size() * static_cast<size_t>(step) / 40;
            if (step % 2) {
                copy.resize(at);
            } else {
                copy[at] = static_cast<char>(~copy[at]);
            }
            const std::string damaged = dir / (std::string("damaged_") + c.name);
            std::ofstream(damaged, std::ios::binary) << copy;
            SCOPED_TRACE(std::string(c.name) + (step % 2 ? " cut at " : " flipped at ") + std::to_string(at));

            const std::vector<std::string> sums = frameChecksums(damaged);
            size_t asDecoded = 0;  // leading frames the command line decodes as the undamaged file's
            while (asDecoded < sums.size() && asDecoded < intactSums.size() && sums[asDecoded] == intactSums[asDecoded])
                ++asDecoded;
            size_t n = 0;
            bool error = false, concealed = false;
            try {
                VideoFrames video(damaged);
                while (std::optional<RgbImage> frame = video.next()) {
                    ASSERT_LT(n, intact.size());
                    if (n < asDecoded) {
                        EXPECT_TRUE(frame->pixels == intact[n].pixels) << "frame " << n + 1;
                    }
                    ++n;
                }
            } catch (const VideoError& e) {
                if (n > 0) {
                    EXPECT_EQ(e.kind, VideoError::damaged) << e.what();
                }
                error = true;
                concealed = std::string_view(e.what()) == "a frame decoded with errors";
            }
            // A frame the decoder conceals damage in ends the read before
            // it, though what it hid may have been stuffing.
            if (!concealed) {
                EXPECT_GE(n, asDecoded) << "frames lost before the damage";
            }
            EXPECT_TRUE(error || n == intact.size()) << n << " frames and no error";
        }
    }
}

}  // namespace
