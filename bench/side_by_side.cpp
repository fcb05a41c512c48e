// Puts frames, their mattes and the frames cut out by the mattes side by
// side, one row per frame, in one image (PNG or JPEG by the name), each row
// scaled to a given height, to look at mattes' quality.
//
//   side_by_side OUT HEIGHT FRAME MATTE [FRAME MATTE ...]

#include <cstdio>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace {

// The frame, its matte, and the subject over a dimmed, blue-tinted copy of
// the frame; empty when either cannot be read.
cv::Mat rowFor(const char* framePath, const char* mattePath, int height)
{
    const cv::Mat frame = cv::imread(framePath, cv::IMREAD_COLOR);
    cv::Mat matte = cv::imread(mattePath, cv::IMREAD_GRAYSCALE);
    if (frame.empty() || matte.empty())
        return {};
    cv::resize(matte, matte, frame.size(), 0, 0, cv::INTER_NEAREST);

    cv::Mat alpha, background;
    matte.convertTo(alpha, CV_32F, 1.0 / 255);
    cv::cvtColor(alpha, alpha, cv::COLOR_GRAY2BGR);
    frame.convertTo(background, CV_32FC3, 0.25);
    background += cv::Scalar(90, 30, 0);
    cv::Mat subject;
    frame.convertTo(subject, CV_32FC3);
    cv::Mat cutout = subject.mul(alpha) + background.mul(cv::Scalar::all(1.0) - alpha);
    cutout.convertTo(cutout, CV_8UC3);

    cv::Mat matteColour;
    cv::cvtColor(matte, matteColour, cv::COLOR_GRAY2BGR);
    cv::Mat row;
    cv::hconcat(std::vector<cv::Mat>{frame, matteColour, cutout}, row);
    cv::resize(row, row, cv::Size(row.cols * height / row.rows, height), 0, 0, cv::INTER_AREA);
    return row;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: side_by_side OUT HEIGHT FRAME MATTE [FRAME MATTE ...]\n");
        return 2;
    }
    const int height = std::atoi(argv[2]);
    std::vector<cv::Mat> rows;
    for (int i = 3; i + 1 < argc; i += 2) {
        rows.push_back(rowFor(argv[i], argv[i + 1], height));
        if (rows.back().empty()) {
            std::fprintf(stderr, "side_by_side: cannot read %s or %s\n", argv[i], argv[i + 1]);
            return 1;
        }
        if (rows.back().cols != rows.front().cols)
            cv::resize(rows.back(), rows.back(), cv::Size(rows.front().cols, height), 0, 0, cv::INTER_AREA);
    }
    cv::Mat picture;
    cv::vconcat(rows, picture);
    return cv::imwrite(argv[1], picture, {cv::IMWRITE_JPEG_QUALITY, 85}) ? 0 : 1;
}
