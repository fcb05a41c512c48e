// Prepares ISNet for static int8 quantisation (scripts/quantize_model.py):
//
//   isnet_calibrate optimize IN OUT
//       IN after ONNX Runtime's basic graph optimisation (constant folding,
//       fusions that keep the arithmetic), saved as OUT.
//   isnet_calibrate ranges MODEL IMAGE...
//       MODEL is the calibration model: every tensor to quantise is an
//       output. Each image goes in as kavmask feeds a frame; for each output
//       and the input, prints "NAME LOW HIGH": the 0.01th and 99.99th
//       percentiles of all its values over all images (two passes: the
//       extremes, then a histogram between them).

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/image_io.h"
#include "platform/model/isnet_model.h"

namespace {

constexpr int bins = 1 << 16;
constexpr double lowShare = 0.0001;
constexpr double highShare = 0.9999;

struct Tally {
    float lo = INFINITY;
    float hi = -INFINITY;
    std::vector<int64_t> histogram;
    int64_t count = 0;

    void extremes(const float* v, int64_t n)
    {
        const auto [mn, mx] = std::minmax_element(v, v + n);
        lo = std::min(lo, *mn);
        hi = std::max(hi, *mx);
    }
    void add(const float* v, int64_t n)
    {
        if (histogram.empty())
            histogram.assign(bins, 0);
        const double width = hi > lo ? (static_cast<double>(hi) - lo) / bins : 1.0;
        for (int64_t i = 0; i < n; ++i)
            ++histogram[static_cast<size_t>(std::clamp<int64_t>(static_cast<int64_t>((v[i] - lo) / width), 0, bins - 1))];
        count += n;
    }
    // The value below which `share` of all values lie (bin edge).
    double percentile(double share) const
    {
        const double width = hi > lo ? (static_cast<double>(hi) - lo) / bins : 1.0;
        const auto target = static_cast<int64_t>(std::ceil(share * static_cast<double>(count)));
        int64_t seen = 0;
        for (int b = 0; b < bins; ++b) {
            seen += histogram[static_cast<size_t>(b)];
            if (seen >= target)
                return lo + width * (b + (share < 0.5 ? 0 : 1));
        }
        return hi;
    }
};

int optimize(const char* in, const char* out)
{
    Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "isnet_calibrate");
    Ort::SessionOptions settings;
    settings.SetGraphOptimizationLevel(ORT_ENABLE_BASIC);
    settings.SetOptimizedModelFilePath(out);
    Ort::Session session(env, in, settings);
    return 0;
}

int ranges(const char* modelPath, const std::vector<std::string>& images)
{
    Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "isnet_calibrate");
    Ort::SessionOptions settings;
    settings.SetGraphOptimizationLevel(ORT_DISABLE_ALL);  // the tensors as they are in the model
    Ort::Session session(env, modelPath, settings);
    Ort::AllocatorWithDefaultOptions allocator;
    const std::string inputName = session.GetInputNameAllocated(0, allocator).get();
    std::vector<std::string> names;
    for (size_t i = 0; i < session.GetOutputCount(); ++i) {
        const std::string name = session.GetOutputNameAllocated(i, allocator).get();
        if (name != "output")
            names.push_back(name);
    }
    std::vector<const char*> outputNames;
    for (const std::string& name : names)
        outputNames.push_back(name.c_str());
    const char* inputNames[] = {inputName.c_str()};
    const int64_t shape[] = {1, 3, isnetSide, isnetSide};
    const int64_t inputCount = 3 * int64_t{isnetSide} * isnetSide;
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

    std::map<std::string, Tally> tallies;
    std::vector<float> input(static_cast<size_t>(inputCount));
    for (int pass = 0; pass < 2; ++pass) {
        for (const std::string& path : images) {
            const auto image = decodeImageFile(path);
            if (!image) {
                std::fprintf(stderr, "isnet_calibrate: cannot read %s\n", path.c_str());
                return 1;
            }
            isnetInputFromImage(*image, input.data());
            const Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape, 4);
            const std::vector<Ort::Value> outputs =
                session.Run(Ort::RunOptions{nullptr}, inputNames, &tensor, 1, outputNames.data(), outputNames.size());
            const auto visit = [&](const std::string& name, const float* values, int64_t count) {
                Tally& tally = tallies[name];
                pass == 0 ? tally.extremes(values, count) : tally.add(values, count);
            };
            visit(inputName, input.data(), inputCount);
            for (size_t i = 0; i < names.size(); ++i)
                visit(names[i], outputs[i].GetTensorData<float>(),
                      static_cast<int64_t>(outputs[i].GetTensorTypeAndShapeInfo().GetElementCount()));
            std::fprintf(stderr, "pass %d: %s\n", pass + 1, path.c_str());
        }
    }
    std::printf("# tensor  low (0.01th percentile)  high (99.99th percentile), over %zu images\n", images.size());
    std::vector<std::string> all{inputName};
    all.insert(all.end(), names.begin(), names.end());
    for (const std::string& name : all) {
        const Tally& tally = tallies[name];
        std::printf("%s %.6g %.6g\n", name.c_str(), tally.percentile(lowShare), tally.percentile(highShare));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "optimize" && argc == 4)
        return optimize(argv[2], argv[3]);
    if (command == "ranges" && argc >= 4)
        return ranges(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    std::fprintf(stderr, "usage: isnet_calibrate optimize IN OUT | ranges MODEL IMAGE...\n");
    return 2;
}
