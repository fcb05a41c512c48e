// The production segmenter: ISNet, loaded once per run from a path fixed
// relative to the executable (bin/../share/kavmask/isnet_int8.onnx).

#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>

#include "error_exit.h"
#include "platform/files.h"
#include "isnet_model.h"
#include "segmenter.h"

struct Segmenter {
    IsnetHandle model;
    std::string path;
    int runsAtOnce;
};

void SegmenterDeleter::operator()(Segmenter* segmenter) const noexcept
{
    std::default_delete<Segmenter>()(segmenter);
}

namespace {

// ONNX Runtime and OpenCV wrap a failed allocation or thread start in their
// own exceptions; only the text tells it from a failure of the model itself.
bool outOfResources(const std::exception& error)
{
    if (dynamic_cast<const std::bad_alloc*>(&error) || dynamic_cast<const std::system_error*>(&error))
        return true;
    const std::string_view text = error.what();
    for (const std::string_view sign : {"bad_alloc", "bad allocation", "Failed to allocate", "Insufficient memory",
                                        "Cannot allocate memory", "pthread_create", "Resource temporarily unavailable",
                                        "Too many open files"})
        if (text.find(sign) != std::string_view::npos)
            return true;
    return false;
}

constexpr char modelFileName[] = "isnet_int8.onnx";

// Frames the model runs at once with `threads` in all. On an AVX-512 EPYC
// (family 26) one run stops scaling at about four threads: two runs at
// once on 8 threads give 1.4 times the frames, on 4 threads 1.1 times
// (bench/concurrent_runs); an older EPYC gains nothing and loses nothing.
// Each run at once holds its own activations, about 220 MB at the model's
// 1024 x 1024, so never more than two.
int runsAtOnceFor(int threads)
{
    return threads >= 4 ? 2 : 1;
}

}  // namespace

SegmenterOpening openSegmenter(int threads, bool severalAtOnce)
{
    const std::string path = std::filesystem::path(executableDirectory() + "/../share/kavmask/" + modelFileName)
                                 .lexically_normal()
                                 .string();
    IsnetOptions options;
    options.threads = isnetThreadsInAll(threads);
    options.runsAtOnce = severalAtOnce ? runsAtOnceFor(options.threads) : 1;
    // Idle threads do not spin (the default): with the int8 model spinning
    // makes a lone job no faster but two jobs sharing the cores 27% slower
    // in all (bench/threads.sh).
    options.threadStartFailed = exitOutOfMemoryAtOnce;
    // The runtime would wait for ever on a FIFO, or read a device to no end.
    if (!openRegularFile(path))
        return {nullptr, path};
    try {
        return {SegmenterHandle(
                    std::make_unique<Segmenter>(Segmenter{loadIsnet(path, options), path, options.runsAtOnce}).release()),
                {}};
    } catch (const std::exception& error) {
        // Lack of memory is not a missing model.
        if (outOfResources(error))
            throw std::bad_alloc();
        return {nullptr, path};
    }
}

SegmenterDescription describeSegmenter()
{
    return {"kavmask", "the segmentation model finds a subject"};
}

std::string segmenterVersion()
{
    return "ONNX Runtime " + isnetRuntimeVersion() + ", model " + modelFileName;
}

int segmenterRunsAtOnce(const Segmenter& segmenter)
{
    return segmenter.runsAtOnce;
}

std::optional<ForegroundMask> foregroundMask(Segmenter& segmenter, const RgbImage& image, const std::string&, int slot)
{
    // A model that cannot run, or computes no numbers, is a broken
    // installation, never a frame without a subject: the run ends as if
    // the model had not loaded. A lack of memory or threads ends it too.
    try {
        fillIsnetInput(*segmenter.model, image, slot);
        runIsnet(*segmenter.model, slot);
        if (!isnetFoundSubject(*segmenter.model, slot))
            return std::nullopt;
        return isnetMaskAt(*segmenter.model, image.width, image.height, slot);
    } catch (const std::exception& error) {
        if (outOfResources(error))
            throw std::bad_alloc();
        throw SegmentationFailed("không tải được mô hình " + segmenter.path);
    }
}

void stopForegroundMask(Segmenter& segmenter, int slot)
{
    stopIsnetRun(*segmenter.model, slot);
}
