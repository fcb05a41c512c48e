// A video file's demux, decode and seeks on arbitrary bytes: frames of
// the size they report, or a VideoError, never a crash.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/video_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int file = memfd_create("video", 0);
    if (file < 0 || write(file, data, size) != static_cast<ssize_t>(size))
        __builtin_trap();
    const auto check = [](const std::optional<RgbImage>& frame) {
        if (frame && (frame->width < 1 || frame->height < 1 ||
                      static_cast<int64_t>(frame->pixels.size()) != frame->width * frame->height * 3))
            __builtin_trap();
        return frame.has_value();
    };
    try {
        VideoFrames video("/proc/self/fd/" + std::to_string(file));
        const int64_t count = video.countFrames();
        for (int n = 0; n < 16 && check(video.next()); ++n) {
        }
        // Back and forth, as a range and a frame segmented again seek.
        for (const int64_t index : {count / 2, int64_t{0}, count - 1}) {
            video.seekTo(std::max<int64_t>(index, 0));
            check(video.next());
        }
    } catch (const VideoError&) {
    }
    close(file);
    return 0;
}
