// Several frames through the model at once, in one process: which layout of
// sessions, thread pools and calling threads gives the most frames per
// second, and what it costs in memory. Frames are decoded and squashed
// once before the clock starts; each calling thread takes the next frame
// and runs the model on it until all are done.
//
//   concurrent_runs MODEL FRAMES_DIR LAYOUT [REPEAT [SETTING...]]
//   LAYOUT: SxTxC  S sessions, each with a pool of T threads and C calling
//                  threads (concurrent Run calls on one session share its
//                  pool and its weights);
//           gT.C   one session on the environment's global pool of T
//                  threads, C calling threads
//   SETTING: noarena (no memory arena), asrequested (the arena grows by what
//            is asked, not by powers of two), envarena (one arena in the
//            environment, shared by the sessions)
//   Prints ms per frame (wall time over all frames), the mean Run, peak RSS.

#include <onnxruntime_cxx_api.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/image_io.h"
#include "bench_model.h"
#include "platform/model/segmentation_model.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Memory {
    bool arena = true;
    bool asRequested = false;
    bool envArena = false;
};

Ort::SessionOptions settingsFor(int threads, bool global, const Memory& memory)
{
    Ort::SessionOptions settings;
    if (!memory.arena)
        settings.DisableCpuMemArena();
    if (memory.envArena)
        settings.AddConfigEntry("session.use_env_allocators", "1");
    if (global)
        settings.DisablePerSessionThreads();
    else
        settings.SetIntraOpNumThreads(threads);
    settings.SetInterOpNumThreads(1);
    settings.SetExecutionMode(ORT_SEQUENTIAL);
    settings.AddConfigEntry("session.intra_op.allow_spinning", "0");
    settings.DisableMemPattern();
    return settings;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: concurrent_runs MODEL FRAMES_DIR SxTxC|gT.C [REPEAT]\n");
        return 2;
    }
    const std::string layout = argv[3];
    const int repeat = argc > 4 ? std::atoi(argv[4]) : 1;
    Memory memorySettings;
    std::string label = argv[3];
    for (int i = 5; i < argc; ++i) {
        const std::string setting = argv[i];
        label += " " + setting;
        memorySettings.arena = memorySettings.arena && setting != "noarena";
        memorySettings.asRequested = memorySettings.asRequested || setting == "asrequested";
        memorySettings.envArena = memorySettings.envArena || setting == "envarena" || setting == "asrequested";
    }
    int sessions = 1, threads = 1, callers = 1;
    const bool global = layout[0] == 'g';
    if (global ? std::sscanf(layout.c_str(), "g%d.%d", &threads, &callers) != 2
               : std::sscanf(layout.c_str(), "%dx%dx%d", &sessions, &threads, &callers) != 3) {
        std::fprintf(stderr, "concurrent_runs: bad layout %s\n", layout.c_str());
        return 2;
    }

    const ModelRecord record = modelRecordOf(*loadSegmentationModel(benchModelRecord(argv[1])));
    const std::vector<int64_t> inputShape{1, 3, record.inputHeight, record.inputWidth};
    const size_t inputSize = static_cast<size_t>(3 * record.inputWidth * record.inputHeight);
    std::vector<std::vector<float>> inputs;
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(argv[2]))
        paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        const std::optional<RgbImage> image = decodeImageFile(path.string());
        if (!image)
            continue;
        inputs.emplace_back(inputSize);
        modelInputFromImage(record, *image, inputs.back().data());
    }
    const int frames = static_cast<int>(inputs.size()) * repeat;

    std::unique_ptr<Ort::Env> env;
    if (global) {
        Ort::ThreadingOptions pools;
        pools.SetGlobalIntraOpNumThreads(threads);
        pools.SetGlobalInterOpNumThreads(1);
        pools.SetGlobalSpinControl(0);
        env = std::make_unique<Ort::Env>(pools, ORT_LOGGING_LEVEL_FATAL, "bench");
    } else {
        env = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_FATAL, "bench");
    }
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    if (memorySettings.envArena) {
        // Arena settings: max memory (0: default), extend strategy (1: as
        // requested, 0: powers of two), then the defaults.
        const Ort::ArenaCfg arena(0, memorySettings.asRequested ? 1 : 0, -1, -1);
        env->CreateAndRegisterAllocator(memory, arena);
    }
    std::vector<Ort::Session> loaded;
    for (int s = 0; s < sessions; ++s)
        loaded.emplace_back(*env, argv[1], settingsFor(threads, global, memorySettings));
    Ort::AllocatorWithDefaultOptions allocator;
    const std::string inputName = loaded[0].GetInputNameAllocated(0, allocator).get();
    const std::string outputName = loaded[0].GetOutputNameAllocated(0, allocator).get();

    std::atomic<int> next{0};
    std::atomic<int64_t> runMicros{0};
    const auto work = [&](Ort::Session& session) {
        std::vector<float> input(inputSize);
        for (int i; (i = next.fetch_add(1)) < frames;) {
            input = inputs[static_cast<size_t>(i) % inputs.size()];
            const Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(),
                                                                      inputShape.data(), inputShape.size());
            const char* in[] = {inputName.c_str()};
            const char* out[] = {outputName.c_str()};
            const auto start = Clock::now();
            const std::vector<Ort::Value> result = session.Run(Ort::RunOptions{nullptr}, in, &tensor, 1, out, 1);
            runMicros += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        }
    };
    // One warm-up run per calling thread, so every arena has grown.
    {
        std::vector<std::thread> warm;
        next = frames - sessions * callers;
        for (int s = 0; s < sessions; ++s)
            for (int c = 0; c < callers; ++c)
                warm.emplace_back([&, s] { work(loaded[static_cast<size_t>(s)]); });
        for (std::thread& t : warm)
            t.join();
    }
    next = 0;
    runMicros = 0;
    const auto start = Clock::now();
    std::vector<std::thread> running;
    for (int s = 0; s < sessions; ++s)
        for (int c = 0; c < callers; ++c)
            running.emplace_back([&, s] { work(loaded[static_cast<size_t>(s)]); });
    for (std::thread& t : running)
        t.join();
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%-22s %d frames: %6.1f ms/frame, Run %6.1f ms, peak RSS %ld MB\n", label.c_str(), frames,
                wall / frames, static_cast<double>(runMicros) / 1000.0 / frames, usage.ru_maxrss / 1024);
}
