#include "video_library.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "files.h"

extern char** environ;

namespace {

// A file descriptor closed with its holder.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

constexpr int readerChannel = 3;  // the reader's end of the socket

}  // namespace

std::unique_ptr<VideoReader> VideoReader::start(const std::string& path, int decoderThreads, int64_t& count,
                                                std::string& failure)
{
    const std::string program = executableDirectory() + "/../lib/kavtools/video/kavmask-video-reader";
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::bad_alloc();
    Descriptor mine{ends[0]}, theirs{ends[1]};
    // The reader's standard error comes here, so that the run still ends
    // with one line: the loader's, say, where the reader cannot start. The
    // reader never waits on it (a full pipe drops its lines).
    int errorEnds[2];
    if (pipe2(errorEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::bad_alloc();
    Descriptor errorsRead{errorEnds[0]}, errorsWritten{errorEnds[1]};
    // A frame at a time: a larger buffer spares calls at 4K and 8K.
    const int buffer = 4 << 20;
    setsockopt(theirs.fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(mine.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t settings;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&settings);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Standard output is the host's, for kavmask's lines alone; standard
    // error stays shared.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errorsWritten.fd, STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, theirs.fd, readerChannel);
    // A cancelling signal sent to the process group leaves the reader be:
    // kavmask finishes the matte it writes and dies of the signal itself,
    // and the reader with it. Every other signal takes its default action.
    sigset_t held, defaults;
    sigemptyset(&held);
    sigemptyset(&defaults);
    for (const int signal : {SIGHUP, SIGINT, SIGTERM})
        sigaddset(&held, signal);
    for (const int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&settings, &held);
    posix_spawnattr_setsigdefault(&settings, &defaults);
    posix_spawnattr_setflags(&settings, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::string threads = std::to_string(decoderThreads);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(path.c_str()),
                               const_cast<char*>(threads.c_str()), nullptr};
    pid_t child = 0;
    const int started = posix_spawn(&child, program.c_str(), &actions, &settings, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&settings);
    if (started == ENOMEM || started == EAGAIN)
        throw std::bad_alloc();
    if (started != 0) {
        failure = "không chạy được trình đọc video " + program + ": " + std::strerror(started);
        return nullptr;
    }
    close(theirs.release());
    close(errorsWritten.release());
    std::unique_ptr<VideoReader> reader(new VideoReader(mine.release(), errorsRead.release(), child));
    ReaderHeader opening;
    if (!receiveAll(reader->channel_, &opening, sizeof opening)) {
        reader->reap();
        // The loader could not map the reader's libraries in the address
        // space allowed: a lack of memory like any other.
        if (reader->lastLine_.find("failed to map segment") != std::string::npos ||
            reader->lastLine_.find("Cannot allocate memory") != std::string::npos)
            throw std::bad_alloc();
        failure = "trình đọc video dừng khi mở " + path + ": " + reader->stopped_;
        return nullptr;
    }
    switch (opening.what) {
    case ReaderMessage::opened: count = opening.first; return reader;
    case ReaderMessage::outOfMemory: throw std::bad_alloc();
    default: {
        std::string line(static_cast<size_t>(std::clamp<int64_t>(opening.first, 0, 1 << 16)), '\0');
        if (!receiveAll(reader->channel_, line.data(), line.size()) || opening.what != ReaderMessage::failed)
            line = "trình đọc video trả lời sai khi mở " + path;
        failure = line;
        return nullptr;
    }
    }
}

VideoReader::~VideoReader()
{
    close(channel_);
    int status = 0;
    if (process_ > 0)
        while (waitpid(process_, &status, 0) < 0 && errno == EINTR) {
        }
    // A reader that did not end well after its last frame (a sanitizer's
    // report, say) is not hidden: what it wrote goes on.
    if (process_ > 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        char block[4096];
        for (ssize_t got; (got = read(errors_, block, sizeof block)) > 0;)
            if (write(STDERR_FILENO, block, static_cast<size_t>(got)) != got)
                break;
    }
    close(errors_);
}

void VideoReader::reap()
{
    // Its end of the socket is closed: it has ended, or is ending.
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(process_, &status, 0)) < 0 && errno == EINTR) {
    }
    process_ = -1;
    if (ended < 0)
        stopped_ = "không rõ vì sao";
    else if (WIFSIGNALED(status))
        stopped_ = std::string("tín hiệu ") + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    else
        stopped_ = "mã thoát " + std::to_string(WEXITSTATUS(status));
    // Its last line, if it wrote any.
    std::string written;
    char block[4096];
    for (ssize_t got; (got = read(errors_, block, sizeof block)) > 0;)
        written.append(block, static_cast<size_t>(got));
    while (!written.empty() && (written.back() == '\n' || written.back() == '\r'))
        written.pop_back();
    lastLine_ = written.substr(written.find_last_of('\n') + 1);
    if (!lastLine_.empty())
        stopped_ += ": " + lastLine_;
}

std::optional<RgbImage> VideoReader::frame(int64_t index, bool again)
{
    const std::lock_guard<std::mutex> held(lock_);
    if (process_ < 0)
        return std::nullopt;
    const ReaderHeader ask{again ? ReaderMessage::readAgain : ReaderMessage::readInTurn, 0, index, 0};
    ReaderHeader answer;
    if (!sendAll(channel_, &ask, sizeof ask) || !receiveAll(channel_, &answer, sizeof answer)) {
        reap();
        return std::nullopt;
    }
    if (answer.what == ReaderMessage::outOfMemory)
        throw std::bad_alloc();
    if (answer.what != ReaderMessage::frame)
        return std::nullopt;
    RgbImage image;
    image.width = answer.first;
    image.height = answer.second;
    if (image.width < 1 || image.height < 1 || image.width > (int64_t{1} << 20) || image.height > (int64_t{1} << 20)) {
        kill(process_, SIGKILL);
        reap();
        stopped_ = "trả lời sai";
        return std::nullopt;
    }
    image.pixels.resize(static_cast<size_t>(image.width * image.height * 3));
    if (!receiveAll(channel_, image.pixels.data(), image.pixels.size())) {
        reap();
        return std::nullopt;
    }
    return image;
}

std::string VideoReader::stopped() const
{
    const std::lock_guard<std::mutex> held(lock_);
    return stopped_;
}
