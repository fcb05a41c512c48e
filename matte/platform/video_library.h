#pragma once

// kavmask's video reader (matte/video_reader.cpp): a program of its own in
// bin/../lib/kavtools/video/ beside kavmask, started for --video alone,
// that decodes the file and hands its frames over a socket, one at a
// time. FFmpeg's libraries (a hundred-odd with the codecs' own) and the
// decoder's frames take the reader's address space, not the run's: under a
// limit on it (ulimit -v) a video needs what its frames as files need.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/image_io.h"

// What the two say to each other, each message a header and, after a
// frame's, its width x height x 3 bytes of RGB; the opening's failure line
// follows its header (`first` bytes).
enum class ReaderMessage : int32_t {
    opened,       // first: the frames counted
    failed,       // the file cannot be read; the line the run ends with follows
    outOfMemory,  // memory or threads ran out in the reader
    readInTurn,   // asks for frame `first`, decoded on from the frame before or sought
    readAgain,    // asks for frame `first` on a reader of its own (FrameSource::again)
    frame,        // first x second pixels follow
    noFrame,      // the frame cannot be read
};
struct ReaderHeader {
    ReaderMessage what = ReaderMessage::noFrame;
    int32_t unused = 0;
    int64_t first = 0;
    int64_t second = 0;
};
// The whole of `bytes` over socket `fd`, however many calls it takes; false
// where the other end has gone.
bool sendAll(int fd, const void* bytes, size_t size);
bool receiveAll(int fd, void* bytes, size_t size);

class VideoReader {
public:
    // Starts the reader on `path`; on `failure` the line the run ends with
    // where it cannot start or the file cannot be read. Throws
    // std::bad_alloc when memory, a socket or a process cannot be had, or
    // when the reader runs out of memory opening the file.
    static std::unique_ptr<VideoReader> start(const std::string& path, int decoderThreads, int64_t& count,
                                              std::string& failure);
    ~VideoReader();  // the reader ends with its socket
    VideoReader(const VideoReader&) = delete;
    VideoReader& operator=(const VideoReader&) = delete;

    // Frame `index` in turn (`again` false) or once more; none where it
    // cannot be read, or the reader has stopped. Any thread, one call at a
    // time. Throws std::bad_alloc where the reader ran out of memory.
    std::optional<RgbImage> frame(int64_t index, bool again);

    // Why the reader stopped before its socket closed ("signal 9"), empty
    // while it runs.
    std::string stopped() const;

private:
    VideoReader(int channel, int process) : channel_(channel), process_(process) {}
    void reap();

    int channel_;
    int process_;
    mutable std::mutex lock_;
    std::string stopped_;
};
