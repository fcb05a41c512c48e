// Foreground segmentation with the ISNet salient-subject model on the CPU
// through ONNX Runtime. The model is loaded once per run from a path fixed
// relative to the executable; each frame is squashed to the model's square
// input, and the soft mask is brought back to the frame's size.

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "files.h"
#include "segmenter.h"

namespace {

constexpr int modelSide = 1024;
constexpr int64_t modelPixels = int64_t{modelSide} * modelSide;
// A frame has a subject when at least 1% of the model's pixels reach 0.5;
// a peak alone does not tell (plain walls and star fields peak near 0.7).
constexpr float subjectLevel = 0.5f;
constexpr int64_t minSubjectPixels = modelPixels / 100;

std::string modelPath()
{
    return std::filesystem::path(executableDirectory() + "/../share/kavmask/isnet.onnx").lexically_normal().string();
}

}  // namespace

struct Segmenter {
    explicit Segmenter(const std::string& path) : env(ORT_LOGGING_LEVEL_FATAL, "kavmask"), session(nullptr)
    {
        Ort::SessionOptions options;
        // Every core, and an explicit count so the runtime pins no thread.
        options.SetIntraOpNumThreads(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
        options.SetInterOpNumThreads(1);
        options.SetExecutionMode(ORT_SEQUENTIAL);
        options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        session = Ort::Session(env, path.c_str(), options);

        Ort::AllocatorWithDefaultOptions allocator;
        inputName = session.GetInputNameAllocated(0, allocator).get();
        outputName = session.GetOutputNameAllocated(0, allocator).get();
        const auto shape = session.GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
        if (shape != std::vector<int64_t>{1, 3, modelSide, modelSide})
            throw std::runtime_error("unexpected model input");
        input.resize(static_cast<size_t>(3 * modelPixels));
    }

    Ort::Env env;
    Ort::Session session;
    std::string inputName;
    std::string outputName;
    std::vector<float> input;  // 1 x 3 x side x side, reused for every frame
};

void SegmenterDeleter::operator()(Segmenter* segmenter) const noexcept
{
    std::default_delete<Segmenter>()(segmenter);
}

SegmenterOpening openSegmenter()
{
    const std::string path = modelPath();
    try {
        return {SegmenterHandle(std::make_unique<Segmenter>(path).release()), {}};
    } catch (const std::exception&) {
        return {nullptr, path};
    }
}

namespace {

// RGB bytes to the model's planar input, (x - 128) / 256 per channel.
void fillInput(const RgbImage& image, std::vector<float>& input)
{
    const cv::Mat frame(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3,
                        const_cast<uint8_t*>(image.pixels.data()));
    cv::Mat squashed;
    cv::resize(frame, squashed, cv::Size(modelSide, modelSide), 0, 0, cv::INTER_LINEAR);
    std::array<cv::Mat, 3> planes;
    cv::split(squashed, planes.data());
    for (int c = 0; c < 3; ++c) {
        cv::Mat destination(modelSide, modelSide, CV_32F, input.data() + c * modelPixels);
        planes[static_cast<size_t>(c)].convertTo(destination, CV_32F, 1.0 / 256, -0.5);
    }
}

}  // namespace

std::optional<ForegroundMask> foregroundMask(Segmenter& segmenter, const RgbImage& image, const std::string&)
{
    try {
        fillInput(image, segmenter.input);
        const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        const std::array<int64_t, 4> shape{1, 3, modelSide, modelSide};
        const Ort::Value input = Ort::Value::CreateTensor<float>(memory, segmenter.input.data(), segmenter.input.size(),
                                                                 shape.data(), shape.size());
        const char* inputNames[] = {segmenter.inputName.c_str()};
        const char* outputNames[] = {segmenter.outputName.c_str()};
        std::vector<Ort::Value> outputs =
            segmenter.session.Run(Ort::RunOptions{nullptr}, inputNames, &input, 1, outputNames, 1);

        const auto outShape = outputs.at(0).GetTensorTypeAndShapeInfo().GetShape();
        if (outShape != std::vector<int64_t>{1, 1, modelSide, modelSide})
            return std::nullopt;
        const float* out = outputs[0].GetTensorData<float>();
        if (std::count_if(out, out + modelPixels, [](float v) { return v >= subjectLevel; }) < minSubjectPixels)
            return std::nullopt;

        ForegroundMask mask;
        mask.width = image.width;
        mask.height = image.height;
        mask.bytesPerRow = image.width * 4;
        mask.pixels.resize(static_cast<size_t>(image.width * image.height));
        const cv::Mat small(modelSide, modelSide, CV_32F, const_cast<float*>(out));
        cv::Mat full(static_cast<int>(image.height), static_cast<int>(image.width), CV_32F, mask.pixels.data());
        cv::resize(small, full, full.size(), 0, 0, cv::INTER_LINEAR);
        // The model's output is a probability; keep interpolation inside 0..1.
        cv::min(full, 1.0, full);
        cv::max(full, 0.0, full);
        return mask;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
