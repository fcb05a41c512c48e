#pragma once

// A segmentation model through ONNX Runtime, in the steps a frame goes
// through, so each can be timed on its own. Its file, input size,
// normalisation and output kind come from its record (model_record.h).

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "model_record.h"
#include "platform/image_io.h"
#include "segmenter.h"

struct ModelOptions {
    int threads = 0;            // threads in all (modelThreadsInAll)
    // Frames run at once (on lanes 0 .. runsAtOnce - 1, each from its own
    // thread), sharing the session's weights and its pool of threads.
    int runsAtOnce = 1;
    bool memoryArena = true;
    int optimisationLevel = 99; // ONNX Runtime's GraphOptimizationLevel
    // The runtime's pre-planned memory pattern costs about 0.5 GB of peak
    // memory on ISNet for no measurable speed (bench/model_speed.sh).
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

// A model that loads but does not map one image to a one-channel mask;
// what() names its inputs and outputs ("input_ids int64 [?,?]; ...").
class NotAMaskModel : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SegmentationModel;
struct SegmentationModelDeleter {
    void operator()(SegmentationModel* model) const noexcept;
};
using SegmentationHandle = std::unique_ptr<SegmentationModel, SegmentationModelDeleter>;

// The runtime library's own version ("1.32.0").
std::string modelRuntimeVersion();

// The threads a run may use in all: `asked` held at 4 per usable core (the
// cores this process may run on); 0 asks for one per usable core.
int modelThreadsInAll(int asked);

// Loads record.file. The input side is the graph's where the graph fixes
// it, else the record's. Throws NotAMaskModel for a graph with other
// inputs or outputs (one float image of 3 channels in, a float mask of one
// channel as the first output, beside which a model may have others), and
// std::exception when the runtime cannot load the file.
SegmentationHandle loadSegmentationModel(const ModelRecord& record, const ModelOptions& options = {});

// The record the model runs by, its input side filled in.
const ModelRecord& modelRecordOf(const SegmentationModel& model);

// The frame squashed to the record's input side and normalised as it
// says, planar RGB, into `planes` (3 x inputWidth x inputHeight floats).
void modelInputFromImage(const ModelRecord& record, const RgbImage& image, float* planes);

// Each of the steps below works on one lane, its input and its result: lanes
// may be used at once from different threads, a lane by one at a time.

// The same into the lane's input buffer.
void fillModelInput(SegmentationModel& model, const RgbImage& image, int lane = 0);

// Runs the model on the lane's filled input; the result, as values from 0
// to 1, stays in the lane until its next run. Throws on a runtime failure,
// on an output of another shape, and on one that is not finite.
void runModel(SegmentationModel& model, int lane = 0);

// Asks the lane's run in progress, if any, to end at once: runModel then
// throws. Any thread may ask; the lane's next run is not affected.
void stopModelRun(SegmentationModel& model, int lane = 0);

// The lane's latest result shows a subject (outputShowsSubject).
bool modelFoundSubject(const SegmentationModel& model, int lane = 0);

// The lane's latest result at its own size (width x height values).
std::span<const float> modelOutput(const SegmentationModel& model, int64_t& width, int64_t& height, int lane = 0);

// The lane's latest result brought to width x height by bilinear
// interpolation.
ForegroundMask modelMaskAt(const SegmentationModel& model, int64_t width, int64_t height, int lane = 0);
