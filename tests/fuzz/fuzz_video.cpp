// A video file's demux and decode on arbitrary bytes: frames of the size
// they report, or a VideoError, never a crash.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "platform/video_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int file = memfd_create("video", 0);
    if (file < 0 || write(file, data, size) != static_cast<ssize_t>(size))
        __builtin_trap();
    try {
        VideoFrames video("/proc/self/fd/" + std::to_string(file));
        video.countFrames();
        for (int n = 0; n < 16; ++n) {
            const std::optional<RgbImage> frame = video.next();
            if (!frame)
                break;
            if (frame->width < 1 || frame->height < 1 ||
                static_cast<int64_t>(frame->pixels.size()) != frame->width * frame->height * 3)
                __builtin_trap();
        }
    } catch (const VideoError&) {
    }
    close(file);
    return 0;
}
