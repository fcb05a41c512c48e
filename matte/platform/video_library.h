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
#include "platform/video_channel.h"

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

    // Why the reader stopped before its socket closed ("tín hiệu 9
    // (Killed)", with the last line it wrote, if any), empty while it runs.
    std::string stopped() const;

private:
    VideoReader(int channel, int errors, int process) : channel_(channel), errors_(errors), process_(process) {}
    void reap();

    int channel_;
    int errors_;  // what the reader writes on its standard error
    int process_;
    std::string lastLine_;
    mutable std::mutex lock_;
    std::string stopped_;
};
