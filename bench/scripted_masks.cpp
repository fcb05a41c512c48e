// A folder for kavmask-scripted whose masks are given mattes, so that the
// smoothing can be run on masks without the model's errors: on the true
// mattes of a composited clip, what is left of its scores is what the
// shaping and the smoothing (the flow's errors above all) cost.
//
//   scripted_masks FRAMES_DIR MATTE_DIR OUT_DIR
//
// Frames and mattes are paired in name order; each frame is copied to
// OUT_DIR with its matte beside it as NAME.mask (float32, 0..1).

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> filesIn(const fs::path& dir)
{
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path());
    std::sort(names.begin(), names.end());
    return names;
}

bool writeMask(const fs::path& path, const cv::Mat& matte)
{
    cv::Mat values;
    matte.convertTo(values, CV_32F, 1.0 / 255);
    std::ofstream out(path, std::ios::binary);
    out << values.cols << ' ' << values.rows << ' ' << values.cols * 4 << '\n';
    // Little-endian floats, as the machines this runs on store them.
    for (int y = 0; y < values.rows; ++y)
        out.write(values.ptr<char>(y), static_cast<std::streamsize>(values.cols) * 4);
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: scripted_masks FRAMES_DIR MATTE_DIR OUT_DIR\n");
        return 2;
    }
    const std::vector<fs::path> frames = filesIn(argv[1]), mattes = filesIn(argv[2]);
    if (frames.size() != mattes.size() || frames.empty()) {
        std::fprintf(stderr, "scripted_masks: %zu frames, %zu mattes\n", frames.size(), mattes.size());
        return 1;
    }
    const fs::path out = argv[3];
    fs::create_directories(out);
    for (size_t i = 0; i < frames.size(); ++i) {
        const cv::Mat matte = cv::imread(mattes[i].string(), cv::IMREAD_GRAYSCALE);
        const fs::path frame = out / frames[i].filename();
        if (matte.empty() || !fs::copy_file(frames[i], frame, fs::copy_options::overwrite_existing) ||
            !writeMask(frame.string() + ".mask", matte)) {
            std::fprintf(stderr, "scripted_masks: cannot pair %s with %s\n", frames[i].c_str(), mattes[i].c_str());
            return 1;
        }
    }
    return 0;
}
