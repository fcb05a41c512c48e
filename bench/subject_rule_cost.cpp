// What the subject rule (outputShowsSubject) costs on the model
// outputs that make it work hardest: many blobs, long thin ones, and
// thousands of dots, beside ordinary ones. Each plane is timed on the
// calling thread (OpenCV's own threads off, as in kavmask), best of 5.
//   subject_rule_cost [PLANE.f32 ...]   (raw 1024 x 1024 float planes too)

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "platform/model/subject_rule.h"

namespace {

// Width and height of every plane here; a plane file must hold at least 1024 * 1024 * 4 =
// 4,194,304 bytes.
constexpr int side = 1024;

using Plane = std::vector<float>;

// Calls value(x, y) for each pixel and stores the rows one after another, so pixel (3, 2) lands at
// index 2 * 1024 + 3 = 2051.
Plane planeOf(const std::function<float(int, int)>& value)
{
    Plane plane(static_cast<size_t>(side) * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            plane[static_cast<size_t>(y) * side + x] = value(x, y);
    return plane;
}

// Lets OpenCV draw on a zeroed matrix, then copies it row by row, which gives the same layout as
// planeOf.
Plane drawn(const std::function<void(cv::Mat&)>& draw)
{
    cv::Mat m(side, side, CV_32F, cv::Scalar(0));
    draw(m);
    return Plane(m.begin<float>(), m.end<float>());
}

}  // namespace

int main(int argc, char** argv)
{
    cv::setNumThreads(0);
    std::vector<std::pair<std::string, Plane>> planes = {
        {"empty", Plane(static_cast<size_t>(side) * side, 0.0f)},
        {"one disc (a subject)", drawn([](cv::Mat& m) { cv::circle(m, {512, 512}, 200, 1.0, cv::FILLED); })},
        {"anti-diagonal lines 2 px apart", planeOf([](int x, int y) { return (x + y) % 2 == 0 ? 1.0f : 0.0f; })},
        {"diagonal lines 3 px apart", planeOf([](int x, int y) { return (x - y + 3 * side) % 3 == 0 ? 1.0f : 0.0f; })},
        {"anti-diagonal lines 1 px thick, 4 apart", planeOf([](int x, int y) { return (x + y) % 4 == 0 ? 1.0f : 0.0f; })},
        {"diagonal bands 20 px, 22 apart", planeOf([](int x, int y) { return (x + y) % 42 < 20 ? 1.0f : 0.0f; })},
        {"262,144 isolated dots", planeOf([](int x, int y) { return x % 2 == 0 && y % 2 == 0 ? 1.0f : 0.0f; })},
        {"116,281 dots 3 px apart", planeOf([](int x, int y) { return x % 3 == 0 && y % 3 == 0 ? 1.0f : 0.0f; })},
        {"horizontal lines 2 px apart", planeOf([](int, int y) { return y % 2 == 0 ? 1.0f : 0.0f; })},
        {"rings 3 px apart", planeOf([](int x, int y) {
             // Distances from the centre are cut to whole numbers before the remainder is taken:
             // 6.7 becomes 6 and is on a ring, 7.2 becomes 7 and is not.
             const int dx = x - side / 2, dy = y - side / 2;
             return static_cast<int>(std::sqrt(static_cast<double>(dx * dx + dy * dy))) % 3 == 0 ? 1.0f : 0.0f;
         })},
        {"brick wall mortar", planeOf([](int x, int y) {
             // Courses are 40 px high and bricks 80 px long, with odd courses shifted by half a
             // brick. At y = 50 the course is 1 and the shift 40, so x = 40 gives 80 % 80 = 0, a
             // vertical joint.
             const int row = y / 40, shift = row % 2 ? 40 : 0;
             return y % 40 < 6 || (x + shift) % 80 < 6 ? 1.0f : 0.0f;
         })},
        {"noise at 0.5..1", [] {
             cv::Mat m(side, side, CV_32F);
             // A fixed generator state gives the same noise on each run, so timings can be
             // compared.
             cv::theRNG().state = 7;
             cv::randu(m, 0.5, 1.0);
             return Plane(m.begin<float>(), m.end<float>());
         }()},
        {"361 hollow squares of 52 x 52 (many boxes, none a subject)", planeOf([](int x, int y) {
             // Squares repeat every 54 px, with a 1 px outline of 52 px and a 2 px gap. The last
             // one ends exactly at the edge, 18 * 54 + 52 = 1024, so 19 fit each way and 19 * 19 =
             // 361.
             const int u = x % 54, v = y % 54;
             return u < 52 && v < 52 && (u == 0 || v == 0 || u == 51 || v == 51) ? 1.0f : 0.0f;
         })},
        {"4,096 squares of 14 x 14 (lines apart)", planeOf([](int x, int y) { return x % 16 < 14 && y % 16 < 14 ? 1.0f : 0.0f; })},
    };
    for (int i = 1; i < argc; ++i) {
        Plane plane(static_cast<size_t>(side) * side);
        std::ifstream in(argv[i], std::ios::binary);
        // A file that is missing or too short leaves the stream in a failed state, which the check
        // below catches; bytes beyond one plane are not read.
        in.read(reinterpret_cast<char*>(plane.data()), static_cast<std::streamsize>(plane.size() * 4));
        if (!in) {
            std::fprintf(stderr, "subject_rule_cost: cannot read %s\n", argv[i]);
            return 1;
        }
        planes.emplace_back(argv[i], std::move(plane));
    }
    double worst = 0;
    for (const auto& [name, plane] : planes) {
        // Starts above any expected time, so the first run replaces it. The minimum is kept
        // because interruptions by other work can only lengthen a run.
        double best = 1e9;
        bool subject = false;
        for (int run = 0; run < 5; ++run) {
            const auto start = std::chrono::steady_clock::now();
            subject = outputShowsSubject(plane, side, side);
            best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        // Compares the planes' best times, so a single slow run does not set the final figure.
        worst = std::max(worst, best);
        std::printf("%8.1f ms  %-7s %s\n", best, subject ? "subject" : "none", name.c_str());
    }
    std::printf("worst %.1f ms\n", worst);
}
