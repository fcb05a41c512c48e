// A video file's frames for the frame pipeline (frame_source.h), built as
// a module of its own that kavmask loads for --video alone: FFmpeg's
// libraries, and the hundred-odd codec libraries they bring, are then
// never mapped into a run over a folder.

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <utility>

#include "frame_source.h"
#include "platform/video_io.h"

namespace {

std::string frameNumber(int64_t index)
{
    char number[24];
    std::snprintf(number, sizeof number, "%06lld", static_cast<long long>(index + 1));
    return number;
}

class VideoFileFrames final : public FrameSource {
public:
    VideoFileFrames(std::string path, std::unique_ptr<VideoFrames> reader, int64_t count)
        : path_(std::move(path)), count_(count), inOrder_(std::move(reader))
    {
    }
    int64_t count() const override { return count_; }
    std::string unreadable(int64_t index) const override
    {
        return "video hỏng ở frame " + std::to_string(index + 1) + " " + path_;
    }
    // Frame N as the frames the documented extraction writes are named.
    std::string framePath(int64_t index) const override { return path_ + "." + frameNumber(index); }

    void startAt(int64_t index) override
    {
        const std::lock_guard<std::mutex> held(turnLock_);
        turn_ = index;
    }

    std::optional<RgbImage> inTurn(int64_t index) override
    {
        std::unique_lock<std::mutex> held(turnLock_);
        turnChanged_.wait(held, [&] { return turn_ == index; });
        // The turn passes on however this frame ends; after a frame that
        // cannot be read, the frames after it are not read either.
        struct PassTurn {
            VideoFileFrames& source;
            int64_t index;
            ~PassTurn()
            {
                source.turn_ = index + 1;
                source.turnChanged_.notify_all();
            }
        } passTurn{*this, index};
        if (index >= unreadableFrom_)
            return std::nullopt;
        std::optional<RgbImage> frame;
        try {
            if (inOrder_->position() != index)
                inOrder_->seekTo(index);
            frame = inOrder_->next();
        } catch (const VideoError&) {
        } catch (...) {
            unreadableFrom_ = index;
            throw;
        }
        if (!frame)
            unreadableFrom_ = index;
        return frame;
    }

    bool readsAgainCheaply() const override { return false; }

    std::optional<RgbImage> again(int64_t index) override
    {
        // Rare (a range's first frame, a frame whose pixels were let go):
        // a reader of its own for each, whose decoder's frames go with it.
        const std::lock_guard<std::mutex> held(againLock_);
        try {
            const std::unique_ptr<VideoFrames> anyOrder = inOrder_->another();
            anyOrder->seekTo(index);
            return anyOrder->next();
        } catch (const VideoError&) {
            return std::nullopt;
        }
    }

private:
    std::string path_;
    int64_t count_;

    std::mutex turnLock_;
    std::condition_variable turnChanged_;
    int64_t turn_ = 0;
    int64_t unreadableFrom_ = INT64_MAX;
    std::unique_ptr<VideoFrames> inOrder_;

    std::mutex againLock_;  // one frame asked again at a time
};

}  // namespace

// The one entry the program finds by name (platform/video_library.h). No
// exception but std::bad_alloc crosses it.
extern "C" void kavmaskOpenVideo(const char* file, int decoderThreads, VideoOpening* opening)
{
    const std::string path = file;
    try {
        auto reader = std::make_unique<VideoFrames>(path, decoderThreads);
        const int64_t count = reader->countFrames();
        if (count > 0)
            opening->frames = std::make_unique<VideoFileFrames>(path, std::move(reader), count);
    } catch (const VideoError& e) {
        switch (e.kind) {
        case VideoError::unopenable: opening->failure = "không mở được video " + path; break;
        case VideoError::notAVideo: opening->failure = "không phải video " + path; break;
        case VideoError::noVideoStream: opening->failure = "không có luồng video trong " + path; break;
        case VideoError::unsupportedCodec:
            opening->failure = "không giải mã được " + std::string(e.what()) + " trong " + path;
            break;
        case VideoError::damaged: opening->failure = "video hỏng ở frame 1 " + path; break;
        }
    }
}
