// Fast mode replayed on a clip whose per-frame masks are known: the frames
// of FRAMES_DIR go through kavmask's shot tracker and fast mode, with the
// segmentation answered from RAW_DIR (the raw mattes of a per-frame run,
// `--cut 0 --contrast 0 --smooth 0`; a matte equal to the one before it, or
// a black first one, stands for a frame without a subject). Prints the
// fraction of frames keyed and the IoU (at one half) of each frame's mask
// against the per-frame one, frames empty in both skipped: mean, 5th
// percentile, minimum and the worst frames; then the frames that start a
// new shot (1-based). Seconds per configuration, so
// the planner's settings can be searched without the model.
//
//   fast_mode_replay FRAMES_DIR RAW_DIR INTERVAL [DRIFT_LEVEL] [FIRST LAST]
//     FIRST LAST: 1-based frame numbers scored (all by default)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "fast_mode.h"
#include "frame_pipeline.h"
#include "platform/files.h"
#include "platform/image_io.h"
#include "platform/name_order.h"

struct Segmenter {};

void SegmenterDeleter::operator()(Segmenter* segmenter) const noexcept
{
    std::default_delete<Segmenter>()(segmenter);
}

namespace {

std::map<std::string, cv::Mat> rawByPath;  // the per-frame run's mattes by frame path
std::map<std::string, bool> emptyByPath;

cv::Mat binary(const cv::Mat& matte)
{
    return matte >= 128;
}

}  // namespace

int segmenterRunsAtOnce(const Segmenter&)
{
    return 1;
}

void stopForegroundMask(Segmenter&, int) {}

std::optional<ForegroundMask> foregroundMask(Segmenter&, const RgbImage&, const std::string& framePath, int,
                                             MaskSize)
{
    if (emptyByPath.at(framePath))
        return std::nullopt;
    const cv::Mat& raw = rawByPath.at(framePath);
    ForegroundMask mask;
    mask.width = raw.cols;
    mask.height = raw.rows;
    mask.bytesPerRow = int64_t{raw.cols} * 4;
    mask.pixels.resize(raw.total());
    for (size_t i = 0; i < raw.total(); ++i)
        mask.pixels[i] = static_cast<float>(raw.data[i]) / 255.0f;
    return mask;
}

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5 && argc != 7) {
        std::fprintf(stderr, "usage: fast_mode_replay FRAMES_DIR RAW_DIR INTERVAL [DRIFT_LEVEL] [FIRST LAST]\n");
        return 2;
    }
    RunState state;
    state.args.framesDir = argv[1];
    const std::string rawDir = argv[2];
    const int interval = std::atoi(argv[3]);
    const double driftLevel = argc >= 5 ? std::atof(argv[4]) : keyDriftLevel;
    std::vector<std::string> names;
    for (std::string& name : listDirectory(state.args.framesDir))
        if (name.ends_with(".jpg") || name.ends_with(".png"))
            names.push_back(std::move(name));
    sortNames(names);
    const int64_t first = argc == 7 ? std::atoll(argv[5]) : 1;
    const int64_t last = argc == 7 ? std::atoll(argv[6]) : static_cast<int64_t>(names.size());

    std::vector<cv::Mat> raw;
    for (size_t i = 0; i < names.size(); ++i) {
        char file[32];
        std::snprintf(file, sizeof file, "/%06zu.png", i + 1);
        raw.push_back(cv::imread(rawDir + file, cv::IMREAD_GRAYSCALE));
        if (raw.back().empty()) {
            std::fprintf(stderr, "fast_mode_replay: no matte %s\n", file + 1);
            return 1;
        }
        const std::string path = joinPath(state.args.framesDir, names[i]);
        rawByPath[path] = raw.back();
        emptyByPath[path] = i == 0 ? cv::countNonZero(raw[0]) == 0 : cv::norm(raw[i], raw[i - 1], cv::NORM_INF) == 0;
    }

    std::vector<cv::Mat> out(names.size());
    cv::Mat previous = cv::Mat::zeros(raw[0].size(), CV_8U);
    int64_t keyed = 0;
    std::string cuts;
    const MaskSink score = [&](FrameMask frame) {
        keyed += frame.keyed;
        if (frame.newShot) {
            previous = cv::Mat::zeros(raw[0].size(), CV_8U);
            if (!cuts.empty())
                cuts += ',';
            cuts += std::to_string(frame.index + 1);
        }
        if (frame.mask) {
            const cv::Mat m(static_cast<int>(frame.mask->height), static_cast<int>(frame.mask->width), CV_32F,
                            frame.mask->pixels.data());
            previous = m >= 0.5f;
        }
        out[static_cast<size_t>(frame.index)] = previous.clone();
    };
    FastMode masks(interval, score, false, driftLevel);
    state.frames = framesOfFolder(state.args.framesDir);
    state.segmenter = SegmenterHandle(std::make_unique<Segmenter>().release());
    FramePipeline pipeline(state, {.shots = true, .motion = true, .keyInterval = std::min(interval, maxKeyframeInterval)});
    for (size_t i = 0; i < names.size(); ++i) {
        std::optional<DecodedFrame> frame = pipeline.nextFrame();
        if (!frame)
            return 1;
        masks.add(pipeline, std::move(*frame));
    }
    masks.finish();

    std::vector<std::pair<double, int64_t>> scores;
    for (int64_t n = first; n <= last; ++n) {
        const cv::Mat a = binary(raw[static_cast<size_t>(n - 1)]), &b = out[static_cast<size_t>(n - 1)];
        const double both = cv::countNonZero(a & b), either = cv::countNonZero(a | b);
        if (either > 0)
            scores.emplace_back(both / either, n);
    }
    std::sort(scores.begin(), scores.end());
    double sum = 0;
    for (const auto& s : scores)
        sum += s.first;
    const size_t count = std::max<size_t>(scores.size(), 1);
    std::printf("keyed %.3f IoU mean %.3f p5 %.3f min %.3f worst", static_cast<double>(keyed) / static_cast<double>(names.size()),
                sum / static_cast<double>(count), scores.empty() ? 0 : scores[scores.size() / 20].first,
                scores.empty() ? 0 : scores[0].first);
    for (size_t k = 0; k < std::min<size_t>(3, scores.size()); ++k)
        std::printf(" %lld:%.2f", static_cast<long long>(scores[k].second), scores[k].first);
    std::printf("\ncuts %s\n", cuts.empty() ? "none" : cuts.c_str());
    return 0;
}
