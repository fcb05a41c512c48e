// Writes the first frames of a video as JPEG files named by their number,
// as kavmask names its mattes (000001.jpg, ...: name order is frame order
// up to 999,999), optionally resized (WIDTH and HEIGHT 0: as they are) and
// only every STEP-th of them (frame 1, 1 + STEP, ...; files keep the
// frame's number), so demos and benchmarks run on real footage from a
// package.
//
//   extract_frames VIDEO OUTDIR COUNT [WIDTH HEIGHT [STEP]]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: extract_frames VIDEO OUTDIR COUNT [WIDTH HEIGHT [STEP]]\n");
        return 2;
    }
    cv::VideoCapture video(argv[1]);
    if (!video.isOpened()) {
        std::fprintf(stderr, "extract_frames: cannot open %s\n", argv[1]);
        return 1;
    }
    std::filesystem::create_directories(argv[2]);
    const int count = std::atoi(argv[3]);
    const cv::Size size = argc >= 6 ? cv::Size(std::atoi(argv[4]), std::atoi(argv[5])) : cv::Size();
    const int step = argc == 7 ? std::max(1, std::atoi(argv[6])) : 1;
    cv::Mat frame;
    for (int i = 1; i <= count && video.read(frame); ++i) {
        if ((i - 1) % step != 0)
            continue;
        if (size.area() > 0)
            cv::resize(frame, frame, size, 0, 0, cv::INTER_CUBIC);
        char name[32];
        std::snprintf(name, sizeof name, "/%06d.jpg", i);
        if (!cv::imwrite(argv[2] + std::string(name), frame, {cv::IMWRITE_JPEG_QUALITY, 92}))
            return 1;
    }
    return 0;
}
