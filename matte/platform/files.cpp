#include "files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <cerrno>
#include <filesystem>
#include <new>
#include <system_error>

#include "helper_thread.h"

namespace fs = std::filesystem;

namespace {

// Too many open files, in the process or the system, is a lack of
// resources like a lack of memory: never a frame or folder that is bad.
void throwIfOutOfResources(int error)
{
    if (error == EMFILE || error == ENFILE || error == ENOMEM)
        throw std::bad_alloc();
}

}  // namespace

bool sameDirectory(const std::string& a, const std::string& b)
{
    struct stat first {}, second {};
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && S_ISDIR(first.st_mode) &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void createDirectories(const std::string& path)
{
    std::error_code ignored;
    fs::create_directories(path, ignored);
}

std::vector<std::string> listDirectory(const std::string& path)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec) {
        throwIfOutOfResources(ec.value());
        names.clear();
    }
    return names;
}

FileDescriptor::~FileDescriptor()
{
    if (fd_ >= 0)
        close(fd_);
}

std::optional<OpenedFile> openRegularFile(const std::string& path)
{
    // Without O_NONBLOCK, opening a FIFO waits for a writer for ever.
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        throwIfOutOfResources(errno);
        return std::nullopt;
    }
    struct stat info {};
    if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    const int flags = fcntl(file.get(), F_GETFL);
    if (flags < 0 || fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::nullopt;
    return OpenedFile{std::move(file), static_cast<int64_t>(info.st_size)};
}

std::optional<std::vector<uint8_t>> readFileBytes(const std::string& path)
{
    const std::optional<OpenedFile> file = openRegularFile(path);
    if (!file)
        return std::nullopt;
    const int fd = file->fd.get();
    std::vector<uint8_t> bytes(static_cast<size_t>(file->size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)  // shrank while being read
            break;
        done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

std::string joinPath(std::string_view directory, std::string_view name)
{
    std::string path(directory);
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
    return path;
}

namespace {

bool writeAll(int fd, std::span<const uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

// Writes and the cancelling signals take turns. A write holds the turn
// from the moment its file could exist until it is renamed or removed; a
// signal waits for the turn, then ends the process holding it, so no
// write starts after it and none is cut off in the middle. Nothing in a
// turn allocates or throws. A taken signal is marked before it waits, so
// that a writer that wins the turn back gives way to it instead of going
// on through the rest of the run (the mutex promises no order).
std::mutex writeTurn;
std::atomic<bool> cancelTaken{false};

// Takes the turn, unless a taken signal is waiting for it: then this thread
// waits for the process to end.
void takeWriteTurn() noexcept
{
    writeTurn.lock();
    if (cancelTaken.load()) {
        writeTurn.unlock();
        for (;;)
            pause();
    }
}

constexpr int cancelSignals[] = {SIGHUP, SIGINT, SIGTERM};

// A last name for `temporary` (a path ending in XXXXXX) that nothing has:
// the file written so far, with no name, linked under it.
bool linkUnderFreshName(const char* unnamed, std::string& temporary)
{
    constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<uint64_t> counter{0};
    const size_t at = temporary.size() - 6;
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t v = (static_cast<uint64_t>(getpid()) << 32) ^ counter.fetch_add(0x9e3779b97f4a7c15u) ^
                     static_cast<uint64_t>(clock());
        for (size_t i = 0; i < 6; ++i, v /= 36)
            temporary[at + i] = letters[v % 36];
        if (linkat(AT_FDCWD, unnamed, AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// The file is written with no name (O_TMPFILE), and only once complete is
// it linked under its final name, or, where that name is taken, under a
// temporary one renamed over it. A process killed outright (SIGKILL) then
// leaves nothing behind but in that last step. None when the file system
// or the system cannot make a file without a name: the caller writes
// through a named temporary file instead.
std::optional<FileWrite> writeUnnamedThenLink(const std::string& directory, const std::string& finalPath,
                                              std::string& temporary, std::span<const uint8_t> bytes)
{
    const int fd = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            return std::nullopt;
        return FileWrite::notCreated;
    }
    const FileDescriptor file(fd);
    if (!writeAll(fd, bytes))
        return FileWrite::notFinished;
    char unnamed[40];
    std::snprintf(unnamed, sizeof unnamed, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, unnamed, AT_FDCWD, finalPath.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return FileWrite::done;
    if (errno == ENOENT && access("/proc/self/fd", F_OK) != 0)
        return std::nullopt;  // no /proc to name it through
    if (errno != EEXIST || !linkUnderFreshName(unnamed, temporary))
        return FileWrite::notFinished;
    if (rename(temporary.c_str(), finalPath.c_str()) != 0) {
        unlink(temporary.c_str());
        return FileWrite::notFinished;
    }
    return FileWrite::done;
}

FileWrite writeNamedThenRename(const std::string& finalPath, std::string& temporary, std::span<const uint8_t> bytes)
{
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return FileWrite::notCreated;
    // mkostemp makes the file private; give it what a plain create would.
    const mode_t mask = umask(0);
    umask(mask);
    const bool written = fchmod(fd, 0666 & ~mask) == 0 && writeAll(fd, bytes);
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(temporary.c_str(), finalPath.c_str()) != 0) {
        unlink(temporary.c_str());
        return FileWrite::notFinished;
    }
    return FileWrite::done;
}

}  // namespace

void endByCancelSignalsBetweenWrites()
{
    static const bool started = [] {
        sigset_t caught;
        sigemptyset(&caught);
        for (const int signal : cancelSignals) {
            // A signal the host set to be ignored stays ignored.
            struct sigaction current {};
            if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
                sigaddset(&caught, signal);
        }
        // Blocked here, before any other thread starts, and so in all of
        // them: only the watcher below takes these signals.
        pthread_sigmask(SIG_BLOCK, &caught, nullptr);
        onLastingThread([caught] {
            int signal = 0;
            while (sigwait(&caught, &signal) != 0) {
            }
            cancelTaken.store(true);
            writeTurn.lock();  // never given back
            // Dies of the same signal by its default action, so the host
            // still sees what ended us.
            struct sigaction byDefault {};
            byDefault.sa_handler = SIG_DFL;
            sigemptyset(&byDefault.sa_mask);
            sigaction(signal, &byDefault, nullptr);
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, signal);
            pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
            raise(signal);
            _exit(128 + signal);
        });
        return true;
    }();
    (void)started;
}

void requireFreeDescriptors(int count)
{
    std::vector<FileDescriptor> held;
    held.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        held.emplace_back(open("/", O_PATH | O_CLOEXEC));
        if (held.back().get() < 0) {
            throwIfOutOfResources(errno);
            return;  // "/" itself cannot be opened: nothing to tell by
        }
    }
}

void holdFileWrites() noexcept
{
    takeWriteTurn();  // never given back
}

FileWrite writeFileReplacing(const std::string& directory, const std::string& name, std::span<const uint8_t> bytes)
{
    const std::string finalPath = joinPath(directory, name);
    std::string temporary = joinPath(directory, ".kavmask-XXXXXX");
    FileWrite result = FileWrite::notCreated;
    int error = 0;
    {
        takeWriteTurn();
        const std::lock_guard<std::mutex> turn(writeTurn, std::adopt_lock);
        const std::optional<FileWrite> unnamed = writeUnnamedThenLink(directory, finalPath, temporary, bytes);
        result = unnamed ? *unnamed : writeNamedThenRename(finalPath, temporary, bytes);
        error = errno;
    }
    if (result == FileWrite::notCreated)
        throwIfOutOfResources(error);
    return result;
}

std::string executableDirectory()
{
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}
