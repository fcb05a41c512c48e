#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "platform/image_io.h"

// The combined soft mask of every foreground subject of one image: one
// float per pixel from 0 (background) to 1, rows bytesPerRow apart.
struct ForegroundMask {
    FrameVector<float> pixels;
    int64_t width = 0;
    int64_t height = 0;
    int64_t bytesPerRow = 0;
    bool readable = true;  // false: the buffer gives no base address

    const float* baseAddress() const { return readable ? pixels.data() : nullptr; }
};

// Whatever a segmenter loads once per run (a model, for instance).
struct Segmenter;
struct SegmenterDeleter {
    void operator()(Segmenter* segmenter) const noexcept;
};
using SegmenterHandle = std::unique_ptr<Segmenter, SegmenterDeleter>;

struct SegmenterOpening {
    SegmenterHandle segmenter;  // null when it could not be loaded
    std::string failure;        // then the line the run ends with
};

// `model` as --model gives it (empty: the default). `threads` caps the
// threads a model may use in all; 0 means every core. `severalAtOnce`: the
// frame loop may segment several frames at once (see segmenterRunsAtOnce),
// or only one at a time. Reads the model's files only, never the network.
// Throws std::bad_alloc when memory or threads run out.
SegmenterOpening openSegmenter(const std::string& model, int threads, bool severalAtOnce = true);

// --fetch-model: brings `model` (empty: the default) into the cache where
// it is not there, and makes its int8 form; prints what is ready on
// standard output. Ends through the error path where it cannot.
void fetchSegmenterModel(const std::string& model);

// How many frames the segmenter takes at once, each on its own slot (see
// foregroundMask): more than one where the cores are better used by
// several frames than by one.
int segmenterRunsAtOnce(const Segmenter& segmenter);

// How the program names itself and where its masks come from, for --help
// ("kavmask", "the segmentation model finds a subject").
struct SegmenterDescription {
    const char* program;
    const char* whiteWhere;
};
SegmenterDescription describeSegmenter();

// What segments the frames with `model`, for --version ("ONNX Runtime
// 1.32.0, model onnx-community/ISNet-ONNX@COMMIT, int8").
std::string segmenterVersion(const std::string& model);

// A segmenter that cannot give a mask (a model that fails to run, a damaged
// mask file): what() is the message the run ends with, once every frame
// before this one has its matte.
class SegmentationFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The mask's size where a caller works smaller than the image (a model's
// mask, scaled from its output, then holds as much); 0 x 0: the image's.
struct MaskSize {
    int64_t width = 0;
    int64_t height = 0;
};

// None when the image has no subject. Throws SegmentationFailed when it
// cannot tell, and std::bad_alloc when memory or threads run out: neither
// is ever "no subject". `framePath` locates the frame the image came from.
// Calls on different slots (0 to segmenterRunsAtOnce - 1) may run at once
// on different threads; a slot takes one call at a time. A scripted
// segmenter's masks keep the size they were written at, whatever `size`.
std::optional<ForegroundMask> foregroundMask(Segmenter& segmenter, const RgbImage& image, const std::string& framePath,
                                             int slot = 0, MaskSize size = {});

// Asks the call running on `slot`, if any, to end at once, its answer
// unwanted: it then throws SegmentationFailed. A call that has ended, or
// one that starts afterwards, is not affected. Any thread may ask.
void stopForegroundMask(Segmenter& segmenter, int slot);
