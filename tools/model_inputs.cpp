// Brings images to a model's input as kavmask brings a frame, for
// calibrating its int8 form by hand (tests/calibration_test.sh):
//
//   model_inputs MODEL OUT_DIR IMAGE...
//
// MODEL is a model folder or .onnx file (with its preprocessor_config.json);
// writes OUT_DIR/shape.txt ("HEIGHT WIDTH") and OUT_DIR/NNN.raw, the three
// planes of floats of each image in turn, as quantize_model.py reads them.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/image_io.h"
#include "platform/model/hub_settings.h"
#include "platform/model/model_source.h"
#include "platform/model/segmentation_model.h"

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: model_inputs MODEL OUT_DIR IMAGE...\n");
        return 2;
    }
    const ModelLookup lookup = locateModel(argv[1], hubSettingsFromEnvironment(), "");
    std::string failure = lookup.failure;
    const std::optional<ModelRecord> found =
        lookup.files ? recordOfModel(lookup.files->floatFile, lookup.files->processorConfig, failure) : std::nullopt;
    if (!found) {
        std::fprintf(stderr, "model_inputs: %s\n", failure.c_str());
        return 1;
    }
    const ModelRecord record = modelRecordOf(*loadSegmentationModel(*found));
    std::filesystem::create_directories(argv[2]);
    std::ofstream(std::filesystem::path(argv[2]) / "shape.txt") << record.inputHeight << ' ' << record.inputWidth << '\n';
    std::vector<float> input(static_cast<size_t>(3 * record.inputWidth * record.inputHeight));
    for (int i = 3; i < argc; ++i) {
        const std::optional<RgbImage> image = decodeImageFile(argv[i]);
        if (!image) {
            std::fprintf(stderr, "model_inputs: cannot read %s\n", argv[i]);
            return 1;
        }
        modelInputFromImage(record, *image, input.data());
        char name[32];
        std::snprintf(name, sizeof name, "%03d.raw", i - 3);
        std::ofstream out(std::filesystem::path(argv[2]) / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size() * sizeof(float)));
        if (!out) {
            std::fprintf(stderr, "model_inputs: cannot write %s\n", name);
            return 1;
        }
    }
    return 0;
}
