#pragma once

// The work around the segmentation, overlapped with it: while the main
// thread segments frame i, one helper thread decodes frame i+1 and another
// encodes and writes the matte of frame i-1. At most one frame waits on
// each side. Everything a host sees (mattes on disk, progress lines, the
// error line) happens in the order the frames would take one by one:
// progress lines are printed on the main thread when a write is collected,
// and an error on the main thread first finishes the write in flight, as
// it would have ended before the failing frame began.

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "error_exit.h"
#include "platform/image_io.h"
#include "run_state.h"

class FramePipeline {
public:
    FramePipeline(const RunState& state, int64_t frameCount);
    FramePipeline(const FramePipeline&) = delete;
    FramePipeline& operator=(const FramePipeline&) = delete;

    // Starts decoding framesDir/fileName on the helper.
    void startDecode(const std::string& fileName);
    // The frame started last; none when it is not a decodable image.
    // Rethrows the helper's std::bad_alloc.
    std::optional<RgbImage> takeDecoded();

    // Collects the previous write (finishWrite), then starts this one.
    void startWrite(std::shared_ptr<const ByteMatte> byteMatte, int64_t frameNumber);
    // Waits for the write in flight: ends the run with its error, or prints
    // its progress line when one is due.
    void finishWrite();

private:
    const RunState& state_;
    int64_t frameCount_;
    std::future<std::optional<RgbImage>> decoding_;
    std::future<std::optional<std::string>> writing_;  // the error message, if any
    int64_t writingFrame_ = 0;
    FinishBeforeErrorExit finishOnError_{[this] { finishWrite(); }};
};
