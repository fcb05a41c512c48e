#pragma once

// Where a run's frames come from, numbered from 0: the .jpg and .png images
// of a folder in name order (--frames), or the frames of a video file in
// presentation order (--video), decoded in the run with nothing on disk.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/image_io.h"

class FrameSource {
public:
    virtual ~FrameSource() = default;

    virtual int64_t count() const = 0;

    // The line the run ends with where frame `index` cannot be read.
    virtual std::string unreadable(int64_t index) const = 0;

    // Where the segmenter finds what belongs with frame `index` (a scripted
    // segmenter's mask file is this path with ".mask").
    virtual std::string framePath(int64_t index) const = 0;

    // The frames from `index` on are taken next with inTurn, each once and
    // in order. No inTurn call may be waiting.
    virtual void startAt(int64_t index) = 0;

    // Frame `index`, none where it cannot be read. Callers on several
    // threads at once each wait for the frames before theirs: a video is
    // decoded in order, with no frame held for later.
    virtual std::optional<RgbImage> inTurn(int64_t index) = 0;

    // Any frame once more, on any thread (a video's seeks to it).
    virtual std::optional<RgbImage> again(int64_t index) = 0;

    // Whether again() costs about what inTurn() does. A video's frame is
    // decoded again from the keyframe before it, up to hundreds of frames.
    virtual bool readsAgainCheaply() const = 0;
};

// The folder's frames; none when it has none. Throws what listing the
// folder throws (platform/files.h).
std::unique_ptr<FrameSource> framesOfFolder(const std::string& directory);

// What opening a video can end with, as the run's error line says it.
struct VideoUnusable {
    std::string message;
};

// The video's frames, read and counted once through (by packets, not
// decoded); none when it has none. Throws VideoUnusable, or std::bad_alloc.
// The video reader starts here (platform/video_library.h), from the
// calling thread, which it does not outlive: the frame loop's.
std::unique_ptr<FrameSource> framesOfVideo(const std::string& path, int decoderThreads);
