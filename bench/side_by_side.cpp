// Puts a frame, its matte and the frame cut out by the matte side by side
// in one PNG, scaled to a given height, to look at a matte's quality.
//
//   side_by_side FRAME MATTE OUT.png [HEIGHT]

#include <cstdio>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: side_by_side FRAME MATTE OUT.png [HEIGHT]\n");
        return 2;
    }
    const cv::Mat frame = cv::imread(argv[1], cv::IMREAD_COLOR);
    cv::Mat matte = cv::imread(argv[2], cv::IMREAD_GRAYSCALE);
    if (frame.empty() || matte.empty())
        return 1;
    cv::resize(matte, matte, frame.size(), 0, 0, cv::INTER_NEAREST);

    // The subject over a dimmed, blue-tinted copy of the frame.
    cv::Mat alpha, background, cutout;
    matte.convertTo(alpha, CV_32F, 1.0 / 255);
    cv::cvtColor(alpha, alpha, cv::COLOR_GRAY2BGR);
    frame.convertTo(background, CV_32FC3, 0.25);
    background += cv::Scalar(90, 30, 0);
    cv::Mat subject;
    frame.convertTo(subject, CV_32FC3);
    cutout = subject.mul(alpha) + background.mul(cv::Scalar::all(1.0) - alpha);
    cutout.convertTo(cutout, CV_8UC3);

    cv::Mat matteColour;
    cv::cvtColor(matte, matteColour, cv::COLOR_GRAY2BGR);
    cv::Mat row;
    cv::hconcat(std::vector<cv::Mat>{frame, matteColour, cutout}, row);
    const int height = argc == 5 ? std::atoi(argv[4]) : frame.rows;
    cv::resize(row, row, cv::Size(row.cols * height / row.rows, height), 0, 0, cv::INTER_AREA);
    return cv::imwrite(argv[3], row) ? 0 : 1;
}
