// Scores of consecutive frame pairs for the cut test, on a whole video with
// its brightness scaled by GAIN (0.35: a dark copy): the mean absolute
// difference of 64x64 gray thumbnails (0-255, the test kavmask used before)
// and kavmask's shotChange (one minus the correlation of 16x16 ones).
//
//   cut_scores VIDEO [GAIN]      prints "frame mad64 shotChange"

#include <cstdio>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "platform/motion/motion.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: cut_scores VIDEO [GAIN]\n");
        return 2;
    }
    const double gain = argc > 2 ? std::atof(argv[2]) : 1.0;
    cv::VideoCapture video(argv[1]);
    cv::Mat frame, rgb, gray, small, previousSmall;
    Thumbnail previous;
    for (int i = 1; video.read(frame); ++i) {
        frame.convertTo(frame, CV_8U, gain);
        cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
        cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
        cv::resize(gray, small, cv::Size(64, 64), 0, 0, cv::INTER_AREA);
        Thumbnail thumbnail = thumbnailOf(RgbImage{rgb.cols, rgb.rows, FrameVector<uint8_t>(rgb.datastart, rgb.dataend)});
        if (i > 1) {
            cv::Mat difference;
            cv::absdiff(small, previousSmall, difference);
            std::printf("%d %.2f %.4f\n", i, cv::mean(difference)[0], shotChange(previous, thumbnail));
        }
        previous = std::move(thumbnail);
        small.copyTo(previousSmall);
    }
    return 0;
}
