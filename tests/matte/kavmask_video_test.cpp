#include <gtest/gtest.h>
#include <unistd.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>

#include <dirent.h>

#include <climits>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "scripted_run.h"

namespace {

const std::string ffmpeg = "/usr/bin/ffmpeg";

std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// 50 frames of 64 x 48 with a cut at frame 26, H.264 with B-frames and a
// keyframe every 7 frames, and the same frames as the documented command
// extracts them into `frames`.
void makeClipAndFrames(const std::string& clip, const std::string& frames)
{
    const ProcessResult encode = runProcess(
        {ffmpeg, "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25:duration=1", "-f", "lavfi", "-i",
         "mandelbrot=size=64x48:rate=25", "-filter_complex", "[1]trim=duration=1[m];[0][m]concat=n=2:v=1", "-c:v",
         "libx264", "-g", "7", "-bf", "2", clip});
    ASSERT_EQ(encode.exitCode, 0) << encode.err;
    const ProcessResult extract =
        runProcess({ffmpeg, "-v", "error", "-i", clip, "-map", "0:V:0", "-vf",
                    "setparams=color_primaries=unknown:color_trc=unknown", "-fps_mode", "passthrough", "-pix_fmt",
                    "rgb24", frames + "/%06d.png"});
    ASSERT_EQ(extract.exitCode, 0) << extract.err;
}

// The mask of frame n (1-based), written beside the extracted frame and
// where kavmask-scripted looks for a video's: FILE.000001.mask. Every
// seventh frame has none (no subject).
void writeMasks(const std::string& clip, const std::string& frames, int count)
{
    for (int n = 1; n <= count; ++n) {
        if (n % 7 == 3)
            continue;
        std::vector<float> values(64 * 48);
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = static_cast<float>((i * 7 + static_cast<size_t>(n) * 13) % 101) / 100.0f;
        char name[32];
        std::snprintf(name, sizeof name, "%06d", n);
        writeMask(frames + "/" + name + ".png", 64, 48, values);
        writeMask(clip + "." + name, 64, 48, values);
    }
}

// A run ended at the frame its error line names (line[1], strictly between
// the two bounds): every matte before it was written whole, none from it on.
void expectMattesBefore(const FrameRun& run, const std::smatch& line, int firstAfter, int lastBefore, size_t pixels)
{
    const int at = std::stoi(line[1]);
    EXPECT_GT(at, firstAfter);
    EXPECT_LT(at, lastBefore);
    for (int n = 1; n < at; ++n)
        EXPECT_EQ(run.bytes(n).size(), pixels) << n;
    char name[32];
    std::snprintf(name, sizeof name, "/%06d.png", at);
    EXPECT_FALSE(fs::exists(run.out + name));
}

// The mattes, progress lines and summary of a video are those of its
// frames extracted, in every mode: frames in order on a reader of their
// own, seeks for ranges and for frames segmented again.
TEST(KavmaskVideo, AVideoGivesTheMattesOfItsExtractedFrames)
{
    FrameRun run;
    const std::string clip = run.dir / "clip.mp4";
    makeClipAndFrames(clip, run.frames);
    ASSERT_FALSE(HasFatalFailure());
    writeMasks(clip, run.frames, 50);
    const std::regex times(R"( \d+\.\d+s \(\d+ ms/frame\))");
    const struct {
        std::vector<std::string> options;
        int first, last;
    } modes[] = {
        {{}, 1, 50},
        {{"--motion-smooth"}, 1, 50},
        {{"--keyframe-interval", "4"}, 1, 50},
        {{"--keyframe-interval", "5", "--motion-smooth"}, 1, 50},
        {{"--reset-at-cuts"}, 1, 50},
        {{"--range", "9:17"}, 9, 17},
        {{"--keyframe-interval", "3", "--range", "24:50"}, 24, 50},
        {{"--keyframe-interval", "6", "--motion-smooth", "--range", "40:44"}, 40, 44},
    };
    for (const auto& [options, first, last] : modes) {
        std::string name;
        for (const std::string& word : options)
            name += word;
        SCOPED_TRACE(name.empty() ? "default" : name);
        const std::string byFrames = run.dir / ("f" + name), byVideo = run.dir / ("v" + name);
        std::vector<std::string> f{KAVMASK_SCRIPTED_PATH, "--frames", run.frames, "--out", byFrames};
        std::vector<std::string> v{KAVMASK_SCRIPTED_PATH, "--video", clip, "--out", byVideo};
        f.insert(f.end(), options.begin(), options.end());
        v.insert(v.end(), options.begin(), options.end());
        const ProcessResult a = runProcess(f), b = runProcess(v);
        ASSERT_EQ(a.exitCode, 0) << a.err;
        ASSERT_EQ(b.exitCode, 0) << b.err;
        EXPECT_EQ(b.err, "");
        EXPECT_EQ(std::regex_replace(b.out, times, ""), std::regex_replace(a.out, times, ""));
        for (int n = first; n <= last; ++n) {
            char matte[32];
            std::snprintf(matte, sizeof matte, "/%06d.png", n);
            const std::string bytes = fileBytes(byFrames + matte);
            EXPECT_FALSE(bytes.empty()) << matte;
            EXPECT_EQ(fileBytes(byVideo + matte), bytes) << matte;
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(byVideo), fs::directory_iterator()), last - first + 1);
    }
}

// Every bad video ends with one line and status 1, before any matte where
// nothing can be read, after every readable frame's where the damage
// comes later.
// A playlist is no video, and none of these hangs: an HLS playlist whose
// segment is a FIFO (with a writer behind it that never stops), a live one
// (no end tag: FFmpeg would wait a target duration for it to grow) and a
// concat playlist ("ffconcat", whose files FFmpeg opens past any check)
// end at once with one line.
TEST(KavmaskVideo, PlaylistsOpenNothingButRegularFiles)
{
    FrameRun run;
    const std::string dir = run.dir.path.string();
    ASSERT_EQ(mkfifo((dir + "/segment.ts").c_str(), 0644), 0);
    // Something writes to the FIFO for as long as it is open.
    const pid_t writer = fork();
    if (writer == 0) {
        const int fd = ::open((dir + "/segment.ts").c_str(), O_WRONLY);
        static const char bytes[188] = {0x47};
        while (fd >= 0 && write(fd, bytes, sizeof bytes) > 0) {
        }
        _exit(0);
    }
    writeText(dir + "/list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nsegment.ts\n#EXT-X-ENDLIST\n");
    writeText(dir + "/list.ffconcat", "ffconcat version 1.0\nfile segment.ts\n");
    ASSERT_EQ(runProcess({ffmpeg, "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10", "-frames:v", "10",
                          dir + "/part.ts"})
                  .exitCode,
              0);
    writeText(dir + "/live.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:100000\n#EXTINF:100000,\npart.ts\n");
    for (const std::string list : {"list.m3u8", "live.m3u8", "list.ffconcat"}) {
        SCOPED_TRACE(list);
        const ProcessResult r =
            runProcess({"/usr/bin/timeout", "30", KAVMASK_SCRIPTED_PATH, "--video", dir + "/" + list, "--out", run.out});
        EXPECT_EQ(r.exitCode, 1) << "124 is a hang";
        EXPECT_EQ(r.err, "kavmask: không phải video " + dir + "/" + list + "\n");
    }
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
}

TEST(KavmaskVideo, BadVideosEndWithOneLine)
{
    FrameRun run;
    const std::string dir = run.dir.path.string();
    writeText(dir + "/notes.txt", "not a video at all\n");
    ASSERT_EQ(runProcess({ffmpeg, "-v", "error", "-f", "lavfi", "-i", "sine=duration=0.5", dir + "/sound.wav"}).exitCode,
              0);
    ASSERT_EQ(runProcess({ffmpeg, "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-frames:v",
                          "40", "-c:v", "mpeg4", "-g", "100", dir + "/clip.avi"})
                  .exitCode,
              0);
    // A codec FFmpeg does not know: the AVI's tag for it changed.
    std::string avi = fileBytes(dir + "/clip.avi");
    for (size_t at = avi.find("FMP4"); at != std::string::npos; at = avi.find("FMP4", at))
        avi.replace(at, 4, "QQQQ");
    writeText(dir + "/unknown.avi", avi);
    writeText(dir + "/cut.avi", fileBytes(dir + "/clip.avi").substr(0, fileBytes(dir + "/clip.avi").size() / 2));
    writeFrame(run.frame("a.png"), 4, 4);

    const struct {
        std::vector<std::string> argv;
        std::string err;
    } cases[] = {
        {{"--video", dir + "/notes.txt", "--out", run.out}, "kavmask: không phải video " + dir + "/notes.txt\n"},
        {{"--video", dir + "/sound.wav", "--out", run.out},
         "kavmask: không có luồng video trong " + dir + "/sound.wav\n"},
        {{"--video", dir + "/missing.mp4", "--out", run.out},
         "kavmask: không mở được video " + dir + "/missing.mp4\n"},
        {{"--video", dir, "--out", run.out}, "kavmask: không mở được video " + dir + "\n"},
        {{"--video", "/dev/zero", "--out", run.out}, "kavmask: không mở được video /dev/zero\n"},
        {{"--video", dir + "/unknown.avi", "--out", run.out},
         "kavmask: không giải mã được QQQQ trong " + dir + "/unknown.avi\n"},
        {{"--video", dir + "/clip.avi", "--frames", run.frames, "--out", run.out},
         "kavmask: chỉ một trong --frames và --video\n"},
        {{"--video", dir + "/clip.avi"}, "kavmask: cần --video và --out\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> argv{KAVMASK_SCRIPTED_PATH};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        const ProcessResult r = runProcess(argv);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(run.out + "/000001.png"));
    }

    const ProcessResult cut = runProcess({KAVMASK_SCRIPTED_PATH, "--video", dir + "/cut.avi", "--out", run.out});
    EXPECT_EQ(cut.exitCode, 1);
    const std::regex damaged("kavmask: video hỏng ở frame (\\d+) " + dir + "/cut.avi\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(cut.err, m, damaged)) << cut.err;
    expectMattesBefore(run, m, 1, 40, 160u * 120u);
}

// What maps a process has open, as /proc lists them.
std::string mapsOf(pid_t process)
{
    return fileBytes("/proc/" + std::to_string(process) + "/maps");
}

// The child of `parent` whose name starts with `name`, 0 for none.
pid_t childNamed(pid_t parent, const std::string& name)
{
    DIR* proc = opendir("/proc");
    pid_t found = 0;
    for (dirent* entry; proc && (entry = readdir(proc)) && !found;) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0])))
            continue;
        const std::string stat = fileBytes(std::string("/proc/") + entry->d_name + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        const std::string comm = stat.substr(open + 1, close - open - 1);
        if (comm.rfind(name.substr(0, 15), 0) == 0 && std::stoi(stat.substr(close + 4)) == parent)
            found = std::stoi(entry->d_name);
    }
    if (proc)
        closedir(proc);
    return found;
}

// kavmask-scripted on a video, started in a process group of its own, its
// progress lines and error line read as they come.
struct VideoRun {
    explicit VideoRun(const std::vector<std::string>& args)
    {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0)
            return;
        process = fork();
        if (process == 0) {
            setpgid(0, 0);
            dup2(out[1], STDOUT_FILENO);
            dup2(err[1], STDERR_FILENO);
            std::vector<char*> argv{const_cast<char*>(KAVMASK_SCRIPTED_PATH)};
            for (const std::string& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        setpgid(process, process);
        close(out[1]);
        close(err[1]);
        progress = fdopen(out[0], "r");
        errors = err[0];
    }
    void skipLines(int count)
    {
        char line[256];
        for (int lines = 0; lines < count && std::fgets(line, sizeof line, progress); ++lines) {
        }
    }
    // Reads to the end and waits: the status, and standard error in `message`.
    int end()
    {
        skipLines(INT_MAX);
        std::fclose(progress);
        char block[256];
        for (ssize_t got; (got = read(errors, block, sizeof block)) > 0;)
            message.append(block, static_cast<size_t>(got));
        close(errors);
        int status = 0;
        waitpid(process, &status, 0);
        return status;
    }
    pid_t process = -1;
    FILE* progress = nullptr;
    int errors = -1;
    std::string message;
};

std::string longClip(const std::string& dir)
{
    const std::string clip = dir + "/long.mp4";
    const ProcessResult encode = runProcess({ffmpeg, "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x480:rate=25",
                                             "-frames:v", "2000", "-c:v", "libx264", "-preset", "ultrafast", clip});
    EXPECT_EQ(encode.exitCode, 0) << encode.err;
    return clip;
}

// The video is decoded by a reader process of kavmask's own: FFmpeg's
// libraries are mapped there, never in the run. Where the reader stops
// (killed here after a few mattes), the run ends with one line that says
// so, once every frame before the one it did not give has its matte.
TEST(KavmaskVideo, AReaderOfItsOwnDecodesAndItsEndIsTold)
{
    FrameRun run;
    const std::string clip = longClip(run.dir.path.string());
    VideoRun kavmask({"--video", clip, "--out", run.out});
    ASSERT_GT(kavmask.process, 0);
    kavmask.skipLines(5);
    const pid_t reader = childNamed(kavmask.process, "kavmask-video-reader");
    ASSERT_GT(reader, 0);
    EXPECT_EQ(mapsOf(kavmask.process).find("libavcodec"), std::string::npos);
    EXPECT_NE(mapsOf(reader).find("libavcodec"), std::string::npos);
    kill(reader, SIGKILL);
    const int status = kavmask.end();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::regex stopped("kavmask: trình đọc video dừng ở frame (\\d+) " + clip + ": tín hiệu 9 \\(Killed\\)\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(kavmask.message, m, stopped)) << kavmask.message;
    expectMattesBefore(run, m, 5, 2000, 640u * 480u);
}

// A cancelling signal sent to the process group (a terminal's Ctrl-C)
// ends a --video run as it ends a run over a folder: by that signal, with
// no error line, the reader gone with it.
TEST(KavmaskVideo, ACancelToTheProcessGroupEndsTheRunByItsSignal)
{
    FrameRun run;
    const std::string clip = longClip(run.dir.path.string());
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        VideoRun kavmask({"--video", clip, "--out", run.out});
        ASSERT_GT(kavmask.process, 0);
        kavmask.skipLines(5);
        const pid_t reader = childNamed(kavmask.process, "kavmask-video-reader");
        ASSERT_GT(reader, 0);
        kill(-kavmask.process, signal);
        const int status = kavmask.end();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_EQ(kavmask.message, "");
        // Gone, or a zombie whose new parent has not yet reaped it.
        const auto running = [&] {
            const std::string stat = fileBytes("/proc/" + std::to_string(reader) + "/stat");
            const size_t close = stat.rfind(')');
            return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
        };
        for (int tries = 0; tries < 100 && running(); ++tries)
            usleep(10000);
        EXPECT_FALSE(running()) << "the reader outlived kavmask";
    }
}

// A kavmask copied away from its reader says so, in one line.
TEST(KavmaskVideo, AReaderNotBesideTheProgramIsOneLine)
{
    FrameRun run;
    const std::string bin = run.dir / "bin";
    fs::create_directories(bin);
    fs::copy_file(KAVMASK_SCRIPTED_PATH, bin + "/kavmask");
    const std::string clip = run.dir / "clip.mp4";
    ASSERT_EQ(runProcess({ffmpeg, "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-frames:v", "3",
                          clip})
                  .exitCode,
              0);
    const ProcessResult r = runProcess({bin + "/kavmask", "--video", clip, "--out", run.out});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "kavmask: không chạy được trình đọc video " + bin +
                         "/../lib/kavtools/video/kavmask-video-reader: No such file or directory\n");
    EXPECT_FALSE(fs::exists(run.out));
}

// Under a limit on the address space (which the reader meets too, in a
// process of its own) a video run completes, or ends with the one line of
// a lack of memory: also where the reader's own libraries do not fit.
TEST(KavmaskVideo, AnAddressSpaceLimitEndsInCompletionOrALackOfMemory)
{
#ifdef KAV_SANITIZE
    GTEST_SKIP() << "an address-space limit cannot work with the sanitizers' shadow memory";
#endif
    FrameRun run;
    const std::string clip = run.dir / "clip.mp4";
    ASSERT_EQ(runProcess({ffmpeg, "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25", "-frames:v", "8",
                          "-c:v", "libx264", clip})
                  .exitCode,
              0);
    bool completed = false, ranOut = false;
    for (int64_t megabytes = 100; megabytes <= 700; megabytes += 50) {
        SCOPED_TRACE(std::to_string(megabytes) + " MB");
        ProcessOptions options;
        options.addressSpaceLimit = megabytes << 20;
        const std::string out = run.dir / ("out" + std::to_string(megabytes));
        const ProcessResult r = runProcess({KAVMASK_SCRIPTED_PATH, "--video", clip, "--out", out}, options);
        // Below what kavmask's own libraries take the loader cannot start it.
        if (r.exitCode == 127 && r.err.find("error while loading shared libraries") != std::string::npos)
            continue;
        if (r.exitCode == 0) {
            completed = true;
            EXPECT_EQ(r.err, "");
        } else {
            ranOut = true;
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, "kavmask: hết bộ nhớ\n");
        }
    }
    EXPECT_TRUE(completed && ranOut);
}

}  // namespace
