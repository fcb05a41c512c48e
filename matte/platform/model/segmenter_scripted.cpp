// A stand-in segmentation for hosts and tests: the mask of frame NAME is read
// from NAME.mask beside it (format in mask_file.h), so every mask of a run
// is known in advance. Without such a file the frame has no subject. It
// takes as many frames at once as --threads says (2 unless told), so a
// host's tests see both the frame loop that segments one frame at a time
// and the one that segments ahead.

#include <algorithm>
#include <filesystem>

#include "error_exit.h"
#include "platform/files.h"
#include "mask_file.h"
#include "segmenter.h"

struct Segmenter {
    int runsAtOnce;
};

void SegmenterDeleter::operator()(Segmenter* segmenter) const noexcept
{
    std::default_delete<Segmenter>()(segmenter);
}

SegmenterOpening openSegmenter(const std::string&, int threads, bool severalAtOnce)
{
    const int runsAtOnce = !severalAtOnce ? 1 : threads > 0 ? std::min(threads, 4) : 2;
    return {SegmenterHandle(std::make_unique<Segmenter>(Segmenter{runsAtOnce}).release()), {}};
}

int segmenterRunsAtOnce(const Segmenter& segmenter)
{
    return segmenter.runsAtOnce;
}

SegmenterDescription describeSegmenter()
{
    return {"kavmask-scripted", "the mask file NAME.mask beside frame NAME says\n(no such file: no subject; frame N of a video FILE is named FILE.00000N)"};
}

std::string segmenterVersion(const std::string&)
{
    return "scripted masks from NAME.mask files";
}

void fetchSegmenterModel(const std::string&)
{
    exitWithError("kavmask-scripted không dùng mô hình");
}

std::optional<ForegroundMask> foregroundMask(Segmenter&, const RgbImage&, const std::string& framePath, int,
                                             MaskSize)
{
    const std::string path = framePath + ".mask";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return std::nullopt;
    const std::optional<std::vector<uint8_t>> bytes = readFileBytes(path);
    std::optional<ForegroundMask> mask = bytes ? parseMaskFile(*bytes) : std::nullopt;
    if (!mask)
        throw SegmentationFailed("file mask hỏng " + path);
    return mask;
}

void stopForegroundMask(Segmenter&, int)
{
    // A mask file is read at once: nothing to stop.
}
