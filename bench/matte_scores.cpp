// How well mattes hold over time.
//
//   matte_scores truth TRUTH_DIR MATTE_DIR
//     against known mattes (composite_clips): MAD (mean |a - a*|, x 1e3),
//     dtSSD (per frame, the root mean square of the difference between
//     the matte's change and the truth's change from the frame before,
//     x 1e2) and "out" (the largest value outside the truth's silhouette
//     grown by 1.5% of the frame's height, 0..1), each the mean over frames.
//   matte_scores flicker FRAMES_DIR MATTE_DIR
//     on real clips without a truth: the mean |a_t - a_(t-1) moved along
//     the motion| x 1e3, over the pixels whose motion passes a forward-
//     backward check. The motion is Farneback's, not the DIS flow kavmask
//     uses, so the measure does not favour its own flow. Frames where
//     under a third of the pixels pass (a cut) are skipped.
//
// Files of each folder are paired in name order.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

cv::Mat matteAt(const std::string& path)
{
    cv::Mat matte = cv::imread(path, cv::IMREAD_GRAYSCALE), scaled;
    if (matte.empty()) {
        std::fprintf(stderr, "matte_scores: cannot read %s\n", path.c_str());
        std::exit(1);
    }
    matte.convertTo(scaled, CV_32F, 1.0 / 255);
    return scaled;
}

int againstTruth(const std::string& truthDir, const std::string& matteDir)
{
    const std::vector<std::string> truths = filesIn(truthDir), mattes = filesIn(matteDir);
    if (truths.size() != mattes.size() || truths.empty()) {
        std::fprintf(stderr, "matte_scores: %zu truths, %zu mattes\n", truths.size(), mattes.size());
        return 1;
    }
    double mad = 0, dtssd = 0, out = 0;
    cv::Mat lastTruth, lastMatte;
    for (size_t i = 0; i < truths.size(); ++i) {
        const cv::Mat truth = matteAt(truths[i]), matte = matteAt(mattes[i]);
        mad += cv::mean(cv::abs(matte - truth))[0];
        if (i > 0) {
            const cv::Mat change = (matte - lastMatte) - (truth - lastTruth);
            dtssd += std::sqrt(cv::mean(change.mul(change))[0]);
        }
        const int grow = std::max(1, static_cast<int>(std::lround(0.015 * truth.rows)));
        cv::Mat silhouette;
        cv::dilate(truth > 0.05, silhouette,
                   cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * grow + 1, 2 * grow + 1)));
        double largest = 0;
        cv::minMaxLoc(matte, nullptr, &largest, nullptr, nullptr, silhouette == 0);
        out += largest;
        lastTruth = truth;
        lastMatte = matte;
    }
    const double n = static_cast<double>(truths.size());
    std::printf("MAD %.2f dtSSD %.2f out %.3f frames %zu\n", mad / n * 1e3, dtssd / std::max(1.0, n - 1) * 1e2, out / n,
                truths.size());
    return 0;
}

int flicker(const std::string& framesDir, const std::string& matteDir)
{
    const std::vector<std::string> frames = filesIn(framesDir), mattes = filesIn(matteDir);
    if (frames.size() != mattes.size() || frames.empty()) {
        std::fprintf(stderr, "matte_scores: %zu frames, %zu mattes\n", frames.size(), mattes.size());
        return 1;
    }
    double sum = 0;
    int counted = 0, skipped = 0;
    cv::Mat lastGray, lastMatte;
    for (size_t i = 0; i < frames.size(); ++i) {
        const cv::Mat matte = matteAt(mattes[i]);
        cv::Mat frame = cv::imread(frames[i], cv::IMREAD_GRAYSCALE), gray;
        const double shrink = std::min(1.0, 640.0 / frame.cols);
        cv::resize(frame, gray, cv::Size(), shrink, shrink, cv::INTER_AREA);
        if (i > 0) {
            cv::Mat back, forth;
            cv::calcOpticalFlowFarneback(gray, lastGray, back, 0.5, 4, 15, 3, 5, 1.2, 0);
            cv::calcOpticalFlowFarneback(lastGray, gray, forth, 0.5, 4, 15, 3, 5, 1.2, 0);
            // Where each pixel of this frame was in the last one, checked by
            // following the motion forth again.
            cv::Mat mapX(gray.size(), CV_32F), mapY(gray.size(), CV_32F), forthThere;
            for (int y = 0; y < gray.rows; ++y)
                for (int x = 0; x < gray.cols; ++x) {
                    const cv::Vec2f b = back.at<cv::Vec2f>(y, x);
                    mapX.at<float>(y, x) = x + b[0];
                    mapY.at<float>(y, x) = y + b[1];
                }
            cv::remap(forth, forthThere, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
            cv::Mat passes(gray.size(), CV_8U);
            for (int y = 0; y < gray.rows; ++y)
                for (int x = 0; x < gray.cols; ++x) {
                    const cv::Vec2f b = back.at<cv::Vec2f>(y, x), f = forthThere.at<cv::Vec2f>(y, x);
                    const cv::Vec2f miss = b + f;
                    const float mx = mapX.at<float>(y, x), my = mapY.at<float>(y, x);
                    const bool inside = mx >= 0 && my >= 0 && mx <= gray.cols - 1 && my <= gray.rows - 1;
                    passes.at<uint8_t>(y, x) =
                        inside && miss.dot(miss) <= 0.01f * (b.dot(b) + f.dot(f)) + 0.5f ? 255 : 0;
                }
            if (static_cast<size_t>(cv::countNonZero(passes)) * 3 < passes.total()) {
                ++skipped;
            } else {
                cv::Mat bigX, bigY, bigPass, moved;
                cv::resize(mapX, bigX, matte.size(), 0, 0, cv::INTER_LINEAR);
                cv::resize(mapY, bigY, matte.size(), 0, 0, cv::INTER_LINEAR);
                bigX = (bigX + 0.5) / shrink - 0.5;
                bigY = (bigY + 0.5) / shrink - 0.5;
                cv::resize(passes, bigPass, matte.size(), 0, 0, cv::INTER_NEAREST);
                cv::remap(lastMatte, moved, bigX, bigY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
                sum += cv::mean(cv::abs(matte - moved), bigPass)[0];
                ++counted;
            }
        }
        lastGray = gray;
        lastMatte = matte;
    }
    std::printf("flicker %.2f frames %d skipped %d\n", counted ? sum / counted * 1e3 : 0.0, counted, skipped);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc == 4 ? argv[1] : "";
    if (mode == "truth")
        return againstTruth(argv[2], argv[3]);
    if (mode == "flicker")
        return flicker(argv[2], argv[3]);
    std::fprintf(stderr, "usage: matte_scores truth TRUTH_DIR MATTE_DIR | flicker FRAMES_DIR MATTE_DIR\n");
    return 2;
}
