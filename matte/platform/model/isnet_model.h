#pragma once

// The ISNet salient-subject model through ONNX Runtime, in the steps a
// frame goes through, so each can be timed on its own.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/image_io.h"
#include "segmenter.h"
#include "subject_rule.h"

struct IsnetOptions {
    int threads = 0;            // threads in all (isnetThreadsInAll)
    // Frames run at once (on lanes 0 .. runsAtOnce - 1, each from its own
    // thread), sharing the session's weights and its pool of threads.
    int runsAtOnce = 1;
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
    // Called, and must not return, when a runtime thread cannot start or
    // has no memory to begin with (from that thread): the runtime would
    // otherwise hang unwinding its half-built thread pool, or the C library
    // abort the process.
    void (*threadStartFailed)() = nullptr;
    bool creatingSession = false;  // set while the session is made
};

struct IsnetModel;
struct IsnetModelDeleter {
    void operator()(IsnetModel* model) const noexcept;
};
using IsnetHandle = std::unique_ptr<IsnetModel, IsnetModelDeleter>;

// The runtime library's own version ("1.32.0").
std::string isnetRuntimeVersion();

// The threads a run may use in all: `asked` held at 4 per usable core (the
// cores this process may run on); 0 asks for one per usable core.
int isnetThreadsInAll(int asked);

// Throws std::exception when the file is missing or is not this model
// (one 1x3x1024x1024 float input, a 1x1x1024x1024 float first output).
IsnetHandle loadIsnet(const std::string& path, const IsnetOptions& options = {});

// The frame squashed to the model's input side, (x - 128) / 256, planar
// RGB, into `planes` (3 x isnetSide x isnetSide floats).
void isnetInputFromImage(const RgbImage& image, float* planes);

// Each of the steps below works on one lane, its input and its result: lanes
// may be used at once from different threads, a lane by one at a time.

// The same into the lane's input buffer.
void fillIsnetInput(IsnetModel& model, const RgbImage& image, int lane = 0);

// Runs the model on the lane's filled input; the result stays in the lane
// until its next run. Throws on a runtime failure and on an output that is
// not finite.
void runIsnet(IsnetModel& model, int lane = 0);

// Asks the lane's run in progress, if any, to end at once: runIsnet then
// throws. Any thread may ask; the lane's next run is not affected.
void stopIsnetRun(IsnetModel& model, int lane = 0);

// The lane's latest result shows a subject (isnetOutputShowsSubject).
bool isnetFoundSubject(const IsnetModel& model, int lane = 0);

// The lane's latest result brought to width x height by bilinear
// interpolation.
ForegroundMask isnetMaskAt(const IsnetModel& model, int64_t width, int64_t height, int lane = 0);
