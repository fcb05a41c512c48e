// How close two runs' mattes are: for each matte of REFERENCE_DIR, the
// intersection over union with the same-named matte of OTHER_DIR, both
// binarised at 128, mattes empty in both skipped; prints the mean, the 5th
// percentile, the minimum and the three worst mattes.
//
//   matte_iou REFERENCE_DIR OTHER_DIR

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: matte_iou REFERENCE_DIR OTHER_DIR\n");
        return 2;
    }
    std::vector<std::pair<double, std::string>> scores;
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
        if (either > 0)
            scores.emplace_back(both / either, entry.path().stem().string());
    }
    if (scores.empty())
        return 1;
    std::sort(scores.begin(), scores.end());
    double sum = 0;
    for (const auto& s : scores)
        sum += s.first;
    std::printf("IoU mean %.3f p5 %.3f min %.3f over %zu mattes, worst", sum / static_cast<double>(scores.size()),
                scores[scores.size() / 20].first, scores[0].first, scores.size());
    for (size_t k = 0; k < std::min<size_t>(3, scores.size()); ++k)
        std::printf(" %s:%.2f", scores[k].second.c_str(), scores[k].first);
    std::printf("\n");
    return 0;
}
