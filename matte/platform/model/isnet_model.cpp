#include "isnet_model.h"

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

namespace {

constexpr int modelSide = isnetSide;
constexpr int64_t modelPixels = int64_t{modelSide} * modelSide;
const std::vector<int64_t> inputShape{1, 3, modelSide, modelSide};
const std::vector<int64_t> outputShape{1, 1, modelSide, modelSide};

constexpr int maxThreadsPerCore = 4;

// The runtime's threads, started by us so that a failed start can end the
// run instead of leaving the runtime waiting on threads that never run.
struct RuntimeThread {
    pthread_t id;
    OrtThreadWorkerFn work;
    void* param;
    const IsnetOptions* settings;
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
    const auto* settings = static_cast<const IsnetOptions*>(options);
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

bool isFloatTensor(const Ort::TypeInfo& type, const std::vector<int64_t>& shape)
{
    if (type.GetONNXType() != ONNX_TYPE_TENSOR)
        return false;
    const auto tensor = type.GetTensorTypeAndShapeInfo();
    return tensor.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT && tensor.GetShape() == shape;
}

}  // namespace

struct IsnetModel {
    IsnetModel(const std::string& path, const IsnetOptions& settingsAsked)
        : options(settingsAsked), env(ORT_LOGGING_LEVEL_FATAL, runtimeKeptToItself()), session(nullptr),
          memory(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault))
    {
        // OpenCV's worker threads start lazily and throw from inside
        // themselves when a thread cannot be created, which nothing can
        // catch; its resizes run on this thread instead.
        cv::setNumThreads(0);
        Ort::SessionOptions settings;
        settings.SetCustomCreateThreadFn(startRuntimeThread);
        settings.SetCustomThreadCreationOptions(const_cast<IsnetOptions*>(&this->options));
        settings.SetCustomJoinThreadFn(joinRuntimeThread);
        // An explicit thread count also keeps the runtime from pinning
        // threads. Each run's calling thread works beside the pool's.
        const int runsAtOnce = std::max(1, options.runsAtOnce);
        settings.SetIntraOpNumThreads(std::max(1, isnetThreadsInAll(options.threads) - runsAtOnce + 1));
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
        session = Ort::Session(env, path.c_str(), settings);
        options.creatingSession = false;

        // One float image in and a float mask as the first output, at the
        // model's side (the float model has side outputs after it):
        // anything else cannot give a mask, and must not pass for a model
        // that found no subject.
        if (session.GetInputCount() != 1 || session.GetOutputCount() < 1 ||
            !isFloatTensor(session.GetInputTypeInfo(0), inputShape) ||
            !isFloatTensor(session.GetOutputTypeInfo(0), outputShape))
            throw std::runtime_error("not the expected model input or output");
        Ort::AllocatorWithDefaultOptions allocator;
        inputName = session.GetInputNameAllocated(0, allocator).get();
        outputName = session.GetOutputNameAllocated(0, allocator).get();
        lanes.resize(static_cast<size_t>(runsAtOnce));
        for (Lane& lane : lanes)
            lane.input.resize(static_cast<size_t>(3 * modelPixels));
    }

    IsnetOptions options;  // outlives the session, which keeps a pointer to it
    Ort::Env env;
    Ort::Session session;
    Ort::MemoryInfo memory;
    std::string inputName;
    std::string outputName;
    struct Lane {
        std::vector<float> input;        // reused for every frame
        std::vector<Ort::Value> output;  // the latest result
        Ort::RunOptions run;             // its terminate flag stops a run
    };
    std::vector<Lane> lanes;
};

void IsnetModelDeleter::operator()(IsnetModel* model) const noexcept
{
    std::default_delete<IsnetModel>()(model);
}

std::string isnetRuntimeVersion()
{
    return Ort::GetVersionString();
}

IsnetHandle loadIsnet(const std::string& path, const IsnetOptions& options)
{
    return IsnetHandle(std::make_unique<IsnetModel>(path, options).release());
}

int isnetThreadsInAll(int asked)
{
    // Far more threads than cores only costs memory and time: 100,000
    // asked for took gigabytes and minutes to start.
    const int cores = usableCores();
    return asked > 0 ? std::min(asked, maxThreadsPerCore * cores) : cores;
}

void fillIsnetInput(IsnetModel& model, const RgbImage& image, int lane)
{
    isnetInputFromImage(image, model.lanes.at(static_cast<size_t>(lane)).input.data());
}

void isnetInputFromImage(const RgbImage& image, float* input)
{
    const cv::Mat frame(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3,
                        const_cast<uint8_t*>(image.pixels.data()));
    cv::Mat squashed;
    cv::resize(frame, squashed, cv::Size(modelSide, modelSide), 0, 0, cv::INTER_LINEAR);
    std::array<cv::Mat, 3> planes;
    cv::split(squashed, planes.data());
    for (int c = 0; c < 3; ++c) {
        cv::Mat destination(modelSide, modelSide, CV_32F, input + c * modelPixels);
        planes[static_cast<size_t>(c)].convertTo(destination, CV_32F, 1.0 / 256, -0.5);
    }
}

void runIsnet(IsnetModel& model, int laneIndex)
{
    // The first run on a thread registers the runtime's thread-local state,
    // which the C library cannot fail but by aborting the process: memory
    // taken and given back here is there for it, or the lack of it is
    // told the usual way.
    void* firstMemory = std::malloc(4096);
    if (!firstMemory)
        throw std::bad_alloc();
    std::free(firstMemory);
    IsnetModel::Lane& lane = model.lanes.at(static_cast<size_t>(laneIndex));
    lane.output.clear();
    const Ort::Value input = Ort::Value::CreateTensor<float>(model.memory, lane.input.data(), lane.input.size(),
                                                             inputShape.data(), inputShape.size());
    const char* inputNames[] = {model.inputName.c_str()};
    const char* outputNames[] = {model.outputName.c_str()};
    lane.run.UnsetTerminate();
    lane.output = model.session.Run(lane.run, inputNames, &input, 1, outputNames, 1);
    if (lane.output.size() != 1 || !lane.output[0].IsTensor() ||
        lane.output[0].GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ||
        lane.output[0].GetTensorTypeAndShapeInfo().GetShape() != outputShape)
        throw std::runtime_error("unexpected model output");
    // A damaged model computes NaN or infinity where a mask should be.
    const float* out = lane.output[0].GetTensorData<float>();
    if (!std::all_of(out, out + modelPixels, [](float v) { return std::isfinite(v); }))
        throw std::runtime_error("model output is not finite");
}

void stopIsnetRun(IsnetModel& model, int lane)
{
    model.lanes.at(static_cast<size_t>(lane)).run.SetTerminate();
}

bool isnetFoundSubject(const IsnetModel& model, int lane)
{
    return isnetOutputShowsSubject(std::span<const float>(
        model.lanes.at(static_cast<size_t>(lane)).output.at(0).GetTensorData<float>(), static_cast<size_t>(modelPixels)));
}

ForegroundMask isnetMaskAt(const IsnetModel& model, int64_t width, int64_t height, int lane)
{
    ForegroundMask mask;
    mask.width = width;
    mask.height = height;
    mask.bytesPerRow = width * 4;
    mask.pixels.resize(static_cast<size_t>(width * height));
    const cv::Mat small(modelSide, modelSide, CV_32F,
                        const_cast<float*>(model.lanes.at(static_cast<size_t>(lane)).output.at(0).GetTensorData<float>()));
    cv::Mat full(static_cast<int>(height), static_cast<int>(width), CV_32F, mask.pixels.data());
    cv::resize(small, full, full.size(), 0, 0, cv::INTER_LINEAR);
    // Interpolation of probabilities can overshoot by rounding only; keep 0..1.
    cv::min(full, 1.0, full);
    cv::max(full, 0.0, full);
    return mask;
}
