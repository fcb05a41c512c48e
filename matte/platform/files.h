#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Creates the directory and any missing parents; failure is ignored.
void createDirectories(const std::string& path);

// Whether both paths name one existing directory (the same device and
// inode, so through symlinks and bind mounts too).
bool sameDirectory(const std::string& a, const std::string& b);

// Every function here that opens a file throws std::bad_alloc when the
// process or the system has no file descriptor left (or no memory for one).

// Entry names of the directory itself (hidden ones included), in listing
// order; empty when it cannot be listed.
std::vector<std::string> listDirectory(const std::string& path);

// Owns an open file descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

struct OpenedFile {
    FileDescriptor fd;
    int64_t size;
};

// A regular file opened for reading. Anything else (a FIFO, a socket, a
// device, a directory) is refused before a read could block or run on.
std::optional<OpenedFile> openRegularFile(const std::string& path);

// The whole content of a regular file; none when it cannot be read.
std::optional<std::vector<uint8_t>> readFileBytes(const std::string& path);

// `directory` with `name` appended as one path component.
std::string joinPath(std::string_view directory, std::string_view name);

enum class FileWrite { done, notCreated, notFinished };

// Writes `bytes` as `name` in `directory`, so that a reader never sees a
// partial file under that name: the file gets its name only once complete
// (an unnamed file linked in, or where the file system cannot do that, a
// hidden temporary file renamed).
FileWrite writeFileReplacing(const std::string& directory, const std::string& name, std::span<const uint8_t> bytes);

// From the call on, SIGHUP, SIGINT and SIGTERM (those not ignored) end the
// process between two writes of writeFileReplacing, never inside one, by
// the same signal. Call it before any other thread starts: the signals are
// blocked in every thread and taken by one of their own. Throws
// std::bad_alloc when that thread cannot start.
void endByCancelSignalsBetweenWrites();

// Waits for the write in progress, if any, and lets no other begin, for an
// exit that must leave no file half made. Where a cancelling signal was
// taken already, that signal ends the process instead.
void holdFileWrites() noexcept;

// Throws std::bad_alloc unless `count` more file descriptors can be opened
// at once: a run short of them ends before it begins.
void requireFreeDescriptors(int count);

// Directory that holds the running executable.
std::string executableDirectory();
