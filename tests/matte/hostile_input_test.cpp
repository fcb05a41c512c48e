// Frames and masks as a hostile or unlucky host hands them over: special
// files, huge files that are no images, forged chunk lengths, print-style
// JPEGs, a cancel in the middle of writing a matte, and a standard output
// that cannot be written.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <jpeglib.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/image_io.h"
#include "scripted_run.h"

namespace {

std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HostileInput, SpecialFilesNamedLikeFramesOrMasksAreRefusedWithoutBlocking)
{
    const struct {
        const char* label;
        std::string name;  // made special in the frames folder
        bool mask;         // the special file is NAME.mask of a real frame
    } cases[] = {
        {"FIFO as a frame", "b.png", false},
        {"socket as a frame", "b.jpg", false},
        {"character device as a frame", "b.png", false},
        {"FIFO as a mask", "a.png.mask", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FrameRun run;
        writeFrame(run.frame("a.png"), 8, 6);
        const std::string path = run.frame(c.name);
        if (std::string(c.label).starts_with("FIFO")) {
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        } else if (std::string(c.label).starts_with("socket")) {
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(path.size(), sizeof address.sun_path);
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            close(fd);
        } else {
            fs::create_symlink("/dev/zero", path);
        }
        const ProcessResult r = run.kavmask();
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.mask ? "kavmask: file mask hỏng " + path + "\n" : "kavmask: đọc lỗi " + c.name + "\n");
    }
}

// A sparse file of `size` bytes that starts with `head`.
void writeSparse(const std::string& path, const std::string& head, int64_t size)
{
    writeText(path, head);
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

TEST(HostileInput, HugeFilesThatAreNoImagesCostNoMemory)
{
    // Each was read whole before its first bytes were looked at.
    constexpr int64_t oneGb = int64_t{1} << 30;
    const struct {
        const char* label;
        std::string head;
    } cases[] = {
        {"no signature", "not an image"},
        {"PNG signature, then nothing", std::string("\x89PNG\r\n\x1a\n", 8)},
        {"JPEG start, then nothing", std::string("\xff\xd8\xff\xe0", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FrameRun run;
        writeSparse(run.frame("b.png"), c.head, oneGb);
        const ProcessResult r = run.kavmask();
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "kavmask: đọc lỗi b.png\n");
        EXPECT_LT(r.peakRssKb, 256 * 1024);
    }
}

TEST(HostileInput, ForgedChunkLengthDoesNotMakeTheDecoderAllocateIt)
{
    // Found by the decode fuzz target: a tEXt chunk of a 186-byte PNG
    // claims 671 MB. The same file claiming about 2 GB is checked too.
    const std::string seed = readBytes(FUZZ_CORPUS_DIR "/decode/text_chunk_claims_671mb.png");
    ASSERT_EQ(seed.size(), 186u);
    std::string claims2Gb = seed;
    const size_t length = claims2Gb.find("tEXt") - 4;
    claims2Gb.replace(length, 4, std::string("\x7f\xf0\x00\x00", 4));
    for (const std::string& bytes : {seed, claims2Gb}) {
        FrameRun run;
        writeText(run.frame("a.png"), bytes);
        const ProcessResult r = run.kavmask();
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "kavmask: đọc lỗi a.png\n");
        EXPECT_LT(r.peakRssKb, 256 * 1024);
    }
}

// A JPEG written by libjpeg from CMYK samples, in the colour space and
// with or without the Adobe marker (whose presence means inverted ink).
std::string cmykJpeg(const std::vector<uint8_t>& cmyk, int width, int height, J_COLOR_SPACE stored, bool adobeMarker)
{
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 4;
    info.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, stored);
    jpeg_set_quality(&info, 95, TRUE);
    info.write_Adobe_marker = adobeMarker;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(cmyk.data()) + info.next_scanline * width * 4;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string bytes(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return bytes;
}

TEST(HostileInput, CmykAndYcckJpegsDecodeToRgb)
{
    // Pure red ink (magenta + yellow), then 50% black.
    const uint8_t red[] = {0, 255, 255, 0}, grey[] = {0, 0, 0, 128};
    const int width = 16, height = 16;
    const struct {
        const char* label;
        J_COLOR_SPACE stored;
        bool adobe;
    } cases[] = {
        {"Adobe CMYK (inverted)", JCS_CMYK, true},
        {"Adobe YCCK (inverted)", JCS_YCCK, true},
        {"plain CMYK", JCS_CMYK, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<uint8_t> samples;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int k = 0; k < 4; ++k) {
                    const uint8_t ink = (x < width / 2 ? red : grey)[k];
                    samples.push_back(c.adobe ? static_cast<uint8_t>(255 - ink) : ink);
                }
        TempDir dir;
        writeText(dir / "print.jpg", cmykJpeg(samples, width, height, c.stored, c.adobe));
        const auto image = decodeImageFile(dir / "print.jpg");
        ASSERT_TRUE(image);
        ASSERT_EQ(image->width, width);
        const auto pixel = [&](int x, int y, int channel) {
            return static_cast<int>(image->pixels[static_cast<size_t>((y * width + x) * 3 + channel)]);
        };
        EXPECT_NEAR(pixel(2, 8, 0), 255, 6);
        EXPECT_NEAR(pixel(2, 8, 1), 0, 6);
        EXPECT_NEAR(pixel(2, 8, 2), 0, 6);
        for (int channel = 0; channel < 3; ++channel)
            EXPECT_NEAR(pixel(13, 8, channel), 127, 6);
    }
}

TEST(HostileInput, JpegWarningsThatKeepEveryPixelAreAccepted)
{
    TempDir dir;
    cv::Mat image(24, 32, CV_8UC3);
    cv::randu(image, 0, 255);
    ASSERT_TRUE(cv::imwrite(dir / "clean.jpg", image));
    const std::string clean = readBytes(dir / "clean.jpg");
    const auto reference = decodeImageFile(dir / "clean.jpg");
    ASSERT_TRUE(reference);

    // Stray bytes between two segments: the decoder skips them with a warning.
    const size_t sos = clean.find("\xff\xda");
    ASSERT_NE(sos, std::string::npos);
    writeText(dir / "stray.jpg", clean.substr(0, sos) + std::string("\x00\x17\x2a", 3) + clean.substr(sos));
    const auto stray = decodeImageFile(dir / "stray.jpg");
    ASSERT_TRUE(stray);
    EXPECT_EQ(stray->pixels, reference->pixels);

    // Damaged image data stays an error: a flipped run of scan bytes.
    std::string damaged = clean;
    for (size_t i = sos + 40; i < sos + 60 && i + 2 < damaged.size(); ++i)
        damaged[i] = static_cast<char>(0xff);
    writeText(dir / "damaged.jpg", damaged);
    EXPECT_FALSE(decodeImageFile(dir / "damaged.jpg"));
}

// A host's cancel delivered at each step of writing a matte: the process
// dies of that signal, leaving only whole mattes under their final names
// (an earlier run's file or this run's, never a part of one) and nothing
// under a temporary name. Written without a name and then linked in, or,
// where the file system cannot, through a named temporary file; into an
// empty folder, or over an earlier run's mattes.
TEST(HostileInput, CancelAtEachStepOfWritingAMatteLeavesOnlyWholeMattes)
{
    FrameRun run;
    for (int n = 1; n <= 3; ++n) {
        const std::string name = std::to_string(n) + ".png";
        writeFrame(run.frame(name), 40, 30);
        writeFlatMask(run.frame(name), 4, 3, 0.3f * static_cast<float>(n));
    }
    const ProcessResult normal = run.kavmask();
    ASSERT_EQ(normal.exitCode, 0) << normal.err;
    std::map<std::string, std::string> whole;
    for (const auto& entry : fs::directory_iterator(run.out))
        whole[entry.path().filename().string()] = readBytes(entry.path().string());
    ASSERT_EQ(whole.size(), 3u);

    const struct {
        const char* step;
        bool unnamed;  // files without a name can be made
        bool earlier;  // an earlier run's mattes are in the folder
        int signal;
    } cases[] = {
        {"created", true, false, SIGTERM}, {"written", true, false, SIGTERM}, {"linked", true, false, SIGTERM},
        {"created", true, true, SIGTERM},  {"written", true, true, SIGTERM},  {"linked", true, true, SIGTERM},
        {"renamed", true, true, SIGTERM},  {"created", false, false, SIGTERM}, {"written", false, false, SIGTERM},
        {"renamed", false, false, SIGTERM}, {"written", true, false, SIGINT}, {"written", false, true, SIGHUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.step) + (c.unnamed ? ", unnamed" : ", named") +
                     (c.earlier ? ", over an earlier run" : "") + ", " + strsignal(c.signal));
        fs::remove_all(run.out);
        fs::create_directory(run.out);
        if (c.earlier)
            for (const auto& [name, bytes] : whole)
                writeText(run.out + "/" + name, "an earlier run's matte");
        ProcessOptions options;
        options.environment = {"LD_PRELOAD=" RAISE_IN_WRITE_PATH, "KAV_TEST_RAISE=" + std::to_string(c.signal),
                               std::string("KAV_TEST_RAISE_AT=") + c.step};
        if (!c.unnamed)
            options.environment.push_back("KAV_TEST_NO_UNNAMED=1");
#ifdef KAV_SANITIZE
        options.environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
        const ProcessResult r = run.kavmask({}, options);
        EXPECT_EQ(r.signal, c.signal) << r.err;
        for (const auto& entry : fs::directory_iterator(run.out)) {
            const std::string name = entry.path().filename().string();
            ASSERT_TRUE(whole.count(name)) << "left behind: " << name;
            const std::string bytes = readBytes(entry.path().string());
            if (!(c.earlier && bytes == "an earlier run's matte")) {
                EXPECT_EQ(bytes, whole[name]) << name;
            }
        }
    }
}

// The same in the middle of a run in every mode, while frames are decoded,
// segmented, carried and moved on other threads: the run dies of the
// signal with every matte under a final name whole.
TEST(HostileInput, CancelInTheMiddleOfEveryModeLeavesOnlyWholeMattes)
{
    FrameRun run;
    constexpr int frames = 16;
    for (int n = 1; n <= frames; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "%02d.png", n);
        cv::Mat image(96, 128, CV_8UC3, cv::Scalar(40, 90, 160));
        cv::randu(image(cv::Rect(0, 0, 128, 20)), cv::Scalar::all(0), cv::Scalar::all(255));
        cv::rectangle(image, cv::Rect(10 + 4 * n, 30, 30, 40), cv::Scalar::all(240), cv::FILLED);
        ASSERT_TRUE(cv::imwrite(run.frame(name), image));
        writeFlatMask(run.frame(name), 16, 12, 0.2f + 0.04f * static_cast<float>(n));
    }
    for (const std::vector<std::string>& mode : {std::vector<std::string>{},
                                                {"--motion-smooth"},
                                                {"--keyframe-interval", "4"},
                                                {"--keyframe-interval", "4", "--motion-smooth"}}) {
        std::string label = "per-frame";
        for (const std::string& word : mode)
            label += " " + word;
        SCOPED_TRACE(label);
        fs::remove_all(run.out);
        ASSERT_EQ(run.kavmask(mode).exitCode, 0);
        std::map<std::string, std::string> whole;
        for (const auto& entry : fs::directory_iterator(run.out))
            whole[entry.path().filename().string()] = readBytes(entry.path().string());
        ASSERT_EQ(whole.size(), static_cast<size_t>(frames));

        fs::remove_all(run.out);
        ProcessOptions options;
        options.environment = {"LD_PRELOAD=" RAISE_IN_WRITE_PATH, "KAV_TEST_RAISE=" + std::to_string(SIGTERM),
                               "KAV_TEST_RAISE_AT=written", "KAV_TEST_RAISE_ON=7"};
#ifdef KAV_SANITIZE
        options.environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
        const ProcessResult r = run.kavmask(mode, options);
        EXPECT_EQ(r.signal, SIGTERM) << r.err;
        size_t kept = 0;
        for (const auto& entry : fs::directory_iterator(run.out)) {
            const std::string name = entry.path().filename().string();
            ASSERT_TRUE(whole.count(name)) << "left behind: " << name;
            EXPECT_EQ(readBytes(entry.path().string()), whole[name]) << name;
            ++kept;
        }
        EXPECT_GE(kept, 7u);
        EXPECT_LT(kept, static_cast<size_t>(frames));
    }
}

// Lost progress lines are a failed run, reported once the mattes are all
// written, and the mattes are those of a normal run.
TEST(HostileInput, StandardOutputThatFailsEndsWithStatusOne)
{
    FrameRun run;
    for (int n = 1; n <= 6; ++n) {
        const std::string name = std::to_string(n) + ".png";
        writeFrame(run.frame(name), 16, 12);
        writeFlatMask(run.frame(name), 4, 3, static_cast<float>(n) / 7);
    }
    const ProcessResult normal = run.kavmask();
    ASSERT_EQ(normal.exitCode, 0) << normal.err;
    std::vector<std::string> mattes;
    for (int n = 1; n <= 6; ++n)
        mattes.push_back(readBytes(run.out + "/00000" + std::to_string(n) + ".png"));

    ProcessOptions full, closed;
    full.stdoutPath = "/dev/full";
    closed.closeStdout = true;
    for (const auto& [label, options] : {std::pair{"full device", full}, std::pair{"stdout closed", closed}}) {
        SCOPED_TRACE(label);
        fs::remove_all(run.out);
        const ProcessResult r = run.kavmask({}, options);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "kavmask: không ghi được stdout\n");
        for (int n = 1; n <= 6; ++n)
            EXPECT_EQ(readBytes(run.out + "/00000" + std::to_string(n) + ".png"), mattes[static_cast<size_t>(n - 1)]) << n;
        const ProcessResult help = runProcess({KAVMASK_SCRIPTED_PATH, "--help"}, options);
        EXPECT_EQ(help.exitCode, 1);
        EXPECT_EQ(help.err, "kavmask: không ghi được stdout\n");
    }
}

// Too few file descriptors (a host's low RLIMIT_NOFILE) is a lack of
// resources, as a thread that cannot start is: the run ends with "out of
// memory" before its first frame, never by blaming a frame or a matte
// that is fine, nor in the middle. With enough for what it holds open at
// once (16 besides the standard streams), it gets through in every mode.
TEST(HostileInput, TooFewFileDescriptorsIsALackOfResources)
{
#ifdef KAV_SANITIZE
    // The sanitizers' own checks open descriptors (UndefinedBehaviorSanitizer
    // tests memory through a pipe) and fail falsely without them.
    GTEST_SKIP() << "the sanitizers need file descriptors of their own";
#endif
    FrameRun run;
    constexpr int frames = 12;
    for (int n = 1; n <= frames; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "%02d.png", n);
        writeFrame(run.frame(name), 128, 72);
        writeFlatMask(run.frame(name), 8, 6, 0.6f);
    }
    for (const int limit : {4, 18, 19})
        for (const std::vector<std::string>& mode : {std::vector<std::string>{"--threads", "4"},
                                                    {"--keyframe-interval", "8", "--motion-smooth"}}) {
            SCOPED_TRACE("limit " + std::to_string(limit) + ", " + mode[0]);
            fs::remove_all(run.out);
            ProcessOptions options;
            options.openFileLimit = limit;
            const ProcessResult r = run.kavmask(mode, options);
            if (limit < 19) {
                EXPECT_EQ(r.exitCode, 1);
                EXPECT_EQ(r.err, "kavmask: hết bộ nhớ\n");
                EXPECT_TRUE(fs::is_empty(run.out));
            } else {
                EXPECT_EQ(r.exitCode, 0) << r.err;
                EXPECT_EQ(std::distance(fs::directory_iterator(run.out), fs::directory_iterator()), frames);
            }
        }
}

// Mattes are named as frames can be: an output folder that is the frames
// folder, however it is spelt, would have them replace the frames. The run
// ends before it writes anything; a folder inside the frames folder is fine.
TEST(HostileInput, OutputFolderThatIsTheFramesFolderIsRefused)
{
    FrameRun run;
    for (int n = 1; n <= 3; ++n) {
        const std::string name = "00000" + std::to_string(n) + ".png";
        writeFrame(run.frame(name), 16, 12);
        writeFlatMask(run.frame(name), 4, 3, 0.8f);
    }
    const auto folderContents = [&] {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(run.frames))
            files[entry.path().filename().string()] = readBytes(entry.path().string());
        return files;
    };
    const std::map<std::string, std::string> before = folderContents();
    fs::create_directory_symlink(run.frames, run.dir / "link");
    for (const std::string& out : {run.frames, run.frames + "/.", run.frames + "/../frames/", run.dir / "link"}) {
        SCOPED_TRACE(out);
        const ProcessResult r = runProcess({KAVMASK_SCRIPTED_PATH, "--frames", run.frames, "--out", out});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "kavmask: --out trùng thư mục --frames\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(folderContents(), before);
    }
    const ProcessResult inside =
        runProcess({KAVMASK_SCRIPTED_PATH, "--frames", run.frames, "--out", run.frames + "/mattes"});
    EXPECT_EQ(inside.exitCode, 0) << inside.err;
}

// Memory that runs out inside an image decoder, at any of its allocations
// (libjpeg's state being made included), is a lack of memory: never a
// crash, never a bad frame, and every matte before that frame is whole.
TEST(HostileInput, AllocationFailingAnywhereInADecodeIsALackOfMemory)
{
#ifdef KAV_SANITIZE
    GTEST_SKIP() << "the failing allocator is preloaded over malloc, which the sanitizer owns";
#endif
    for (const std::string extension : {".jpg", ".png"}) {
        SCOPED_TRACE(extension);
        FrameRun run;
        for (int n = 1; n <= 3; ++n) {
            const std::string name = std::to_string(n) + extension;
            writeFrame(run.frame(name), 40, 30);
            writeFlatMask(run.frame(name), 4, 3, 0.3f * static_cast<float>(n));
        }
        const ProcessResult normal = run.kavmask();
        ASSERT_EQ(normal.exitCode, 0) << normal.err;
        std::vector<std::string> whole;
        for (int n = 1; n <= 3; ++n)
            whole.push_back(readBytes(run.out + "/00000" + std::to_string(n) + ".png"));
        const std::string mark = run.dir / "failed";
        int failures = 0;
        for (int at = 1; at < 2000; ++at) {
            SCOPED_TRACE("allocation " + std::to_string(at));
            fs::remove_all(run.out);
            fs::remove(mark);
            ProcessOptions options;
            options.environment = {"LD_PRELOAD=" FAIL_ALLOC_PATH, "KAV_TEST_FAIL_ALLOC=" + std::to_string(at),
                                   "KAV_TEST_FAIL_ALLOC_MARK=" + mark};
#ifdef KAV_SANITIZE
            options.environment.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
#endif
            const ProcessResult r = run.kavmask({}, options);
            ASSERT_EQ(r.signal, 0) << r.err;
            if (!fs::exists(mark)) {
                EXPECT_EQ(r.exitCode, 0) << r.err;  // past the decodes' last allocation
                break;
            }
            ++failures;
            if (r.exitCode != 0) {
                ASSERT_EQ(r.exitCode, 1);
                ASSERT_EQ(r.err, "kavmask: hết bộ nhớ\n");
            }
            for (int n = 1; n <= 3; ++n) {
                const std::string path = run.out + "/00000" + std::to_string(n) + ".png";
                if (fs::exists(path)) {
                    EXPECT_EQ(readBytes(path), whole[static_cast<size_t>(n - 1)]) << n;
                }
            }
        }
        EXPECT_GT(failures, 3);
    }
}

}  // namespace
