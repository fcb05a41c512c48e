// The production segmenter: a segmentation model through ONNX Runtime,
// chosen with --model (model_source.h) and run in kavmask's int8 form of
// it (int8_store.h), loaded once per run.

#include <unistd.h>

#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>

#include "error_exit.h"
#include "hub_fetch.h"
#include "int8_maker.h"
#include "int8_store.h"
#include "model_source.h"
#include "platform/files.h"
#include "segmentation_model.h"
#include "segmenter.h"

struct Segmenter {
    SegmentationHandle model;
    std::string path;
    int runsAtOnce;
};

void SegmenterDeleter::operator()(Segmenter* segmenter) const noexcept
{
    std::default_delete<Segmenter>()(segmenter);
}

namespace {

// The model a run uses unless --model names another, by its publisher's
// name on the model hub.
constexpr char defaultModel[] = "onnx-community/ISNet-ONNX";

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

// Frames the model runs at once with `threads` in all. On an AVX-512 EPYC
// (family 26) one run of ISNet stops scaling at about four threads: two
// runs at once on 8 threads give 1.4 times the frames, on 4 threads 1.1
// times (bench/concurrent_runs); an older EPYC gains nothing and loses
// nothing. Each run at once holds its own activations, about 220 MB for
// ISNet, so never more than two.
int runsAtOnceFor(int threads)
{
    return threads >= 4 ? 2 : 1;
}

std::string modelOrDefault(const std::string& model)
{
    return model.empty() ? defaultModel : model;
}

// The command that fetches `model`, as a message tells it: a name or path
// a shell would split or expand is quoted.
std::string fetchCommandFor(const std::string& model)
{
    if (model.empty())
        return "kavmask --fetch-model";
    const bool plain = model.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./@:+") ==
                       std::string::npos;
    if (plain)
        return "kavmask --fetch-model " + model;
    std::string quoted = "kavmask --fetch-model '";
    for (const char c : model) {
        if (c == '\'')
            quoted.append("'\\''");
        else
            quoted.push_back(c);
    }
    quoted.push_back('\'');
    return quoted;
}

// What running a model takes, once its files are found: its
// preprocessing, and its int8 form if kavmask has made it.
struct ModelChoice {
    ModelRecord record;  // its file not chosen yet
    std::string digest;
    Int8Recipe recipe;
    std::string int8;
    bool haveInt8 = false;
    std::string failure;
};

ModelChoice chooseModel(const ModelFiles& files)
{
    ModelChoice choice;
    const std::optional<ModelRecord> record = recordOfModel(files.floatFile, files.processorConfig, choice.failure);
    if (!record)
        return choice;
    choice.record = *record;
    choice.digest = floatFileDigest(files.floatFile);
    if (choice.digest.empty()) {
        choice.failure = "không tải được mô hình " + files.floatFile;
        return choice;
    }
    choice.recipe = int8RecipeFor(installedQuantizer(), choice.digest);
    choice.int8 = int8FormPath(choice.digest, choice.recipe);
    choice.haveInt8 = access(choice.int8.c_str(), R_OK) == 0;
    return choice;
}

}  // namespace

SegmenterOpening openSegmenter(const std::string& modelAsked, int threads, bool severalAtOnce)
{
    const std::string model = modelOrDefault(modelAsked);
    const std::string fetchCommand = fetchCommandFor(modelAsked);
    const ModelLookup lookup = locateModel(model, hubSettingsFromEnvironment(), fetchCommand);
    if (!lookup.files)
        return {nullptr, lookup.failure};
    ModelChoice choice = chooseModel(*lookup.files);
    if (!choice.failure.empty())
        return {nullptr, choice.failure};
    // A float file runs as it is only where the user named that file.
    if (!choice.haveInt8 && !lookup.files->fileNamed)
        return {nullptr, "chưa có dạng int8 của mô hình " + lookup.files->label + ": làm nó bằng " + fetchCommand};
    choice.record.file = choice.haveInt8 ? choice.int8 : lookup.files->floatFile;
    const std::string unloadable = "không tải được mô hình " + choice.record.file;
    // The runtime would wait for ever on a FIFO, or read a device to no end.
    if (!openRegularFile(choice.record.file))
        return {nullptr, unloadable};
    // The int8 form ends as its float model does; read from its own graph
    // all the same, as a file named may be any.
    if (choice.haveInt8) {
        std::string failure;
        const std::optional<ModelRecord> int8 = recordOfModel(choice.int8, lookup.files->processorConfig, failure);
        if (!int8)
            return {nullptr, failure};
        choice.record = *int8;
    }
    ModelOptions options;
    options.threads = modelThreadsInAll(threads);
    options.runsAtOnce = severalAtOnce ? runsAtOnceFor(options.threads) : 1;
    // Idle threads do not spin (the default): with the int8 model spinning
    // makes a lone job no faster but two jobs sharing the cores 27% slower
    // in all (bench/threads.sh).
    options.threadStartFailed = exitOutOfMemoryAtOnce;
    try {
        return {SegmenterHandle(std::make_unique<Segmenter>(Segmenter{loadSegmentationModel(choice.record, options),
                                                                       choice.record.file, options.runsAtOnce})
                                    .release()),
                {}};
    } catch (const NotAMaskModel& notMask) {
        return {nullptr, "mô hình " + lookup.files->label + " không cho mặt nạ từ ảnh: " + notMask.what()};
    } catch (const std::exception& error) {
        // Lack of memory is not a broken model.
        if (outOfResources(error))
            throw std::bad_alloc();
        return {nullptr, unloadable};
    }
}

void fetchSegmenterModel(const std::string& modelAsked)
{
    const std::string model = modelOrDefault(modelAsked);
    const HubSettings hub = hubSettingsFromEnvironment();
    const bool progress = isatty(STDERR_FILENO);
    std::error_code ec;
    if (!std::filesystem::exists(model, ec)) {
        const std::optional<HubModelName> name = parseHubModelName(model);
        if (!name)
            exitWithError("không có mô hình " + model);
        const HubFetchOutcome fetched = fetchFromHub({.hub = hub,
                                                      .token = hub.offline ? std::string() : hubToken(hub),
                                                      .repo = name->repo,
                                                      .revision = name->revision,
                                                      .files = {{"preprocessor_config.json"},
                                                                {"onnx/model.onnx"},
                                                                {"onnx/model.onnx_data", false}},
                                                      .progress = progress});
        if (!fetched.failure.empty())
            exitWithError(fetched.failure);
    }
    const std::string fetchCommand = fetchCommandFor(modelAsked);
    const ModelLookup lookup = locateModel(model, hub, fetchCommand);
    if (!lookup.files)
        exitWithError(lookup.failure);
    const ModelChoice choice = chooseModel(*lookup.files);
    if (!choice.failure.empty())
        exitWithError(choice.failure);
    if (!choice.haveInt8) {
        // Its input side, and that it is a mask model at all, come from
        // the float graph.
        ModelRecord record = choice.record;
        record.file = lookup.files->floatFile;
        try {
            const SegmentationHandle floatModel = loadSegmentationModel(record);
            record = modelRecordOf(*floatModel);
        } catch (const NotAMaskModel& notMask) {
            exitWithError("mô hình " + lookup.files->label + " không cho mặt nạ từ ảnh: " + notMask.what());
        } catch (const std::exception& error) {
            if (outOfResources(error))
                throw std::bad_alloc();
            exitWithError("không tải được mô hình " + lookup.files->floatFile);
        }
        const std::string failure = makeInt8Form(
            installedQuantizer(), {lookup.files->label, lookup.files->floatFile, record, choice.digest, choice.recipe, progress});
        if (!failure.empty())
            exitWithError(failure);
    }
    std::printf("%s int8 %s\n", lookup.files->label.c_str(), choice.int8.c_str());
}

SegmenterDescription describeSegmenter()
{
    return {"kavmask", "the segmentation model finds a subject"};
}

std::string segmenterVersion(const std::string& modelAsked)
{
    const std::string runtime = "ONNX Runtime " + modelRuntimeVersion();
    const ModelLookup lookup = locateModel(modelOrDefault(modelAsked), hubSettingsFromEnvironment(), "");
    if (!lookup.files)
        return runtime + ", model " + modelOrDefault(modelAsked) + " (not fetched)";
    const ModelChoice choice = chooseModel(*lookup.files);
    return runtime + ", model " + lookup.files->label +
           (choice.haveInt8 ? ", int8" : lookup.files->fileNamed ? ", float" : " (no int8 form)");
}

int segmenterRunsAtOnce(const Segmenter& segmenter)
{
    return segmenter.runsAtOnce;
}

std::optional<ForegroundMask> foregroundMask(Segmenter& segmenter, const RgbImage& image, const std::string&, int slot,
                                             MaskSize size)
{
    // A model that cannot run, or computes no numbers, is a broken
    // installation, never a frame without a subject: the run ends as if
    // the model had not loaded. A lack of memory or threads ends it too.
    try {
        fillModelInput(*segmenter.model, image, slot);
        runModel(*segmenter.model, slot);
        if (!modelFoundSubject(*segmenter.model, slot))
            return std::nullopt;
        const bool asked = size.width > 0 && size.height > 0;
        return modelMaskAt(*segmenter.model, asked ? size.width : image.width, asked ? size.height : image.height,
                           slot);
    } catch (const std::exception& error) {
        if (outOfResources(error))
            throw std::bad_alloc();
        throw SegmentationFailed("không tải được mô hình " + segmenter.path);
    }
}

void stopForegroundMask(Segmenter& segmenter, int slot)
{
    stopModelRun(*segmenter.model, slot);
}
