// Where the int8 model departs from the float one: for each image and each
// tensor named in NAMES (and the output), the relative RMS error of the
// int8 model's value against the float model's. FLOAT_CAL and INT8_CAL are
// the two models with those tensors as extra outputs (bench/layer_error.sh
// makes them).
//
//   layer_error FLOAT_CAL INT8_CAL NAMES IMAGE...
//       prints "image index tensor channelsxheight error"
#include <onnxruntime_cxx_api.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include "platform/image_io.h"
#include "platform/model/isnet_model.h"

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: layer_error FLOAT_CAL INT8_CAL NAMES IMAGE...\n");
        return 2;
    }
    Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "layer_error");
    Ort::SessionOptions so;
    so.SetIntraOpNumThreads(4);
    Ort::Session fs(env, argv[1], so), qs(env, argv[2], so);
    std::vector<std::string> names;
    std::ifstream in(argv[3]);
    for (std::string n; std::getline(in, n);)
        if (!n.empty())
            names.push_back(n);
    names.push_back("output");
    std::vector<const char*> outs;
    for (auto& n : names) outs.push_back(n.c_str());
    std::vector<float> input(3 * 1024 * 1024);
    const int64_t shape[] = {1, 3, 1024, 1024};
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::AllocatorWithDefaultOptions alloc;
    std::string inName = fs.GetInputNameAllocated(0, alloc).get();
    const char* inNames[] = {inName.c_str()};
    for (int a = 4; a < argc; ++a) {
        const std::optional<RgbImage> image = decodeImageFile(argv[a]);
        if (!image) {
            std::fprintf(stderr, "layer_error: cannot read %s\n", argv[a]);
            return 1;
        }
        isnetInputFromImage(*image, input.data());
        Ort::Value x = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), shape, 4);
        auto fv = fs.Run(Ort::RunOptions{nullptr}, inNames, &x, 1, outs.data(), outs.size());
        auto qv = qs.Run(Ort::RunOptions{nullptr}, inNames, &x, 1, outs.data(), outs.size());
        for (size_t t = 0; t < names.size(); ++t) {
            const size_t n = fv[t].GetTensorTypeAndShapeInfo().GetElementCount();
            const float* f = fv[t].GetTensorData<float>();
            const float* q = qv[t].GetTensorData<float>();
            double e = 0, s = 0;
            for (size_t i = 0; i < n; ++i) {
                e += (f[i] - q[i]) * double(f[i] - q[i]);
                s += f[i] * double(f[i]);
            }
            auto dims = fv[t].GetTensorTypeAndShapeInfo().GetShape();
            std::printf("%s\t%zu\t%s\t%lldx%lld\t%.5f\n", argv[a], t, names[t].c_str(), static_cast<long long>(dims[1]),
                        static_cast<long long>(dims[2]), std::sqrt(e / std::max(s, 1e-30)));
        }
        std::fflush(stdout);
    }
}
