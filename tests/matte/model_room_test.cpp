// Models beyond ISNet: what a model's image processor and graph tell
// kavmask, its input made from a frame against a NumPy reference, small
// models of other kinds run from end to end, and every model kavmask
// cannot use refused with one line. The models are made for the tests
// (tests/models/make_test_models.py).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <regex>

#include "platform/image_io.h"
#include "platform/model/image_processor.h"
#include "platform/model/model_source.h"
#include "platform/model/onnx_graph.h"
#include "platform/model/segmentation_model.h"
#include "run_process.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string models = TEST_MODELS_DIR;

std::string model(const std::string& name)
{
    return models + "/" + name;
}

// A folder and the file inside it are different choices to kavmask: model("logits") is refused
// below for want of an int8 form, while modelFile("logits") runs. Pass the one whose path you mean
// to test.
std::string modelFile(const std::string& name)
{
    return models + "/" + name + "/onnx/model.onnx";
}

// kavmask's own cache for these tests: the quantizer's environment and the
// int8 forms of the small models.
std::vector<std::string> testCache()
{
    // Adjacent literals join at compile time, so TEST_CACHE_DIR must be a string literal. The
    // directory is shared rather than made per test, so a form that one test leaves here is found
    // by the next; the refusal of model("logits") further down depends on nobody making its form.
    return {"XDG_CACHE_HOME=" TEST_CACHE_DIR};
}

// Runs the parser over a table of configs it must accept and one of configs it must refuse. The
// accepted ones also pin down the defaults for keys left out, the refused ones the exact text of
// each failure.
TEST(ImageProcessor, ReadsWhatTheHubsConfigsSay)
{
    // A width and height of 0 mean that the config fixes no input size, as with shortest_edge or
    // no size at all. Without rescale_factor the scale is 1/255, but do_rescale false makes it 1.
    // Without normalisation mean is 0 and std is 1, which leaves values as they are. Resample 99
    // passes in the fourth case because do_resize is false, so the filter is not looked at.
    const struct {
        const char* json;
        int64_t width, height;
        ResizeFilter filter;
        double rescale;
        float mean0, std0;
    } good[] = {
        {R"({"size": {"width": 1024, "height": 1024}, "resample": 2, "rescale_factor": 0.00390625,
             "image_mean": [0.5, 0.5, 0.5], "image_std": [1, 1, 1]})",
         1024, 1024, ResizeFilter::bilinear, 0.00390625, 0.5f, 1.0f},
        {R"({"size": {"height": 192, "width": 320}, "resample": 3, "image_mean": 0.485, "image_std": 0.229})", 320, 192,
         ResizeFilter::bicubic, 1.0 / 255, 0.485f, 0.229f},
        {R"({"do_normalize": false, "do_rescale": false, "size": {"shortest_edge": 224}})", 0, 0,
         ResizeFilter::bilinear, 1.0, 0.0f, 1.0f},
        {R"({"do_resize": false, "resample": 99, "do_normalize": false})", 0, 0, ResizeFilter::bilinear, 1.0 / 255,
         0.0f, 1.0f},
        {R"({"resample": 0, "do_normalize": false, "do_pad": false})", 0, 0, ResizeFilter::nearest, 1.0 / 255, 0.0f, 1.0f},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.json);
        std::string failure;
        const std::optional<ImageProcessor> p = parseImageProcessor(c.json, failure);
        ASSERT_TRUE(p) << failure;
        EXPECT_EQ(p->width, c.width);
        EXPECT_EQ(p->height, c.height);
        EXPECT_EQ(p->filter, c.filter);
        // Exact comparison holds here: 0.00390625 is 1/256, a power of two, and 1.0 / 255 is the
        // same division rounded the same way.
        EXPECT_EQ(p->rescale, c.rescale);
        // Mean is read from the first channel and std from the last, so a config with one number,
        // such as 0.485 and 0.229, passes only if std was spread as far as the third channel.
        EXPECT_EQ(p->mean[0], c.mean0);
        EXPECT_EQ(p->std[2], c.std0);
    }
    // Most of these objects switch normalisation off so that a missing image_mean cannot be the
    // failure reported instead of the one meant. The cases about mean and std leave it on.
    const struct {
        const char* json;
        const char* failure;
    } bad[] = {
        {"not json", "không phải JSON"},
        {"[1, 2]", "không phải một đối tượng JSON"},
        {R"({"do_pad": true, "do_normalize": false})", "do_pad: kavmask không đệm ảnh"},
        {R"({"resample": 5, "do_normalize": false})", "resample 5: kavmask không có bộ lọc này"},
        {R"({"image_std": [1, 1, 1]})", "thiếu image_mean"},
        {R"({"image_mean": [0.5, 0.5], "image_std": 1})", "image_mean không phải một hay ba số"},
        {R"({"image_mean": 0.5, "image_std": [1, 0, 1]})", "image_std có số 0"},
        {R"({"rescale_factor": -1, "do_normalize": false})", "rescale_factor không phải số dương"},
        {R"({"size": {"width": 320}, "do_normalize": false})", "size chỉ có width hay height"},
        {R"({"do_rescale": "yes", "do_normalize": false})", "do_rescale không phải true hay false"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.json);
        std::string failure;
        EXPECT_FALSE(parseImageProcessor(c.json, failure));
        EXPECT_EQ(failure, c.failure);
    }
}

// The last operator tells a graph that already ends in a sigmoid from one that gives raw logits.
// The lookup takes either a path or the bytes themselves, and gives nothing when it cannot read a
// model.
TEST(OnnxGraph, TellsWhichOperatorEndsTheGraph)
{
    EXPECT_EQ(operatorMakingFirstOutput(modelFile("probabilities")), "Sigmoid");
    EXPECT_EQ(operatorMakingFirstOutput(modelFile("not_square")), "Sigmoid") << "through an Identity";
    EXPECT_EQ(operatorMakingFirstOutput(modelFile("logits")), "Conv");
    EXPECT_EQ(operatorMakingFirstOutput(modelFile("text")), "Mul");

    std::ifstream in(modelFile("probabilities"), std::ios::binary);
    // The empty braces are the end-of-stream iterator, so this takes the whole file.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    // Bytes that are no model, or one cut short anywhere, are told apart
    // from a model, never read beyond their end.
    EXPECT_FALSE(operatorMakingFirstOutput(std::span<const uint8_t>()));
    const std::vector<uint8_t> garbage(1000, 0xff);
    EXPECT_FALSE(operatorMakingFirstOutput(garbage));
    for (size_t cut = 1; cut < bytes.size(); cut += 7) {
        const std::optional<std::string> op = operatorMakingFirstOutput(std::span(bytes).first(cut));
        // A cut may fall after the part that names the last operator, so the right answer is
        // allowed, as are no answer and an empty name. Any other operator's name would mean that a
        // broken graph was taken for a whole one.
        EXPECT_TRUE(!op || *op == "Sigmoid" || op->empty()) << cut;
    }
    // This device has no end, so a reader that first loads the whole file would not come back.
    EXPECT_FALSE(operatorMakingFirstOutput(std::string("/dev/zero")));
    EXPECT_FALSE(operatorMakingFirstOutput(models + "/image.png"));
}

// Values lie plane after plane, not pixel by pixel: pixel i of channel c is at c * width * height
// + i. expectedMatte relies on this when it reads channel 1 at pixels + i.
struct Planes {
    int64_t width = 0, height = 0;
    std::vector<float> values;  // 3 planes
};

Planes referenceInput(const std::string& name, int64_t width, int64_t height)
{
    // The buffer gets its full size before the read, since read fills memory that must already be
    // there. For 320 by 192 that is 184320 floats, or 737280 bytes.
    Planes planes{width, height, std::vector<float>(static_cast<size_t>(3 * width * height))};
    std::ifstream in(model(name) + "/reference.raw", std::ios::binary);
    in.read(reinterpret_cast<char*>(planes.values.data()), static_cast<std::streamsize>(planes.values.size() * 4));
    // A file shorter than the buffer sets the stream's fail bit and is caught here. EXPECT is used
    // because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(in) << name;
    return planes;
}

ModelRecord loadedRecord(const std::string& name)
{
    std::string failure;
    const std::optional<ModelRecord> record =
        recordOfModel(modelFile(name), model(name) + "/preprocessor_config.json", failure);
    EXPECT_TRUE(record) << failure;
    // The record handed back is the loaded model's own, not the one read from the files just
    // above, so the tests see the input size that goes with the loaded graph.
    return modelRecordOf(*loadSegmentationModel(*record));
}

// kavmask's input from a frame is NumPy's (the processor's arithmetic on
// a bilinear resize with half-pixel centres) to within one level of a
// byte, and on most values the same: OpenCV's resize rounds its weights
// to fixed point, nothing else may differ.
TEST(ModelInput, IsTheNumpyReferencesForEachKindOfModel)
{
    const std::optional<RgbImage> image = decodeImageFile(models + "/image.png");
    ASSERT_TRUE(image);
    // One byte step is the rescale factor divided by std. For logits that is 1/255/0.224, about
    // 0.0175, against about 0.0039 for the other two, so one fixed tolerance would not suit all
    // three.
    const struct {
        const char* name;
        int64_t width, height;
        double level;  // one byte step, normalised
    } cases[] = {
        {"probabilities", 256, 256, 1.0 / 256},
        {"logits", 224, 224, 1.0 / 255 / 0.224},
        {"not_square", 320, 192, 1.0 / 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ModelRecord record = loadedRecord(c.name);
        EXPECT_EQ(record.inputWidth, c.width);
        EXPECT_EQ(record.inputHeight, c.height);
        const Planes expected = referenceInput(c.name, c.width, c.height);
        std::vector<float> got(expected.values.size());
        // The input is written through a bare pointer, so the buffer must already hold three
        // planes of the model's size; it takes its length from the reference.
        modelInputFromImage(record, *image, got.data());
        double worst = 0, sum = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            const double difference = std::abs(double{got[i]} - expected.values[i]);
            worst = std::max(worst, difference);
            sum += difference;
        }
        // The small factor leaves room for float rounding when a value is off by exactly one step.
        EXPECT_LE(worst, c.level * 1.0001);
        // If each difference were either nothing or a full step, at most a fifth of the values
        // could differ: about 39300 of the 196608 in a 256 by 256 input.
        EXPECT_LE(sum / static_cast<double>(got.size()), c.level * 0.2) << "most values the same";
    }
}

// Takes the first of each pixel's three channels, which is enough for a gray matte. An image that
// cannot be read fails the expectation and gives an empty vector, so callers should compare sizes
// before they index.
std::vector<uint8_t> grayOf(const std::string& path)
{
    const std::optional<RgbImage> image = decodeImageFile(path);
    EXPECT_TRUE(image) << path;
    std::vector<uint8_t> gray;
    for (size_t i = 0; image && i < image->pixels.size(); i += 3)
        gray.push_back(image->pixels[i]);
    return gray;
}

// The matte each small model must give on the test image, raw shaping:
// its function (4 x0 - 4 x1 + 2) of the NumPy reference input, pooled
// where the model pools, a sigmoid, and the resize to the frame.
std::vector<uint8_t> expectedMatte(const Planes& input, bool pooled, int64_t frameWidth, int64_t frameHeight)
{
    const int64_t pixels = input.width * input.height;
    cv::Mat f(static_cast<int>(input.height), static_cast<int>(input.width), CV_32F);
    for (int64_t i = 0; i < pixels; ++i)
        f.at<float>(static_cast<int>(i / input.width), static_cast<int>(i % input.width)) =
            4 * input.values[static_cast<size_t>(i)] - 4 * input.values[static_cast<size_t>(pixels + i)] + 2;
    // Pooling has to come before the sigmoid, which is not linear: the mean of two logits does not
    // map to the mean of their probabilities. At exactly half size INTER_AREA is the mean of each
    // 2 by 2 block, so 320 by 192 becomes 160 by 96.
    if (pooled)
        cv::resize(f, f, cv::Size(f.cols / 2, f.rows / 2), 0, 0, cv::INTER_AREA);
    cv::Mat mask;
    // The sigmoid 1 / (1 + e^-f) in two steps. Where both channels are equal f is 2, which gives
    // 0.8808.
    cv::exp(-f, mask);
    mask = 1.0 / (1.0 + mask);
    cv::Mat full;
    cv::resize(mask, full, cv::Size(static_cast<int>(frameWidth), static_cast<int>(frameHeight)), 0, 0, cv::INTER_LINEAR);
    // The cast drops the fraction instead of rounding: 0.8808 * 255 is 224.6 and is stored as 224.
    std::vector<uint8_t> matte;
    for (int y = 0; y < full.rows; ++y)
        for (int x = 0; x < full.cols; ++x)
            matte.push_back(static_cast<uint8_t>(std::clamp(full.at<float>(y, x), 0.0f, 1.0f) * 255));
    return matte;
}

// Each small model, named as a file (so run as the float it is), gives on
// a frame the matte its function gives: kavmask follows each one's input
// size, normalisation and output kind, logits brought to 0..1.
TEST(ModelRoom, ModelsOfEveryKindRunFromEndToEnd)
{
    TempDir dir;
    fs::create_directories(dir.path / "frames");
    for (const char* name : {"a.png", "b.png"})
        fs::copy_file(models + "/image.png", dir.path / "frames" / name);
    const struct {
        const char* name;
        int64_t width, height;
        bool pooled;
    } cases[] = {{"probabilities", 256, 256, false}, {"logits", 224, 224, false}, {"not_square", 320, 192, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options;
        options.environment = testCache();
        // Cut, contrast and smoothing at 0 leave the model's own mask to compare; with other
        // values the expected matte would have to repeat that shaping too.
        const ProcessResult r = runProcess({KAVMASK_PATH, "--model", modelFile(c.name), "--frames", dir / "frames", "--out",
                                            dir / c.name, "--cut", "0", "--contrast", "0", "--smooth", "0"},
                                           options);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("core done 2 frames"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("empty=0"), std::string::npos) << r.out;
        const std::vector<uint8_t> expected =
            expectedMatte(referenceInput(c.name, c.width, c.height), c.pooled, 320, 200);
        // Mattes are named by the frame's place in the sequence, not by its file, so a.png comes
        // out as 000001.png.
        const std::vector<uint8_t> got = grayOf(dir / (std::string(c.name) + "/000001.png"));
        ASSERT_EQ(got.size(), expected.size());
        int worst = 0;
        for (size_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, std::abs(int{got[i]} - int{expected[i]}));
        // With a byte step of 1/256, both channels off by one step in opposite directions move f
        // by 8/256. The sigmoid's slope is at most 1/4, so the mask moves by 2/256, about two
        // levels, and dropping the fraction can add one more.
        EXPECT_LE(worst, 3);
    }
}

// A model kavmask cannot use ends the run with one line and status 1, and
// no matte is written; where it cannot tell before the model runs, the
// run ends at the first frame.
TEST(ModelRoom, ModelsThatCannotGiveMasksEndTheRunWithOneLine)
{
    TempDir dir;
    fs::create_directories(dir.path / "frames");
    fs::copy_file(models + "/image.png", dir.path / "frames/a.png");
    fs::create_directories(dir.path / "empty_folder");
    fs::create_directories(dir.path / "no_processor/onnx");
    fs::copy_file(modelFile("probabilities"), dir.path / "no_processor/onnx/model.onnx");
    fs::create_directories(dir.path / "bad_processor/onnx");
    fs::copy_file(modelFile("probabilities"), dir.path / "bad_processor/onnx/model.onnx");
    // This config lacks image_mean as well, yet the line expected below names do_pad, so the
    // parser must look at padding first.
    std::ofstream(dir.path / "bad_processor/preprocessor_config.json") << R"({"do_pad": true})";
    fs::create_directories(dir.path / "damaged");
    // A good processor config lies beside the damaged graphs, so that the graph is what fails and
    // not a missing config.
    fs::copy_file(model("probabilities") + "/preprocessor_config.json", dir.path / "damaged/preprocessor_config.json");
    std::ifstream whole(modelFile("probabilities"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(whole)), {});
    // The temporary stream closes at the end of the statement, so the half file is on disk before
    // kavmask starts.
    std::ofstream(dir.path / "damaged/model.onnx", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    std::ofstream(dir.path / "damaged/garbage.onnx") << std::string(5000, 'x');
    std::ofstream(dir.path / "damaged/empty.onnx");
    // Opening a FIFO for reading normally waits for a writer, and none comes here. A loader that
    // opened it like a plain file would hang the test instead of failing it.
    ASSERT_EQ(mkfifo((dir.path / "damaged/fifo.onnx").c_str(), 0644), 0);
    const std::string text = "vào input_ids int64 [?,?], attention_mask int64 [?,?]; ra last_hidden_state float [?,?,8]";

    // The form of the name decides which refusal is due: no-such/model is looked up in the hub
    // cache at main, while names starting with / or ../ are taken as paths. Each expected line
    // repeats the choice as it was given.
    const struct {
        std::string model;
        std::string line;
    } cases[] = {
        {"/no/such/model.onnx", "không có mô hình /no/such/model.onnx"},
        {"no-such/model", "chưa có mô hình no-such/model@main trong " + dir / "hub" +
                              ": tải nó bằng kavmask --fetch-model no-such/model"},
        {"../no-such-place/model", "không có mô hình ../no-such-place/model"},
        {dir / "empty_folder", "thư mục " + dir / "empty_folder" +
                                   " không có mô hình onnx/model.onnx hay một tệp .onnx duy nhất"},
        {dir / "no_processor", "không có preprocessor_config.json cho mô hình " + dir / "no_processor"},
        {dir / "bad_processor", dir / "bad_processor/preprocessor_config.json" + " sai: do_pad: kavmask không đệm ảnh"},
        // No test makes its int8 form.
        {model("logits"), "chưa có dạng int8 của mô hình " + model("logits") + ": làm nó bằng kavmask --fetch-model " +
                              model("logits")},
        {dir / "damaged/model.onnx", "không tải được mô hình " + dir / "damaged/model.onnx"},
        {dir / "damaged/garbage.onnx", "không tải được mô hình " + dir / "damaged/garbage.onnx"},
        {dir / "damaged/empty.onnx", "không tải được mô hình " + dir / "damaged/empty.onnx"},
        {dir / "damaged/fifo.onnx", "không tải được mô hình " + dir / "damaged/fifo.onnx"},
        {modelFile("text"), "mô hình " + modelFile("text") + " không cho mặt nạ từ ảnh: " + text},
        {modelFile("three_channels"), "mô hình " + modelFile("three_channels") +
                                          " không cho mặt nạ từ ảnh: vào input float [1,3,64,64]; ra output float [1,3,64,64]"},
        {modelFile("reshape_fails"), "không tải được mô hình " + modelFile("reshape_fails")},
        {modelFile("nan_output"), "không tải được mô hình " + modelFile("nan_output")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        ProcessOptions options;
        options.environment = testCache();
        // Points the hub cache at a folder this test does not create, so that models on the
        // developer's machine cannot change the outcome, and the expected message can name the
        // place.
        options.environment.push_back("HF_HUB_CACHE=" + dir / "hub");
        const ProcessResult r =
            runProcess({KAVMASK_PATH, "--model", c.model, "--frames", dir / "frames", "--out", dir / "out"}, options);
        EXPECT_EQ(r.exitCode, 1);
        // The whole of stderr is compared, so an extra warning from a library fails the test as
        // much as a wrong message does.
        EXPECT_EQ(r.err, "kavmask: " + c.line + "\n");
        EXPECT_EQ(r.out, "");
        // Kavmask may or may not have made the output folder before it gave up; both are accepted
        // as long as nothing is in it. The cases share this folder, so a stray matte also fails
        // the cases after it.
        EXPECT_TRUE(!fs::exists(dir.path / "out") || fs::is_empty(dir.path / "out"));
    }
    // Fetching such a model ends the same way, before anything is made.
    ProcessOptions options;
    options.environment = testCache();
    const ProcessResult fetch = runProcess({KAVMASK_PATH, "--fetch-model", model("text")}, options);
    EXPECT_EQ(fetch.exitCode, 1);
    EXPECT_EQ(fetch.err, "kavmask: mô hình " + model("text") + " không cho mặt nạ từ ảnh: " + text + "\n");
    EXPECT_EQ(fetch.out, "");
}

// A model folder runs kavmask's int8 form of its float file, which
// --fetch-model makes (calibrated on the calibration images, as a model
// without a committed calibration is); the same file named directly, or a
// copy of the folder elsewhere, runs the same form.
TEST(ModelRoom, AFolderRunsTheInt8FormThatFetchingMakes)
{
    TempDir dir;
    fs::create_directories(dir.path / "frames");
    fs::copy_file(models + "/image.png", dir.path / "frames/a.png");
    fs::copy(model("not_square"), dir.path / "model", fs::copy_options::recursive);
    ProcessOptions options;
    options.environment = testCache();
    const ProcessResult made = runProcess({KAVMASK_PATH, "--fetch-model", dir / "model"}, options);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_EQ(made.err, "");
    // The match keeps iterators into made.out rather than copies, so made must stay alive and
    // unchanged for as long as line is read, which is until the last assertion.
    const std::smatch line = [&] {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(made.out, m, std::regex("(.*) int8 (.*/int8/[0-9a-f]{64}-[0-9a-f]{16}\\.onnx)\n")))
            << made.out;
        return m;
    }();
    // Three entries are the whole match and its two groups. A failed match has none, so the test
    // stops here before it reads a path that is not there.
    ASSERT_EQ(line.size(), 3u);
    EXPECT_EQ(line[1], dir / "model");
    EXPECT_TRUE(fs::is_regular_file(line[2].str()));

    fs::copy(dir.path / "model", dir.path / "copy", fs::copy_options::recursive);
    const std::string byFolder = dir / "model", byFile = dir / "model/onnx/model.onnx", byCopy = dir / "copy";
    std::vector<std::vector<uint8_t>> mattes;
    for (const std::string& choice : {byFolder, byFile, byCopy}) {
        SCOPED_TRACE(choice);
        // The count of mattes so far numbers the output folders out0, out1 and out2, so no run can
        // pass on a matte left by the one before.
        const std::string out = dir / ("out" + std::to_string(mattes.size()));
        const ProcessResult r =
            runProcess({KAVMASK_PATH, "--model", choice, "--frames", dir / "frames", "--out", out}, options);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        mattes.push_back(grayOf(out + "/000001.png"));
        // Equal mattes alone would not show which form ran, since three float runs would agree
        // too; the version line says int8 for each choice. It also spells out the ONNX Runtime
        // version, so it must be changed along with that library.
        const ProcessResult version = runProcess({KAVMASK_PATH, "--model", choice, "--version"}, options);
        EXPECT_EQ(version.out, "kavmask " KAV_VERSION " (ONNX Runtime 1.32.0, model " + choice + ", int8)\n");
    }
    // Compared byte for byte, with no tolerance, because the three runs use the same form on the
    // same frame.
    EXPECT_EQ(mattes[0], mattes[1]);
    EXPECT_EQ(mattes[0], mattes[2]);
    // Made once: a second fetch finds it.
    const ProcessResult again = runProcess({KAVMASK_PATH, "--fetch-model", dir / "copy"}, options);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    // The copy has another path but gets the same int8 file, so the form cannot be tied to where
    // the model lies.
    EXPECT_EQ(again.out, dir / "copy" + " int8 " + line[2].str() + "\n");
}

}  // namespace
