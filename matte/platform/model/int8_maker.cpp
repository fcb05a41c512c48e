/*
 * Makes the int8 form of a float model by running a Python quantizer as a child process.
 * makeInt8Form gathers its work in a temporary folder, writes calibration inputs there when the
 * recipe brings no calibration, runs the script, loads the result to try it, and only then renames
 * it to its final path. Problems come back as a message, and an empty string means success.
 */
#include "int8_maker.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "hub_settings.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/image_io.h"
#include "platform/sha256.h"
#include "segmentation_model.h"

namespace {

namespace fs = std::filesystem;

// Debian's own: the first python3 on PATH may be another.
constexpr char python[] = "/usr/bin/python3";

// A folder of its own under kavmask's cache, removed with what it holds.
struct WorkFolder {
    // Empty when there is nothing to remove. Otherwise the folder goes on each way out of the
    // function that holds it, by an early return or a throw too.
    std::string path;
    ~WorkFolder()
    {
        std::error_code ec;
        if (!path.empty())
            fs::remove_all(path, ec);
    }
};

std::vector<std::string> calibrationImages(const std::string& list)
{
    std::vector<std::string> images;
    std::ifstream in(list);
    // One image path a line; empty lines and those starting with "#" are skipped. A list that
    // cannot be opened gives no images, which the caller reports.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.front() != '#')
            images.push_back(line);
    return images;
}

// Each image brought to the model's input as kavmask brings a frame, one
// raw file of floats each.
std::string writeCalibrationInputs(const Quantizer& quantizer, const Int8Job& job, const std::string& folder)
{
    const std::vector<std::string> images = calibrationImages(quantizer.images);
    if (images.empty())
        return "không đọc được danh sách ảnh hiệu chuẩn " + quantizer.images;
    {
        std::ofstream shape(joinPath(folder, "shape.txt"));
        // Height comes first, then width.
        shape << job.record.inputHeight << ' ' << job.record.inputWidth << '\n';
        if (!shape.flush())
            return "không ghi được vào " + folder;
    }
    // One buffer serves all images, each overwriting the last. Three channels of 320 by 320 make
    // 307200 floats.
    std::vector<float> input(static_cast<size_t>(3 * job.record.inputWidth * job.record.inputHeight));
    for (size_t i = 0; i < images.size(); ++i) {
        const std::optional<RgbImage> image = decodeImageFile(images[i]);
        if (!image)
            return "thiếu ảnh hiệu chuẩn " + images[i] +
                   ": cài opencv-doc python3-skimage python-matplotlib-data (apt-get install)";
        modelInputFromImage(job.record, *image, input.data());
        char name[32];
        // Padded to three digits so that the names sort in the list's order: 000.raw, 001.raw and
        // so on.
        std::snprintf(name, sizeof name, "%03zu.raw", i);
        const std::string path = joinPath(folder, name);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size() * sizeof(float)));
        // Flushed here so that a full disk is noticed; the stream's destructor would pass over the
        // error.
        if (!out.flush())
            return "không ghi được " + path;
    }
    return {};
}

std::string environmentFolder(const Quantizer& quantizer)
{
    // The folder is named after the digest of the requirements file, so changed requirements get
    // an environment of their own instead of reusing the old one.
    const std::optional<std::vector<uint8_t>> requirements = readFileBytes(quantizer.requirements);
    return joinPath(kavmaskCacheDirectory(),
                    "python-" + sha256Hex(requirements ? *requirements : std::vector<uint8_t>{}).substr(0, 12));
}

}  // namespace

std::string makeInt8Form(const Quantizer& quantizer, const Int8Job& job)
{
    struct stat info{};
    if (stat(quantizer.script.c_str(), &info) != 0 || stat(python, &info) != 0)
        return "thiếu " + std::string(stat(python, &info) != 0 ? python : quantizer.script) +
               " để làm dạng int8 (apt-get install python3-venv)";
    const std::string out = int8FormPath(job.digest, job.recipe);
    // The work folder is made inside the folder of the final file, so that the last rename stays
    // on one filesystem and takes effect in one step.
    const std::string store = fs::path(out).parent_path().string();
    createDirectories(store);
    WorkFolder work{joinPath(store, ".work-XXXXXX")};
    // mkdtemp() writes the real name over the X's in place. On failure the path is cleared, so
    // that the destructor has nothing to remove.
    if (!mkdtemp(work.path.data())) {
        work.path.clear();
        return "không ghi được vào " + store;
    }
    std::vector<std::string> argv{python,
                                  quantizer.script,
                                  "quantize",
                                  "--env",
                                  environmentFolder(quantizer),
                                  "--requirements",
                                  quantizer.requirements,
                                  "--model",
                                  job.floatFile,
                                  "--out",
                                  joinPath(work.path, "int8.onnx")};
    // A calibration the recipe already has is passed on as it is, which spares decoding the images
    // and running them through the model.
    if (!job.recipe.calibration.empty()) {
        argv.insert(argv.end(), {"--calibration", job.recipe.calibration});
    } else {
        const std::string inputs = joinPath(work.path, "inputs");
        createDirectories(inputs);
        if (job.progress)
            std::fprintf(stderr, "kavmask: chưa có hiệu chuẩn cho %s: hiệu chuẩn trên ảnh (vài phút)\n",
                         job.label.c_str());
        if (std::string failure = writeCalibrationInputs(quantizer, job, inputs); !failure.empty())
            return failure;
        argv.insert(argv.end(), {"--inputs", inputs});
    }
    if (job.progress)
        argv.push_back("--progress");
    // The runtime, in the quantizer too, reports on its use unless told
    // not to (segmentation_model.cpp).
    const ChildOutcome done = runChild(argv, {"ORT_DISABLE_TELEMETRY=1", "PYTHONDONTWRITEBYTECODE=1"},
                                       [&](const std::string& line) {
                                           if (job.progress)
                                               std::fprintf(stderr, "%s\n", line.c_str());
                                       });
    if (done.status != 0)
        return "không làm được dạng int8 của " + job.label + ": " +
               (done.lastLine.empty() ? "quantize_model.py dừng" : done.lastLine);
    // Checked before it takes its name: a form that cannot give a mask
    // would pass for the model.
    ModelRecord record = job.record;
    record.file = joinPath(work.path, "int8.onnx");
    try {
        // The loaded model is thrown away: only whether loading throws matters. The record is a
        // copy of the job's that points at the new file.
        loadSegmentationModel(record);
    } catch (const std::bad_alloc&) {
        // Passed on apart from the others: being out of memory says nothing about whether the form
        // is usable.
        throw;
    } catch (const std::exception& error) {
        return "dạng int8 của " + job.label + " không dùng được: " + error.what();
    }
    // The file leaves the work folder here, before the destructor empties it, and replaces an
    // older form at that path.
    if (rename(record.file.c_str(), out.c_str()) != 0)
        return "không ghi được " + out;
    return {};
}
