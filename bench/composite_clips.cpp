// Synthetic clips with a known matte, for judging how mattes hold over
// time: a photo's subject (its soft alpha: a matte of the photo) moves over
// real video, smoothly or jerkily (translation, about 8% of scale, about
// 6 degrees of rotation), optionally with a cut to another shot (another
// subject over another video) half-way. Writes OUT/frames/000001.jpg ...
// and the true alpha of each as OUT/truth/000001.png.
//
//   composite_clips OUT WIDTH HEIGHT FRAMES SEED smooth|jerky
//                   PHOTO ALPHA BG_DIR BG_FIRST [PHOTO2 ALPHA2 BG2_DIR BG2_FIRST]
//
// BG_DIR holds a video's frames in name order (extract_frames); frames
// past its end are taken back and forth. Deterministic for a SEED.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Shot {
    cv::Mat photo;  // CV_32FC3, cropped around the subject
    cv::Mat alpha;  // CV_32F
    std::vector<std::string> background;
    int first = 0;
};

std::vector<std::string> framesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

Shot loadShot(char** arg)
{
    Shot shot;
    cv::Mat photo = cv::imread(arg[0], cv::IMREAD_COLOR), alpha = cv::imread(arg[1], cv::IMREAD_GRAYSCALE);
    if (photo.empty() || alpha.empty()) {
        std::fprintf(stderr, "composite_clips: cannot read %s or %s\n", arg[0], arg[1]);
        std::exit(1);
    }
    cv::resize(alpha, alpha, photo.size(), 0, 0, cv::INTER_LINEAR);
    const cv::Rect box = cv::boundingRect(alpha > 8);
    const int margin = 4;
    const cv::Rect crop =
        (box + cv::Size(2 * margin, 2 * margin) - cv::Point(margin, margin)) & cv::Rect(0, 0, photo.cols, photo.rows);
    photo(crop).convertTo(shot.photo, CV_32FC3, 1.0 / 255);
    alpha(crop).convertTo(shot.alpha, CV_32F, 1.0 / 255);
    shot.background = framesIn(arg[2]);
    shot.first = std::atoi(arg[3]);
    return shot;
}

// Frame `at` of the background, back and forth past its end, scaled to
// cover the frame and cropped at its centre.
cv::Mat backgroundAt(const Shot& shot, int at, cv::Size size)
{
    const int n = static_cast<int>(shot.background.size());
    int i = (shot.first + at) % (2 * n - 2);
    if (i >= n)
        i = 2 * n - 2 - i;
    cv::Mat frame = cv::imread(shot.background[static_cast<size_t>(i)], cv::IMREAD_COLOR);
    const double scale =
        std::max(static_cast<double>(size.width) / frame.cols, static_cast<double>(size.height) / frame.rows);
    cv::resize(frame, frame, cv::Size(), scale, scale, cv::INTER_LINEAR);
    const cv::Rect crop((frame.cols - size.width) / 2, (frame.rows - size.height) / 2, size.width, size.height);
    cv::Mat out;
    frame(crop).convertTo(out, CV_32FC3, 1.0 / 255);
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 11 && argc != 15) {
        std::fprintf(stderr,
                     "usage: composite_clips OUT WIDTH HEIGHT FRAMES SEED smooth|jerky PHOTO ALPHA BG_DIR BG_FIRST "
                     "[PHOTO2 ALPHA2 BG2_DIR BG2_FIRST]\n");
        return 2;
    }
    const std::string out = argv[1];
    const cv::Size size(std::atoi(argv[2]), std::atoi(argv[3]));
    const int frames = std::atoi(argv[4]);
    std::mt19937 random(static_cast<unsigned>(std::atoi(argv[5])));
    const bool jerky = std::string(argv[6]) == "jerky";
    std::vector<Shot> shots{loadShot(argv + 7)};
    if (argc == 15)
        shots.push_back(loadShot(argv + 11));
    const int cutAt = shots.size() > 1 ? frames / 2 : frames;
    fs::create_directories(out + "/frames");
    fs::create_directories(out + "/truth");

    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double W = size.width, H = size.height;
    double phase = 0, jumpX = 0, jumpY = 0, jumpAngle = 0;
    for (int t = 0; t < frames; ++t) {
        const bool second = t >= cutAt;
        const Shot& shot = shots[second ? 1 : 0];
        const int local = second ? t - cutAt : t;
        if (local == 0) {
            phase = unit(random) * 6.283;
            jumpX = jumpY = jumpAngle = 0;
        }
        if (jerky && local > 0 && unit(random) < 0.2) {
            jumpX += (unit(random) - 0.5) * 0.08 * W;
            jumpY += (unit(random) - 0.5) * 0.04 * H;
            jumpAngle += (unit(random) - 0.5) * 6;
        }
        const double cx = W / 2 + 0.22 * W * std::sin(6.283 * local / 80.0 + phase) + jumpX;
        const double cy = H / 2 + 0.06 * H * std::sin(6.283 * local / 40.0 + 2 * phase) + jumpY;
        const double scale = 0.55 * H / shot.alpha.rows * (1 + 0.08 * std::sin(6.283 * local / 50.0 + phase));
        const double angle = 6 * std::sin(6.283 * local / 45.0 + 3 * phase) + jumpAngle;
        cv::Mat move =
            cv::getRotationMatrix2D(cv::Point2f(shot.alpha.cols / 2.0f, shot.alpha.rows / 2.0f), angle, scale);
        move.at<double>(0, 2) += cx - shot.alpha.cols / 2.0;
        move.at<double>(1, 2) += cy - shot.alpha.rows / 2.0;
        cv::Mat photo, alpha;
        cv::warpAffine(shot.photo, photo, move, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        cv::warpAffine(shot.alpha, alpha, move, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        const cv::Mat background = backgroundAt(shot, local, size);
        cv::Mat alpha3;
        cv::merge(std::vector<cv::Mat>{alpha, alpha, alpha}, alpha3);
        const cv::Mat frame = photo.mul(alpha3) + background.mul(cv::Scalar::all(1.0) - alpha3);
        char name[32];
        std::snprintf(name, sizeof name, "%06d", t + 1);
        cv::Mat frame8, alpha8;
        frame.convertTo(frame8, CV_8UC3, 255);
        alpha.convertTo(alpha8, CV_8U, 255);
        cv::imwrite(out + "/frames/" + name + ".jpg", frame8, {cv::IMWRITE_JPEG_QUALITY, 95});
        cv::imwrite(out + "/truth/" + name + ".png", alpha8);
    }
    return 0;
}
