// kavmask under broken files, odd pixel formats, a full disk and a kill in
// the middle: the right mattes or the one error line, never a crash or a
// truncated file under a final name.

#include <sys/mount.h>
#include <zlib.h>

#include <exception>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <thread>

#include "error_exit.h"
#include "platform/image_io.h"
#include "scripted_run.h"

namespace {

std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void appendChunk(std::string& png, const char* type, const std::string& data)
{
    // PNG stores its integers with the highest byte first: 100000 is 0x000186a0 and goes out as 00
    // 01 86 a0. The shift is signed so that the loop ends after 0.
    const auto be32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            png.push_back(static_cast<char>((v >> shift) & 0xff));
    };
    // The length counts the data alone, while the checksum below covers type and data together.
    // With either one wrong, a decoder could reject the forged file for a reason other than its
    // claimed size.
    be32(static_cast<uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    png += body;
    be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A well-formed PNG header claiming width x height RGB pixels, with a
// few bytes of image data.
std::string forgedPng(uint32_t width, uint32_t height)
{
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    for (const uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            ihdr.push_back(static_cast<char>((v >> shift) & 0xff));
    // The count is given because the bytes contain zeros, at which a plain C string would end.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    appendChunk(png, "IHDR", ihdr);
    appendChunk(png, "IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9));
    appendChunk(png, "IEND", "");
    return png;
}

// Noise compresses badly, which keeps the files long enough for the tests to cut them at half or
// at 200 bytes. An ASSERT in this helper returns only from the helper, not from the test that
// calls it.
void writeNoisyFrame(const std::string& path, int width, int height)
{
    cv::Mat image(height, width, CV_8UC3);
    cv::randu(image, 0, 255);
    ASSERT_TRUE(cv::imwrite(path, image));
}

TEST(FaultMatrix, BrokenFramesEndTheRunWithTheReadError)
{
    FrameRun reference;
    writeNoisyFrame(reference.frame("full.jpg"), 64, 48);
    writeNoisyFrame(reference.frame("full.png"), 64, 48);
    const std::string jpeg = readBytes(reference.frame("full.jpg"));
    const std::string png = readBytes(reference.frame("full.png"));

    const struct {
        const char* label;
        std::string name;
        std::string bytes;
    } cases[] = {
        {"zero bytes", "a.png", ""},
        {"truncated JPEG", "a.jpg", jpeg.substr(0, jpeg.size() / 2)},
        {"JPEG header only", "a.jpg", jpeg.substr(0, 200)},
        {"truncated PNG", "a.png", png.substr(0, png.size() / 2)},
        {"PNG claiming 100000 x 100000", "a.png", forgedPng(100000, 100000)},
        {"PNG claiming 0 x 5", "a.png", forgedPng(0, 5)},
        {"JPEG bytes after a PNG signature", "a.png", std::string("\x89PNG\r\n\x1a\n", 8) + jpeg},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FrameRun run;
        writeText(run.frame(c.name), c.bytes);
        ProcessOptions options;
#ifndef KAV_SANITIZE
        // 100000 x 100000 RGB pixels need 30 GB, far above this 1 GiB limit, so an attempt to
        // allocate them fails at once. Sanitizer builds go without the limit, as shadow memory
        // reserves far more address space than that.
        options.addressSpaceLimit = int64_t{1} << 30;  // refused without taking gigabytes
#endif
        const ProcessResult r = run.kavmask({}, options);
        EXPECT_EQ(r.exitCode, 1);
        // The whole of standard error is compared, so a warning from a decoding library would fail
        // the case as well. The message has the bare file name, not its path.
        EXPECT_EQ(r.err, "kavmask: đọc lỗi " + c.name + "\n");
    }
}

TEST(FaultMatrix, EveryPixelFormatDecodesToRgb)
{
    TempDir dir;
    const struct {
        const char* label;
        cv::Mat image;
        uint8_t red, green, blue;
    } cases[] = {
        {"8-bit gray", cv::Mat(3, 4, CV_8UC1, cv::Scalar(100)), 100, 100, 100},
        {"16-bit gray", cv::Mat(3, 4, CV_16UC1, cv::Scalar(65535)), 255, 255, 255},
        {"16-bit colour", cv::Mat(3, 4, CV_16UC3, cv::Scalar(0, 0, 65535)), 255, 0, 0},
        {"colour with opaque alpha", cv::Mat(3, 4, CV_8UC4, cv::Scalar(30, 20, 10, 255)), 10, 20, 30},
    };
    // OpenCV orders channels blue, green, red: Scalar(30, 20, 10, 255) is red 10, green 20, blue
    // 30 and opaque. Full-scale 16-bit samples of 65535 must come out as 255.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir / "frame.png";
        ASSERT_TRUE(cv::imwrite(path, c.image));
        const auto decoded = decodeImageFile(path);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, 4);
        EXPECT_EQ(decoded->height, 3);
        EXPECT_EQ(decoded->pixels[0], c.red);
        EXPECT_EQ(decoded->pixels[1], c.green);
        EXPECT_EQ(decoded->pixels[2], c.blue);
    }
    const auto palette = decodeImageFile(FUZZ_CORPUS_DIR "/decode/green_palette.png");
    ASSERT_TRUE(palette);
    EXPECT_EQ(palette->pixels.size(), static_cast<size_t>(palette->width * palette->height * 3));
}

// Exif orientation 6 (rotate 90 degrees) right after the JPEG's SOI.
std::string withOrientationTag(const std::string& jpeg)
{
    const std::string tiff("MM\x00\x2a\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00"
                           "\x00\x00\x00\x00",
                           26);
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    // The segment length counts its own two bytes but not the marker: 6 + 26 bytes of payload give
    // 32, stored as 34, high byte 0 and low byte 34.
    const size_t length = payload.size() + 2;
    const std::string app1 = std::string("\xff\xe1", 2) + static_cast<char>(length >> 8) +
                             static_cast<char>(length & 0xff) + payload;
    return jpeg.substr(0, 2) + app1 + jpeg.substr(2);
}

TEST(FaultMatrix, OrientationTagIsIgnored)
{
    TempDir dir;
    ASSERT_TRUE(cv::imwrite(dir / "plain.jpg", cv::Mat(30, 40, CV_8UC3, cv::Scalar(0, 0, 255))));
    writeText(dir / "tagged.jpg", withOrientationTag(readBytes(dir / "plain.jpg")));
    // A reader that honours the tag turns the image on its side.
    ASSERT_EQ(cv::imread(dir / "tagged.jpg").cols, 30);
    const auto decoded = decodeImageFile(dir / "tagged.jpg");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 40);
    EXPECT_EQ(decoded->height, 30);
}

TEST(FaultMatrix, RunOverMixedPixelFormats)
{
    FrameRun run;
    ASSERT_TRUE(cv::imwrite(run.frame("1.png"), cv::Mat(6, 8, CV_16UC3, cv::Scalar(1000, 30000, 65535))));
    ASSERT_TRUE(cv::imwrite(run.frame("2.png"), cv::Mat(6, 8, CV_8UC1, cv::Scalar(7))));
    ASSERT_TRUE(cv::imwrite(run.frame("3.png"), cv::Mat(6, 8, CV_8UC4, cv::Scalar(1, 2, 3, 0))));
    // This frame keeps whatever size it has in the corpus. Its matte must still be 48 bytes, the 8
    // x 6 of frame 1, since mattes take the first frame's size.
    fs::copy_file(FUZZ_CORPUS_DIR "/decode/green_palette.png", run.frame("4.png"));
    for (const char* name : {"1.png", "2.png", "3.png", "4.png"})
        writeFlatMask(run.frame(name), 2, 2, 1.0f);
    const ProcessResult r = run.kavmask();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(run.bytes(n), std::vector<uint8_t>(48, 255));
}

TEST(FaultMatrix, FullFileSystemLeavesNoPartialMatte)
{
    FrameRun run;
    fs::create_directory(run.out);
    if (mount("tmpfs", run.out.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and mount rights)";
    // Declared after run and so destroyed before it: the tmpfs is gone from the folder when run is
    // torn down, also if the test returns early. MNT_DETACH unmounts even while something still
    // uses the mount.
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{run.out};

    // Noisy masks compress badly: a few frames fill 64 KiB.
    for (int i = 0; i < 12; ++i) {
        const std::string name = std::to_string(10 + i) + ".png";
        writeFrame(run.frame(name), 96, 96);
        std::vector<float> values(96 * 96);
        // A fixed formula instead of random numbers keeps the run repeatable. Frame 0 begins 0,
        // 0.919, 0.838. Twelve mattes of 96 x 96 bytes are 110592 bytes before compression,
        // against 65536 bytes of space.
        for (size_t k = 0; k < values.size(); ++k)
            values[k] = static_cast<float>((k * 7919 + static_cast<size_t>(i) * 104729) % 1000) / 1000.0f;
        writeMask(run.frame(name), 96, 96, values);
    }
    const ProcessResult r = run.kavmask({"--smooth", "0"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "kavmask: finalize PNG lỗi\n");
    for (const auto& entry : fs::directory_iterator(run.out)) {
        const std::string name = entry.path().filename().string();
        // Finished mattes have six-digit names such as 000001.png, so another first character
        // means a temporary file was left.
        EXPECT_EQ(name.front(), '0') << "left behind: " << name;
        const auto matte = decodeImageFile(entry.path().string());
        EXPECT_TRUE(matte) << name;
    }
}

TEST(FaultMatrix, KilledRunLeavesOnlyWholeMattes)
{
    FrameRun run;
    for (int i = 0; i < 400; ++i) {
        const std::string name = std::to_string(1000 + i) + ".png";
        writeFrame(run.frame(name), 160, 120);
        writeFlatMask(run.frame(name), 160, 120, static_cast<float>(i % 10) / 10.0f);
    }
    ProcessOptions options;
    options.killWhenOutput = "core 50/400\n";
    const ProcessResult r = run.kavmask({}, options);
    ASSERT_EQ(r.signal, SIGKILL) << r.out;
    int finals = 0;
    for (const auto& entry : fs::directory_iterator(run.out)) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.')
            continue;  // a temporary file under its hidden name
        ++finals;
        const auto matte = decodeImageFile(entry.path().string());
        ASSERT_TRUE(matte) << name;
        EXPECT_EQ(matte->width, 160);
        EXPECT_EQ(matte->height, 120);
    }
    // The progress line for frame 50 promises 50 mattes under their final names. Fewer than 400
    // shows that the kill landed inside the run.
    EXPECT_GE(finals, 50);
    EXPECT_LT(finals, 400);
}

// As ONNX Runtime does when an allocation fails deep inside a run: the
// exception leaves code that cannot throw, on a thread of its own.
[[noreturn]] void escapeOnAThread(const std::exception_ptr& error)
{
    // The handler has to be in place before the thread starts. The exception cannot leave the
    // noexcept lambda, so std::terminate runs on that thread and join is not expected to return.
    catchLackOfMemoryAtTerminate();
    std::thread([error]() noexcept { std::rethrow_exception(error); }).join();
    std::abort();
}

// EXPECT_EXIT runs its statement in a child process, so neither the terminate handler nor the exit
// reaches the test program itself.
TEST(FaultMatrixDeathTest, LackOfMemoryEndingInTerminateTakesTheErrorPath)
{
    EXPECT_EXIT(escapeOnAThread(std::make_exception_ptr(std::bad_alloc())), testing::ExitedWithCode(1),
                "^kavmask: hết bộ nhớ\n$");
    // Anything else ends as it did.
    EXPECT_EXIT(escapeOnAThread(std::make_exception_ptr(std::runtime_error("broken"))),
                testing::KilledBySignal(SIGABRT), "terminate called after throwing");
}

}  // namespace
