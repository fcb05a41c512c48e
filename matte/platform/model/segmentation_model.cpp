#include "segmentation_model.h"

#include <onnxruntime_cxx_api.h>

#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/helper_thread.h"
#include "platform/plane_scaling.h"
#include "subject_rule.h"

namespace {

constexpr int maxThreadsPerCore = 4;

// The runtime's threads, started by us so that a failed start can end the
// run instead of leaving the runtime waiting on threads that never run.
struct RuntimeThread {
    pthread_t id;
    OrtThreadWorkerFn work;
    void* param;
    const ModelOptions* settings;
};

void* runRuntimeThread(void* thread)
{
    auto* self = static_cast<RuntimeThread*>(thread);
    nameThisThread("model");
    // The runtime's first step in a thread is to register a thread-local
    // object's destructor, and the C library aborts the process when it
    // has no memory for that. Memory taken and given back here stays with
    // this thread for it; without any, the run ends as it should.
    void* firstMemory = std::malloc(4096);
    if (!firstMemory && self->settings->threadStartFailed)
        self->settings->threadStartFailed();
    std::free(firstMemory);
    self->work(self->param);
    return nullptr;
}

OrtCustomThreadHandle startRuntimeThread(void* options, OrtThreadWorkerFn work, void* param)
{
    const auto* settings = static_cast<const ModelOptions*>(options);
    // Owned by the runtime from here until joinRuntimeThread.
    auto thread = std::unique_ptr<RuntimeThread>(new (std::nothrow) RuntimeThread{{}, work, param, settings});
    if (!thread || pthread_create(&thread->id, nullptr, runRuntimeThread, thread.get()) != 0) {
        if (settings->threadStartFailed)
            settings->threadStartFailed();
        std::abort();  // a hang is the only other outcome
    }
    return reinterpret_cast<OrtCustomThreadHandle>(thread.release());
}

void joinRuntimeThread(OrtCustomThreadHandle handle)
{
    const std::unique_ptr<RuntimeThread> thread(reinterpret_cast<RuntimeThread*>(const_cast<OrtCustomHandleType*>(handle)));
    // A lack of memory while the runtime builds its pool leaves the pool
    // half built, and its threads are never told to end: joined, they
    // would hang the run for ever. A pool taken down whole ends at once.
    if (thread->settings->creatingSession && thread->settings->threadStartFailed) {
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 5;
        if (pthread_timedjoin_np(thread->id, nullptr, &deadline) != 0)
            thread->settings->threadStartFailed();
        return;
    }
    pthread_join(thread->id, nullptr);
}

// The runtime as its makers build it reports on its use unless told not
// to: it keeps a database of events under the home folder
// (~/.cache/Microsoft/DeveloperTools/.onnxruntime/, or in /tmp) and sends
// them to its makers over the network. A tool a host starts on its users' footage must do
// none of that, so the runtime is told before it starts, whatever the
// environment said.
const char* runtimeKeptToItself()
{
    setenv("ORT_DISABLE_TELEMETRY", "1", 1);
    return "kavmask";
}

// "input float [1,3,1024,1024]", "input_ids int64 [?,?]".
std::string describeValue(const std::string& name, const Ort::TypeInfo& type)
{
    if (type.GetONNXType() != ONNX_TYPE_TENSOR)
        return name + " (not a tensor)";
    const auto tensor = type.GetTensorTypeAndShapeInfo();
    const char* element = "?";
    switch (tensor.GetElementType()) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: element = "float"; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: element = "float16"; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: element = "double"; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: element = "int64"; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: element = "int32"; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: element = "uint8"; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: element = "int8"; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: element = "bool"; break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: element = "string"; break;
    default: break;
    }
    std::string text = name + " " + element + " [";
    const std::vector<int64_t> shape = tensor.GetShape();
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0)
            text.push_back(',');
        text.append(shape[i] < 0 ? std::string("?") : std::to_string(shape[i]));
    }
    return text + "]";
}

bool isFloatTensor(const Ort::TypeInfo& type)
{
    return type.GetONNXType() == ONNX_TYPE_TENSOR &&
           type.GetTensorTypeAndShapeInfo().GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
}

// A dimension that is `wanted`, or left free.
bool fits(int64_t dimension, int64_t wanted)
{
    return dimension == wanted || dimension < 0;
}

// One image in: [1, 3, height, width], any of them but the channels free.
bool isImageInput(const Ort::TypeInfo& type)
{
    if (!isFloatTensor(type))
        return false;
    const std::vector<int64_t> shape = type.GetTensorTypeAndShapeInfo().GetShape();
    return shape.size() == 4 && fits(shape[0], 1) && shape[1] == 3 && shape[2] != 0 && shape[3] != 0;
}

// One mask out: [1, 1, height, width] or [1, height, width].
bool isMaskOutput(const std::vector<int64_t>& shape)
{
    if (shape.size() == 4)
        return fits(shape[0], 1) && fits(shape[1], 1) && shape[2] != 0 && shape[3] != 0;
    return shape.size() == 3 && fits(shape[0], 1) && shape[1] != 0 && shape[2] != 0;
}

int toCvFilter(ResizeFilter filter)
{
    switch (filter) {
    case ResizeFilter::nearest: return cv::INTER_NEAREST;
    case ResizeFilter::bicubic: return cv::INTER_CUBIC;
    case ResizeFilter::lanczos: return cv::INTER_LANCZOS4;
    case ResizeFilter::box: return cv::INTER_AREA;
    case ResizeFilter::bilinear: break;
    }
    return cv::INTER_LINEAR;
}

}  // namespace

struct SegmentationModel {
    SegmentationModel(const ModelRecord& recordGiven, const ModelOptions& settingsAsked)
        : record(recordGiven), options(settingsAsked), env(ORT_LOGGING_LEVEL_FATAL, runtimeKeptToItself()),
          session(nullptr), memory(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault))
    {
        // OpenCV's worker threads start lazily and throw from inside
        // themselves when a thread cannot be created, which nothing can
        // catch; its resizes run on this thread instead.
        cv::setNumThreads(0);
        Ort::SessionOptions settings;
        settings.SetCustomCreateThreadFn(startRuntimeThread);
        settings.SetCustomThreadCreationOptions(const_cast<ModelOptions*>(&this->options));
        settings.SetCustomJoinThreadFn(joinRuntimeThread);
        // An explicit thread count also keeps the runtime from pinning
        // threads. Each run's calling thread works beside the pool's.
        const int runsAtOnce = std::max(1, options.runsAtOnce);
        settings.SetIntraOpNumThreads(std::max(1, modelThreadsInAll(options.threads) - runsAtOnce + 1));
        settings.SetInterOpNumThreads(1);
        settings.SetExecutionMode(ORT_SEQUENTIAL);
        settings.SetGraphOptimizationLevel(static_cast<GraphOptimizationLevel>(options.optimisationLevel));
        if (!options.memoryArena)
            settings.DisableCpuMemArena();
        if (!options.spinning)
            settings.AddConfigEntry("session.intra_op.allow_spinning", "0");
        if (!options.memoryPattern)
            settings.DisableMemPattern();
        if (options.memoryArena && options.arenaGrowsAsRequested) {
            const Ort::ArenaCfg arena(0, 1, -1, -1);
            env.CreateAndRegisterAllocator(memory, arena);
            settings.AddConfigEntry("session.use_env_allocators", "1");
        }
        if (!options.profilePrefix.empty())
            settings.EnableProfiling(options.profilePrefix.c_str());
        if (!options.optimisedModelPath.empty())
            settings.SetOptimizedModelFilePath(options.optimisedModelPath.c_str());
        options.creatingSession = true;
        session = Ort::Session(env, record.file.c_str(), settings);
        options.creatingSession = false;

        // One float image in and a float mask as the first output (a model
        // may have side outputs after it): anything else cannot give a
        // mask, and must not pass for a model that found no subject.
        Ort::AllocatorWithDefaultOptions allocator;
        const size_t inputs = session.GetInputCount(), outputs = session.GetOutputCount();
        const bool maskModel = inputs == 1 && outputs >= 1 && isImageInput(session.GetInputTypeInfo(0)) &&
                               isFloatTensor(session.GetOutputTypeInfo(0)) &&
                               isMaskOutput(session.GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape());
        if (!maskModel) {
            std::string text = "vào ";
            for (size_t i = 0; i < inputs; ++i)
                text += (i ? ", " : "") +
                        describeValue(session.GetInputNameAllocated(i, allocator).get(), session.GetInputTypeInfo(i));
            text += "; ra ";
            for (size_t i = 0; i < outputs; ++i)
                text += (i ? ", " : "") +
                        describeValue(session.GetOutputNameAllocated(i, allocator).get(), session.GetOutputTypeInfo(i));
            throw NotAMaskModel(text);
        }
        const std::vector<int64_t> shape = session.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
        if (shape[2] > 0)
            record.inputHeight = shape[2];
        if (shape[3] > 0)
            record.inputWidth = shape[3];
        if (record.inputWidth <= 0 || record.inputHeight <= 0)
            throw NotAMaskModel("kích thước ảnh vào không cố định, và preprocessor_config.json không cho size");
        inputShape = {1, 3, record.inputHeight, record.inputWidth};
        inputName = session.GetInputNameAllocated(0, allocator).get();
        outputName = session.GetOutputNameAllocated(0, allocator).get();
        lanes.resize(static_cast<size_t>(runsAtOnce));
        for (Lane& lane : lanes)
            lane.input.resize(static_cast<size_t>(3 * record.inputWidth * record.inputHeight));
    }

    ModelRecord record;
    ModelOptions options;  // outlives the session, which keeps a pointer to it
    Ort::Env env;
    Ort::Session session;
    Ort::MemoryInfo memory;
    std::vector<int64_t> inputShape;
    std::string inputName;
    std::string outputName;
    struct Lane {
        std::vector<float> input;        // reused for every frame
        std::vector<Ort::Value> output;  // the latest result
        int64_t width = 0;               // its size
        int64_t height = 0;
        Ort::RunOptions run;             // its terminate flag stops a run
    };
    std::vector<Lane> lanes;
};

void SegmentationModelDeleter::operator()(SegmentationModel* model) const noexcept
{
    std::default_delete<SegmentationModel>()(model);
}

std::string modelRuntimeVersion()
{
    return Ort::GetVersionString();
}

SegmentationHandle loadSegmentationModel(const ModelRecord& record, const ModelOptions& options)
{
    return SegmentationHandle(std::make_unique<SegmentationModel>(record, options).release());
}

const ModelRecord& modelRecordOf(const SegmentationModel& model)
{
    return model.record;
}

int modelThreadsInAll(int asked)
{
    // Far more threads than cores only costs memory and time: 100,000
    // asked for took gigabytes and minutes to start.
    const int cores = usableCores();
    return asked > 0 ? std::min(asked, maxThreadsPerCore * cores) : cores;
}

void fillModelInput(SegmentationModel& model, const RgbImage& image, int lane)
{
    modelInputFromImage(model.record, image, model.lanes.at(static_cast<size_t>(lane)).input.data());
}

void modelInputFromImage(const ModelRecord& record, const RgbImage& image, float* input)
{
    const cv::Mat frame(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3,
                        const_cast<uint8_t*>(image.pixels.data()));
    const cv::Size side(static_cast<int>(record.inputWidth), static_cast<int>(record.inputHeight));
    cv::Mat squashed;
    cv::resize(frame, squashed, side, 0, 0, toCvFilter(record.filter));
    // Every value of a channel comes from one of 256 bytes: each is
    // normalised once, in the order the record gives, and looked up.
    std::array<cv::Mat, 3> planes;
    cv::split(squashed, planes.data());
    const int64_t pixels = record.inputWidth * record.inputHeight;
    for (size_t c = 0; c < 3; ++c) {
        cv::Mat table(1, 256, CV_32F);
        for (int v = 0; v < 256; ++v) {
            const float rescaled = static_cast<float>(v * record.rescale);
            table.at<float>(v) = (rescaled - record.mean[c]) / record.std[c];
        }
        cv::Mat destination(side.height, side.width, CV_32F, input + static_cast<int64_t>(c) * pixels);
        cv::LUT(planes[c], table, destination);
    }
}

void runModel(SegmentationModel& model, int laneIndex)
{
    // The first run on a thread registers the runtime's thread-local state,
    // which the C library cannot fail but by aborting the process: memory
    // taken and given back here is there for it, or the lack of it is
    // told the usual way.
    void* firstMemory = std::malloc(4096);
    if (!firstMemory)
        throw std::bad_alloc();
    std::free(firstMemory);
    SegmentationModel::Lane& lane = model.lanes.at(static_cast<size_t>(laneIndex));
    lane.output.clear();
    const Ort::Value input = Ort::Value::CreateTensor<float>(model.memory, lane.input.data(), lane.input.size(),
                                                             model.inputShape.data(), model.inputShape.size());
    const char* inputNames[] = {model.inputName.c_str()};
    const char* outputNames[] = {model.outputName.c_str()};
    lane.run.UnsetTerminate();
    lane.output = model.session.Run(lane.run, inputNames, &input, 1, outputNames, 1);
    if (lane.output.size() != 1 || !lane.output[0].IsTensor() ||
        lane.output[0].GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw std::runtime_error("unexpected model output");
    const std::vector<int64_t> shape = lane.output[0].GetTensorTypeAndShapeInfo().GetShape();
    if (!isMaskOutput(shape) || std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d < 1; }))
        throw std::runtime_error("unexpected model output");
    lane.height = shape[shape.size() - 2];
    lane.width = shape[shape.size() - 1];
    // A damaged model computes NaN or infinity where a mask should be.
    float* out = lane.output[0].GetTensorMutableData<float>();
    const int64_t count = lane.width * lane.height;
    if (!std::all_of(out, out + count, [](float v) { return std::isfinite(v); }))
        throw std::runtime_error("model output is not finite");
    if (model.record.output == MaskOutput::logits)
        for (int64_t i = 0; i < count; ++i)
            out[i] = 1.0f / (1.0f + std::exp(-out[i]));
}

void stopModelRun(SegmentationModel& model, int lane)
{
    model.lanes.at(static_cast<size_t>(lane)).run.SetTerminate();
}

std::span<const float> modelOutput(const SegmentationModel& model, int64_t& width, int64_t& height, int laneIndex)
{
    const SegmentationModel::Lane& lane = model.lanes.at(static_cast<size_t>(laneIndex));
    width = lane.width;
    height = lane.height;
    return {lane.output.at(0).GetTensorData<float>(), static_cast<size_t>(lane.width * lane.height)};
}

bool modelFoundSubject(const SegmentationModel& model, int lane)
{
    int64_t width = 0, height = 0;
    const std::span<const float> output = modelOutput(model, width, height, lane);
    return outputShowsSubject(output, width, height);
}

ForegroundMask modelMaskAt(const SegmentationModel& model, int64_t width, int64_t height, int lane)
{
    ForegroundMask mask;
    mask.width = width;
    mask.height = height;
    mask.bytesPerRow = width * 4;
    mask.pixels.resize(static_cast<size_t>(width * height));
    int64_t outWidth = 0, outHeight = 0;
    const std::span<const float> output = modelOutput(model, outWidth, outHeight, lane);
    // On the workers: a keyframe's mask at 4K holds up fast mode's loop.
    scaleBilinear({output.data(), outWidth, outHeight, outWidth}, mask.pixels.data(), width, height);
    // Interpolation of probabilities can overshoot by rounding only; keep 0..1.
    shareOut(static_cast<int64_t>(mask.pixels.size()), 1 << 14, [&](int64_t begin, int64_t end) {
        for (auto i = static_cast<size_t>(begin); i < static_cast<size_t>(end); ++i)
            mask.pixels[i] = std::max(std::min(mask.pixels[i], 1.0f), 0.0f);
    });
    return mask;
}
