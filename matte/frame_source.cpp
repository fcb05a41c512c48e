#include "frame_source.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/name_order.h"
#include "platform/video_io.h"

namespace {

class FolderFrames final : public FrameSource {
public:
    FolderFrames(std::string directory, std::vector<std::string> names)
        : directory_(std::move(directory)), names_(std::move(names))
    {
    }
    int64_t count() const override { return static_cast<int64_t>(names_.size()); }
    std::string unreadable(int64_t index) const override { return "đọc lỗi " + names_[static_cast<size_t>(index)]; }
    std::string framePath(int64_t index) const override
    {
        return joinPath(directory_, names_[static_cast<size_t>(index)]);
    }
    void startAt(int64_t) override {}
    std::optional<RgbImage> inTurn(int64_t index) override { return decodeImageFile(framePath(index)); }
    std::optional<RgbImage> again(int64_t index) override { return decodeImageFile(framePath(index)); }
    bool readsAgainCheaply() const override { return true; }

private:
    std::string directory_;
    std::vector<std::string> names_;
};

std::string frameNumber(int64_t index)
{
    char number[24];
    std::snprintf(number, sizeof number, "%06lld", static_cast<long long>(index + 1));
    return number;
}

class VideoFileFrames final : public FrameSource {
public:
    VideoFileFrames(std::string path, std::unique_ptr<VideoFrames> reader, int64_t count, int decoderThreads)
        : path_(std::move(path)), count_(count), decoderThreads_(decoderThreads), inOrder_(std::move(reader))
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
        const std::lock_guard<std::mutex> held(againLock_);
        try {
            if (!anyOrder_)
                anyOrder_ = inOrder_->another(decoderThreads_);
            anyOrder_->seekTo(index);
            return anyOrder_->next();
        } catch (const VideoError&) {
            return std::nullopt;
        }
    }

private:
    std::string path_;
    int64_t count_;
    int decoderThreads_;

    std::mutex turnLock_;
    std::condition_variable turnChanged_;
    int64_t turn_ = 0;
    int64_t unreadableFrom_ = INT64_MAX;
    std::unique_ptr<VideoFrames> inOrder_;

    std::mutex againLock_;
    std::unique_ptr<VideoFrames> anyOrder_;  // opened at the first frame asked again
};

}  // namespace

std::unique_ptr<FrameSource> framesOfFolder(const std::string& directory)
{
    std::vector<std::string> names;
    for (std::string& name : listDirectory(directory))
        if (name.ends_with(".jpg") || name.ends_with(".png"))
            names.push_back(std::move(name));
    if (names.empty())
        return nullptr;
    sortNames(names);
    return std::make_unique<FolderFrames>(directory, std::move(names));
}

std::unique_ptr<FrameSource> framesOfVideo(const std::string& path, int decoderThreads)
{
    try {
        auto reader = std::make_unique<VideoFrames>(path, decoderThreads);
        const int64_t count = reader->countFrames();
        if (count == 0)
            return nullptr;
        return std::make_unique<VideoFileFrames>(path, std::move(reader), count, decoderThreads);
    } catch (const VideoError& e) {
        switch (e.kind) {
        case VideoError::unopenable: throw VideoUnusable{"không mở được video " + path};
        case VideoError::notAVideo: throw VideoUnusable{"không phải video " + path};
        case VideoError::noVideoStream: throw VideoUnusable{"không có luồng video trong " + path};
        case VideoError::unsupportedCodec:
            throw VideoUnusable{"không giải mã được " + std::string(e.what()) + " trong " + path};
        case VideoError::damaged: break;
        }
        throw VideoUnusable{"video hỏng ở frame 1 " + path};
    }
}
