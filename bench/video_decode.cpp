// Where a video's frames cost time before kavmask sees them, against the
// same frames as JPEG files: counting by packets, decoding alone, then
// decoding with the conversion to RGB, with at most 1 and N decoder
// threads (the reader takes one per 1080p frame's worth of pixels); then
// decodeImageFile on every JPEG of a folder.
//
//   video_decode VIDEO JPEG_DIR [THREADS]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/image_io.h"
#include "platform/video_io.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: video_decode VIDEO JPEG_DIR [THREADS]\n");
        return 2;
    }
    const int threads = argc > 3 ? std::atoi(argv[3]) : 4;
    for (const int decoderThreads : {1, threads}) {
        VideoFrames video(argv[1], decoderThreads);
        auto start = std::chrono::steady_clock::now();
        const int64_t count = video.countFrames();
        const double counting = secondsSince(start);
        start = std::chrono::steady_clock::now();
        int64_t skipped = 0;
        while (video.skip())
            ++skipped;
        const double decodingAlone = secondsSince(start);
        video.rewind();
        start = std::chrono::steady_clock::now();
        int64_t frames = 0;
        while (video.next())
            ++frames;
        const double decoding = secondsSince(start);
        const auto perFrame = [](double seconds, int64_t n) { return n ? seconds * 1e3 / static_cast<double>(n) : 0.0; };
        std::printf("video, at most %d decoder thread(s): count %lld frames in %.1f ms; decode alone %.2f ms/frame; "
                    "decode and convert to RGB %.2f ms/frame\n",
                    decoderThreads, static_cast<long long>(count), counting * 1e3, perFrame(decodingAlone, skipped),
                    perFrame(decoding, frames));
    }
    std::set<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator(argv[2]))
        if (entry.path().extension() == ".jpg")
            names.insert(entry.path());
    const auto start = std::chrono::steady_clock::now();
    for (const auto& name : names)
        if (!decodeImageFile(name.string()))
            return 1;
    std::printf("JPEG files: %zu decoded, %.2f ms/frame\n", names.size(),
                names.empty() ? 0.0 : secondsSince(start) * 1e3 / static_cast<double>(names.size()));
    return 0;
}
