// Whole-frame cost of kavmask with the model, split into the model's own
// run and everything else (decode, resize in, resize out, shaping, PNG
// encode), for one runtime setting. Prints medians in ms and peak RSS.
//
//   model_speed MODEL FRAMES_DIR THREADS [SETTING...]
//   settings: noarena, pattern (memory pattern on), spin, nospin, asrequested, opt=N,
//             profile=PREFIX (the runtime's per-node profile), save=MODEL (the optimised graph)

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
#include "bench_model.h"
#include "platform/model/segmentation_model.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the vector by value, so the sort leaves the caller's samples in frame order. An even count
// gives the upper of the two middle values, not their average: for 1, 2, 3, 4 the index is 4 / 2 =
// 2, which picks 3. It needs at least one value.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double mean(const std::vector<double>& v)
{
    double sum = 0;
    for (const double x : v)
        sum += x;
    return sum / static_cast<double>(v.size());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: model_speed MODEL FRAMES_DIR THREADS [noarena|pattern|spin|nospin|asrequested|opt=N|profile=PREFIX|save=MODEL]...\n");
        return 2;
    }
    ModelOptions options;
    options.threads = std::atoi(argv[3]);
    std::string label;
    // Settings are applied from left to right, so the later of two that conflict wins: "spin
    // nospin" ends with spinning false.
    for (int i = 4; i < argc; ++i) {
        const std::string setting = argv[i];
        // Each setting brings its own leading space, which is why the report's format has none
        // after "threads %d,".
        label += " " + setting;
        if (setting == "noarena")
            options.memoryArena = false;
        else if (setting == "pattern")
            options.memoryPattern = true;
        else if (setting == "nospin")
            options.spinning = false;
        else if (setting == "spin")
            options.spinning = true;
        else if (setting == "asrequested")
            options.arenaGrowsAsRequested = true;
        else if (setting.starts_with("profile="))
            options.profilePrefix = setting.substr(8);
        else if (setting.starts_with("save="))
            options.optimisedModelPath = setting.substr(5);
        else if (setting.starts_with("opt="))
            options.optimisationLevel = std::atoi(setting.c_str() + 4);
    }
    if (label.empty())
        label = " defaults";

    std::vector<std::string> frames;
    for (const auto& entry : std::filesystem::directory_iterator(argv[2]))
        if (entry.path().extension() == ".jpg")
            frames.push_back(entry.path().string());
    // Directory iteration has no specified order, and each frame's shaping takes the previous
    // result, so the frames must be sorted by name to run in sequence.
    std::sort(frames.begin(), frames.end());

    const auto loadStart = Clock::now();
    SegmentationHandle model = loadSegmentationModel(benchModelRecord(argv[1]), options);
    const double loadMs = msSince(loadStart);
    // ru_maxrss is a high-water mark that never falls, so it has to be read here, before the first
    // frame, to tell the cost of loading from the peak of the whole run.
    rusage afterLoad{};
    getrusage(RUSAGE_SELF, &afterLoad);

    std::vector<double> modelMs, otherMs, wholeMs, decodeMs, inMs, outMs, shapeMs, encodeMs;
    // Holds what shapeMask returned for the latest frame with a subject. A frame without one
    // leaves it as it was, and while it is empty shapeMask gets a null pointer instead.
    FrameVector<float> previous;
    int subjects = 0;
    for (const std::string& frame : frames) {
        const auto start = Clock::now();
        const RgbImage image = *decodeImageFile(frame);
        decodeMs.push_back(msSince(start));
        auto step = Clock::now();
        fillModelInput(*model, image);
        inMs.push_back(msSince(step));
        // The model's run has its own start time, because "step" is reused for the stages around
        // it and "start" must keep covering the whole frame.
        const auto runStart = Clock::now();
        runModel(*model);
        const double run = msSince(runStart);
        // Without a subject the last three stages are skipped, so outMs, shapeMs and encodeMs can
        // hold fewer samples than the vectors filled for every frame.
        if (modelFoundSubject(*model)) {
            ++subjects;
            step = Clock::now();
            const ForegroundMask mask = modelMaskAt(*model, image.width, image.height);
            outMs.push_back(msSince(step));
            step = Clock::now();
            FrameVector<uint8_t> bytes(static_cast<size_t>(image.width * image.height));
            // The stride is passed in floats, so the byte count is divided by 4: rows of 7680
            // bytes are 1920 floats apart.
            previous = shapeMask({mask.pixels.data(), mask.width, mask.height, mask.bytesPerRow / 4}, image.width,
                                 image.height, 0.1f, 0.3f, 0.35f, previous.empty() ? nullptr : &previous, bytes);
            shapeMs.push_back(msSince(step));
            step = Clock::now();
            encodeGrayPng(bytes, image.width, image.height);
            encodeMs.push_back(msSince(step));
        }
        // Everything but the model is found by subtraction: a whole of 50 ms with a run of 40 ms
        // counts as 10 ms of other work, including small costs that no stage timer covers.
        const double whole = msSince(start);
        modelMs.push_back(run);
        otherMs.push_back(whole - run);
        wholeMs.push_back(whole);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // The mean counts the first run, which sets up the runtime's buffers,
    // as a whole kavmask run does.
    std::printf("threads %d,%s: model %.1f ms (mean %.1f ms), other %.1f ms (%.1f%% of the model), whole %.1f ms; "
                "load %.0f ms; peak RSS %.0f MB (after load %.0f MB); %zu frames, %d with a subject\n",
                options.threads, label.c_str(), median(modelMs), mean(modelMs), median(otherMs),
                100 * median(otherMs) / median(modelMs), median(wholeMs), loadMs, usage.ru_maxrss / 1024.0, afterLoad.ru_maxrss / 1024.0, frames.size(), subjects);
    // Frames may have been processed without any subject, and median cannot take the empty vectors
    // that leaves.
    if (!outMs.empty())
        std::printf("    other: decode %.1f, resize in %.1f, resize out %.1f, shape %.1f, encode %.1f ms\n",
                    median(decodeMs), median(inMs), median(outMs), median(shapeMs), median(encodeMs));
    return 0;
}
