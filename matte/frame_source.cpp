/*
 * Serves a run's frames by index, from a folder of image files or from one video, behind the same
 * FrameSource interface. Folder frames are decoded each from its own file, so calls need no order.
 * Video frames share one reader, so inTurn holds each caller until the frames before its own are
 * done, then passes the turn on; startAt sets where that sequence begins. The two functions at the
 * end build the sources and return null when there are no frames to serve.
 */
#include "frame_source.h"

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/name_order.h"
#include "platform/video_library.h"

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
    // Nothing to set: a folder frame is decoded without regard to the ones before it.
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
    // Counts from 1 and pads to six digits: index 0 gives 000001, index 41 gives 000042. Longer
    // numbers are not cut.
    std::snprintf(number, sizeof number, "%06lld", static_cast<long long>(index + 1));
    return number;
}

class VideoFileFrames final : public FrameSource {
public:
    VideoFileFrames(std::string path, std::unique_ptr<VideoReader> reader, int64_t count)
        : path_(std::move(path)), count_(count), reader_(std::move(reader))
    {
    }
    int64_t count() const override { return count_; }
    std::string unreadable(int64_t index) const override
    {
        const std::string stopped = reader_->stopped();
        if (!stopped.empty())
            return "trình đọc video dừng ở frame " + std::to_string(index + 1) + " " + path_ + ": " + stopped;
        return "video hỏng ở frame " + std::to_string(index + 1) + " " + path_;
    }
    // Frame N as the frames the documented extraction writes are named.
    std::string framePath(int64_t index) const override { return path_ + "." + frameNumber(index); }

    void startAt(int64_t index) override
    {
        // Wakes nobody, so it must come before a thread waits in inTurn.
        const std::lock_guard<std::mutex> held(turnLock_);
        turn_ = index;
    }

    std::optional<RgbImage> inTurn(int64_t index) override
    {
        std::unique_lock<std::mutex> held(turnLock_);
        // Waits for this exact index: a frame skipped by its caller would leave the later ones
        // waiting forever.
        turnChanged_.wait(held, [&] { return turn_ == index; });
        // The turn passes on however this frame ends; after a frame that
        // cannot be read, the frames after it are not read either.
        struct PassTurn {
            VideoFileFrames& source;
            int64_t index;
            ~PassTurn()
            {
                // Runs with turnLock_ still held, because passTurn is declared after the lock and
                // so destroyed before it.
                source.turn_ = index + 1;
                source.turnChanged_.notify_all();
            }
        } passTurn{*this, index};
        // If frame 5 failed, frame 6 returns none here without touching the reader, yet still
        // hands the turn to 7.
        if (index >= unreadableFrom_)
            return std::nullopt;
        std::optional<RgbImage> frame;
        try {
            frame = reader_->frame(index, false);
        } catch (...) {
            // Only this frame's caller gets the exception; later frames just come back as none.
            unreadableFrom_ = index;
            throw;
        }
        if (!frame)
            unreadableFrom_ = index;
        return frame;
    }

    bool readsAgainCheaply() const override { return false; }

    // Rare (a range's first frame, a frame whose pixels were let go).
    std::optional<RgbImage> again(int64_t index) override { return reader_->frame(index, true); }

private:
    std::string path_;
    int64_t count_;

    std::mutex turnLock_;
    std::condition_variable turnChanged_;
    int64_t turn_ = 0;
    // The initial value means no frame has failed yet.
    int64_t unreadableFrom_ = INT64_MAX;
    std::unique_ptr<VideoReader> reader_;
};

}  // namespace

std::unique_ptr<FrameSource> framesOfFolder(const std::string& directory)
{
    std::vector<std::string> names;
    // The match is case-sensitive, so a name ending in .JPG is left out.
    for (std::string& name : listDirectory(directory))
        if (name.ends_with(".jpg") || name.ends_with(".png"))
            names.push_back(std::move(name));
    if (names.empty())
        return nullptr;
    // This order fixes which file each index means.
    sortNames(names);
    return std::make_unique<FolderFrames>(directory, std::move(names));
}

std::unique_ptr<FrameSource> framesOfVideo(const std::string& path, int decoderThreads)
{
    std::string failure;
    int64_t count = 0;
    std::unique_ptr<VideoReader> reader = VideoReader::start(path, decoderThreads, count, failure);
    // A video that cannot be opened throws with the reader's reason, while one that opens without
    // frames gives null below.
    if (!reader)
        throw VideoUnusable{failure};
    if (count < 1)
        return nullptr;
    return std::make_unique<VideoFileFrames>(path, std::move(reader), count);
}
