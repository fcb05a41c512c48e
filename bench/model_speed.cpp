// Whole-frame cost of kavmask with the model, split into the model's own
// run and everything else (decode, resize in, resize out, shaping, PNG
// encode), for one runtime setting. Prints medians in ms and peak RSS.
//
//   model_speed MODEL FRAMES_DIR THREADS [arena|noarena] [OPT_LEVEL]

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mask_shaping.h"
#include "platform/image_io.h"
#include "platform/isnet_model.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: model_speed MODEL FRAMES_DIR THREADS [arena|noarena] [OPT_LEVEL]\n");
        return 2;
    }
    IsnetOptions options;
    options.threads = std::atoi(argv[3]);
    options.memoryArena = argc <= 4 || std::string(argv[4]) != "noarena";
    options.optimisationLevel = argc > 5 ? std::atoi(argv[5]) : 99;

    std::vector<std::string> frames;
    for (const auto& entry : std::filesystem::directory_iterator(argv[2]))
        if (entry.path().extension() == ".jpg")
            frames.push_back(entry.path().string());
    std::sort(frames.begin(), frames.end());

    const auto loadStart = Clock::now();
    IsnetHandle model = loadIsnet(argv[1], options);
    const double loadMs = msSince(loadStart);

    std::vector<double> modelMs, otherMs, wholeMs;
    std::vector<float> previous;
    int subjects = 0;
    for (const std::string& frame : frames) {
        const auto start = Clock::now();
        const RgbImage image = *decodeImageFile(frame);
        fillIsnetInput(*model, image);
        const auto runStart = Clock::now();
        runIsnet(*model);
        const double run = msSince(runStart);
        if (isnetFoundSubject(*model)) {
            ++subjects;
            const ForegroundMask mask = isnetMaskAt(*model, image.width, image.height);
            std::vector<uint8_t> bytes(static_cast<size_t>(image.width * image.height));
            previous = shapeMask({mask.pixels.data(), mask.width, mask.height, mask.bytesPerRow / 4}, image.width,
                                 image.height, 0.1f, 0.3f, 0.35f, previous.empty() ? nullptr : &previous, bytes);
            encodeGrayPng(bytes, image.width, image.height);
        }
        const double whole = msSince(start);
        modelMs.push_back(run);
        otherMs.push_back(whole - run);
        wholeMs.push_back(whole);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("threads %2d  arena %-3s  opt %2d | model %7.1f ms  other %6.1f ms (%4.1f%%)  whole %7.1f ms | "
                "load %6.0f ms  peak RSS %5.0f MB  frames %zu  with subject %d\n",
                options.threads, options.memoryArena ? "on" : "off", options.optimisationLevel, median(modelMs),
                median(otherMs), 100 * median(otherMs) / median(modelMs), median(wholeMs), loadMs,
                usage.ru_maxrss / 1024.0, frames.size(), subjects);
    return 0;
}
