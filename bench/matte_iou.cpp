// How close two runs' mattes are: for each matte of REFERENCE_DIR, the
// intersection over union with the same-named matte of OTHER_DIR, both
// binarised at 128; prints the mean and the 5th percentile.
//
//   matte_iou REFERENCE_DIR OTHER_DIR

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: matte_iou REFERENCE_DIR OTHER_DIR\n");
        return 2;
    }
    std::vector<double> scores;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        const cv::Mat a = cv::imread(entry.path().string(), cv::IMREAD_GRAYSCALE);
        const cv::Mat b = cv::imread((std::filesystem::path(argv[2]) / entry.path().filename()).string(),
                                     cv::IMREAD_GRAYSCALE);
        if (a.empty() || b.empty() || a.size() != b.size()) {
            std::fprintf(stderr, "matte_iou: %s has no counterpart\n", entry.path().c_str());
            return 1;
        }
        const cv::Mat fa = a >= 128, fb = b >= 128;
        const double both = cv::countNonZero(fa & fb), either = cv::countNonZero(fa | fb);
        scores.push_back(either == 0 ? 1.0 : both / either);
    }
    if (scores.empty())
        return 1;
    std::sort(scores.begin(), scores.end());
    double sum = 0;
    for (const double s : scores)
        sum += s;
    std::printf("IoU mean %.3f p5 %.3f over %zu mattes\n", sum / static_cast<double>(scores.size()),
                scores[scores.size() / 20], scores.size());
    return 0;
}
