// The production segmenter: ISNet, loaded once per run from a path fixed
// relative to the executable (bin/../share/kavmask/isnet.onnx).

#include <filesystem>

#include "files.h"
#include "isnet_model.h"
#include "segmenter.h"

struct Segmenter {
    IsnetHandle model;
};

void SegmenterDeleter::operator()(Segmenter* segmenter) const noexcept
{
    std::default_delete<Segmenter>()(segmenter);
}

SegmenterOpening openSegmenter()
{
    const std::string path =
        std::filesystem::path(executableDirectory() + "/../share/kavmask/isnet.onnx").lexically_normal().string();
    try {
        return {SegmenterHandle(std::make_unique<Segmenter>(Segmenter{loadIsnet(path)}).release()), {}};
    } catch (const std::exception&) {
        return {nullptr, path};
    }
}

std::optional<ForegroundMask> foregroundMask(Segmenter& segmenter, const RgbImage& image, const std::string&)
{
    // A runtime failure on one frame is that frame having no mask.
    try {
        fillIsnetInput(*segmenter.model, image);
        runIsnet(*segmenter.model);
        if (!isnetFoundSubject(*segmenter.model))
            return std::nullopt;
        return isnetMaskAt(*segmenter.model, image.width, image.height);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
