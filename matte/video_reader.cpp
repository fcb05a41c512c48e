// kavmask's video reader (platform/video_library.h): decodes the file
// named on its command line and answers kavmask's requests for frames on
// descriptor 3 until kavmask closes it.
//   kavmask-video-reader FILE DECODER_THREADS

#include <sys/prctl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "platform/video_io.h"
#include "platform/video_library.h"

namespace {

constexpr int channel = 3;

// The line a run ends with where the file cannot be read.
std::string failureLine(const VideoError& error, const std::string& path)
{
    switch (error.kind) {
    case VideoError::unopenable: return "không mở được video " + path;
    case VideoError::notAVideo: return "không phải video " + path;
    case VideoError::noVideoStream: return "không có luồng video trong " + path;
    case VideoError::unsupportedCodec: return "không giải mã được " + std::string(error.what()) + " trong " + path;
    case VideoError::damaged: break;
    }
    return "video hỏng ở frame 1 " + path;
}

bool answer(ReaderMessage what, int64_t first = 0, int64_t second = 0)
{
    const ReaderHeader header{what, 0, first, second};
    return sendAll(channel, &header, sizeof header);
}

// Frame `index` as kavmask asked for it; none where it cannot be read.
std::optional<RgbImage> frameAsked(VideoFrames& inOrder, const ReaderHeader& request)
{
    try {
        if (request.what == ReaderMessage::readAgain) {
            // A reader of its own, whose decoder's frames go with it.
            const std::unique_ptr<VideoFrames> anyOrder = inOrder.another();
            anyOrder->seekTo(request.first);
            return anyOrder->next();
        }
        if (inOrder.position() != request.first)
            inOrder.seekTo(request.first);
        return inOrder.next();
    } catch (const VideoError&) {
        return std::nullopt;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Ends with kavmask, whatever ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE DECODER_THREADS (started by kavmask)\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const int decoderThreads = std::atoi(argv[2]);
    std::unique_ptr<VideoFrames> inOrder;
    try {
        inOrder = std::make_unique<VideoFrames>(path, decoderThreads);
        const int64_t count = inOrder->countFrames();
        if (!answer(ReaderMessage::opened, count))
            return 0;
    } catch (const VideoError& error) {
        const std::string line = failureLine(error, path);
        if (answer(ReaderMessage::failed, static_cast<int64_t>(line.size())))
            sendAll(channel, line.data(), line.size());
        return 0;
    } catch (const std::bad_alloc&) {
        answer(ReaderMessage::outOfMemory);
        return 0;
    }
    ReaderHeader request;
    while (receiveAll(channel, &request, sizeof request)) {
        std::optional<RgbImage> frame;
        try {
            frame = frameAsked(*inOrder, request);
        } catch (const std::bad_alloc&) {
            if (!answer(ReaderMessage::outOfMemory))
                return 0;
            continue;
        }
        if (!frame) {
            if (!answer(ReaderMessage::noFrame))
                return 0;
            continue;
        }
        if (!answer(ReaderMessage::frame, frame->width, frame->height) ||
            !sendAll(channel, frame->pixels.data(), frame->pixels.size()))
            return 0;
    }
    return 0;
}
