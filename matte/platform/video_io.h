#pragma once

// The frames of a video file, read with FFmpeg's libraries: demuxed,
// decoded in presentation order, turned upright where the stream says it
// is stored turned (quarter turns and mirrors, as the command line's
// autorotate does) and brought to 8-bit RGB as ffmpeg's command line brings
// them with "-pix_fmt rgb24" (its default bicubic scaler flags, the
// stream's colour matrix and range), so that a run over a video and one
// over the frames "ffmpeg -i FILE -fps_mode passthrough -pix_fmt rgb24
// DIR/%06d.png" wrote see the same pixels.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "image_io.h"

struct VideoError : std::runtime_error {
    enum Kind {
        unopenable,        // missing, not readable, or not a regular file
        notAVideo,         // no container FFmpeg knows
        noVideoStream,     // a container without pictures (audio only, say)
        unsupportedCodec,  // pictures this FFmpeg cannot decode
        damaged,           // data that stops decoding before the stream's end
    };
    VideoError(Kind kind, const std::string& detail) : std::runtime_error(detail), kind(kind) {}
    Kind kind;
};

class VideoFrames {
public:
    // Opens the file's first video stream, decoded on a thread for each
    // 1920 x 1088 frame's worth of pixels, up to `decoderThreads` (a
    // decoder's thread holds frames of its own, about 3 MB each at 1080p,
    // and one thread decodes 1080p H.264 several times faster than the
    // model takes the frames). Throws VideoError, or std::bad_alloc when
    // memory runs out.
    explicit VideoFrames(const std::string& path, int decoderThreads = 1);
    ~VideoFrames();
    VideoFrames(const VideoFrames&) = delete;
    VideoFrames& operator=(const VideoFrames&) = delete;

    // The stream's frames, by its packets (no decoding); reads the file
    // through once, notes where its keyframes are for seekTo, and starts
    // the frames again from the first.
    int64_t countFrames();

    // The next frame; none after the last. Throws VideoError(damaged) where
    // the data stops decoding.
    std::optional<RgbImage> next();

    // The next frame decoded and dropped; false after the last.
    bool skip();

    // From the first frame again.
    void rewind();

    // Makes frame `index` (0-based) the next: from the keyframe before it
    // where countFrames found the stream's timestamps fit to seek by, else
    // by decoding on from the first frame or from where the read is.
    void seekTo(int64_t index);

    // The frame next() gives next.
    int64_t position() const;

    // The same file opened again, with the same decoder threads and what
    // countFrames found (shared, not read again).
    std::unique_ptr<VideoFrames> another() const;

    struct State;
    struct Listing;

private:
    std::unique_ptr<State> state_;
};
