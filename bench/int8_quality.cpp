// How close the int8 model's masks are to the float model's: for each image,
// both masks at the image's size binarised at 0.5, their intersection over
// union, and each model's subject / no-subject decision; means per set.
//
//   int8_quality FLOAT_MODEL INT8_MODEL [--set NAME IMAGE...]...

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/image_io.h"
#include "bench_model.h"
#include "platform/model/segmentation_model.h"

namespace {

struct Result {
    bool subject;
    // One byte per pixel, 0 or 1, so that iou can count pixels with bitwise operators.
    std::vector<uint8_t> binary;
};

// The input, the run and its results all live in the model, so the mask and the subject decision
// must be read after runModel and before the next image is filled in.
Result segment(SegmentationModel& model, const RgbImage& image)
{
    fillModelInput(model, image);
    runModel(model);
    const ForegroundMask mask = modelMaskAt(model, image.width, image.height);
    Result result{modelFoundSubject(model), std::vector<uint8_t>(mask.pixels.size())};
    for (size_t i = 0; i < mask.pixels.size(); ++i)
        result.binary[i] = mask.pixels[i] >= 0.5f;
    return result;
}

// Both masks must have the same length, since b is indexed up to a's size; main ensures it by
// segmenting the same image twice. For 1,1,0,0 against 0,1,1,0, one pixel is in both and three in
// either, giving 0.333. Two empty masks count as full agreement, 1.0, which also avoids dividing
// by zero.
double iou(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    int64_t both = 0, either = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        both += a[i] & b[i];
        either += a[i] | b[i];
    }
    return either == 0 ? 1.0 : static_cast<double>(both) / static_cast<double>(either);
}

// The time includes building the model's record, not just loading the model.
double loadMs(const char* path, SegmentationHandle& model)
{
    const auto start = std::chrono::steady_clock::now();
    model = loadSegmentationModel(benchModelRecord(path));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: int8_quality FLOAT_MODEL INT8_MODEL [--set NAME IMAGE...]...\n");
        return 2;
    }
    SegmentationHandle reference, quantised;
    const double referenceLoad = loadMs(argv[1], reference);
    const double quantisedLoad = loadMs(argv[2], quantised);
    std::printf("load: float %.0f ms, int8 %.0f ms\n", referenceLoad, quantisedLoad);

    std::string set;
    std::vector<double> scores;
    int changed = 0;
    // Prints the current set and clears its totals for the next one. With no scores it does
    // nothing, so the first --set prints no line.
    const auto summary = [&] {
        if (scores.empty())
            return;
        double sum = 0, low = 1;
        for (const double s : scores) {
            sum += s;
            low = std::min(low, s);
        }
        std::printf("set %s: %zu images, IoU mean %.4f, min %.4f, decisions changed %d\n", set.c_str(), scores.size(),
                    sum / static_cast<double>(scores.size()), low, changed);
        scores.clear();
        changed = 0;
    };
    for (int i = 3; i < argc; ++i) {
        if (std::string(argv[i]) == "--set" && i + 1 < argc) {
            // Must come before the name changes, or the finished scores would be printed under the
            // new set's name.
            summary();
            set = argv[++i];
            continue;
        }
        const auto image = decodeImageFile(argv[i]);
        if (!image) {
            std::fprintf(stderr, "int8_quality: cannot read %s\n", argv[i]);
            return 1;
        }
        const Result a = segment(*reference, *image);
        const Result b = segment(*quantised, *image);
        scores.push_back(iou(a.binary, b.binary));
        // Counts a disagreement in either direction.
        changed += a.subject != b.subject;
        std::printf("  %-60s IoU %.4f  subject float %d int8 %d\n", argv[i], scores.back(), a.subject, b.subject);
    }
    // No --set follows the last set to print it.
    summary();
    return 0;
}
