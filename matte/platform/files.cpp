#include "files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <new>
#include <system_error>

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

}  // namespace

namespace {

// The temporary file being written, for a cancelling signal to remove. It
// points into the template before mkostemp fills it in, so there is no
// moment when the file exists and the handler does not know its name.
std::atomic<const char*> temporaryInProgress{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

constexpr int cancelSignals[] = {SIGHUP, SIGINT, SIGTERM};

// Async-signal-safe: removes the temporary file, then dies of the same
// signal by its default action, so the host still sees what ended us.
void removeTemporaryAndDie(int signal)
{
    removeFileBeingWritten();
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(signal, &byDefault, nullptr);
    raise(signal);
}

// Once per process. A signal the host set to be ignored stays ignored.
void catchCancelSignals()
{
    static const bool installed = [] {
        for (const int signal : cancelSignals) {
            struct sigaction current {};
            if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
                continue;
            struct sigaction action {};
            action.sa_handler = removeTemporaryAndDie;
            sigemptyset(&action.sa_mask);
            for (const int other : cancelSignals)
                sigaddset(&action.sa_mask, other);
            sigaction(signal, &action, nullptr);
        }
        return true;
    }();
    (void)installed;
}

}  // namespace

void removeFileBeingWritten() noexcept
{
    if (const char* path = temporaryInProgress.load())
        unlink(path);
}

FileWrite writeFileReplacing(const std::string& directory, const std::string& name, std::span<const uint8_t> bytes)
{
    catchCancelSignals();
    std::string temporary = joinPath(directory, ".kavmask-XXXXXX");
    temporaryInProgress = temporary.c_str();
    const auto finished = [&](FileWrite result) {
        temporaryInProgress = nullptr;
        return result;
    };
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        finished(FileWrite::notCreated);
        throwIfOutOfResources(error);
        return FileWrite::notCreated;
    }
    // mkostemp makes the file private; give it what a plain create would.
    const mode_t mask = umask(0);
    umask(mask);
    const bool written = fchmod(fd, 0666 & ~mask) == 0 && writeAll(fd, bytes);
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(temporary.c_str(), joinPath(directory, name).c_str()) != 0) {
        unlink(temporary.c_str());
        return finished(FileWrite::notFinished);
    }
    return finished(FileWrite::done);
}

std::string executableDirectory()
{
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}
