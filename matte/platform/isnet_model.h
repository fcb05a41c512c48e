#pragma once

// The ISNet salient-subject model through ONNX Runtime, in the steps a
// frame goes through, so each can be timed on its own.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "image_io.h"
#include "segmenter.h"
#include "subject_rule.h"

struct IsnetOptions {
    int threads = 0;            // intra-op threads, at most 4 per usable core; 0: one per usable core
    bool memoryArena = true;
    int optimisationLevel = 99; // ONNX Runtime's GraphOptimizationLevel
    // The runtime's pre-planned memory pattern costs about 0.5 GB of peak
    // memory on this model for no measurable speed (bench/model_speed.sh).
    bool memoryPattern = false;
    bool arenaGrowsAsRequested = false;  // instead of by powers of two
    bool spinning = false;               // idle runtime threads spin for work
    // For the benchmarks: the runtime's per-node profile (a JSON file with
    // this prefix) and the graph as the runtime optimised it.
    std::string profilePrefix;
    std::string optimisedModelPath;
    // Called, and must not return, when a runtime thread cannot start: the
    // runtime would otherwise hang unwinding its half-built thread pool.
    void (*threadStartFailed)() = nullptr;
};

struct IsnetModel;
struct IsnetModelDeleter {
    void operator()(IsnetModel* model) const noexcept;
};
using IsnetHandle = std::unique_ptr<IsnetModel, IsnetModelDeleter>;

// The runtime library's own version ("1.29.0").
std::string isnetRuntimeVersion();

// Throws std::exception when the file is missing or is not this model
// (one 1x3x1024x1024 float input, a 1x1x1024x1024 float first output).
IsnetHandle loadIsnet(const std::string& path, const IsnetOptions& options = {});

// The frame squashed to the model's input side, (x - 128) / 256, planar
// RGB, into `planes` (3 x isnetSide x isnetSide floats).
void isnetInputFromImage(const RgbImage& image, float* planes);

// The same into the model's own input buffer.
void fillIsnetInput(IsnetModel& model, const RgbImage& image);

// Runs the model on the filled input; the result stays in `model` until
// the next run. Throws on a runtime failure and on an output that is not
// finite.
void runIsnet(IsnetModel& model);

// The latest result shows a subject (isnetOutputShowsSubject).
bool isnetFoundSubject(const IsnetModel& model);

// The latest result brought to width x height by bilinear interpolation.
ForegroundMask isnetMaskAt(const IsnetModel& model, int64_t width, int64_t height);
