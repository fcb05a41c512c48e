// Per-frame cost of kavmask's stages other than the model, on real frames:
// decoding (JPEG and PNG), shaping + smoothing + quantisation, PNG encoding
// (with the shipped settings and alternatives). Prints medians in ms.
//
//   matte_stages FRAMES_DIR [ITERATIONS]   (FRAMES_DIR: 1920x1080 JPEG frames)

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "mask_shaping.h"
#include "motion_smoothing.h"
#include "platform/motion/motion.h"
#include "platform/image_io.h"

namespace {

// Times every call of body on its own, sorts the times and returns the one at size / 2, so a slow
// first call or a stray interruption hardly moves the result. With 30 iterations that is index 15,
// the upper of the two middle values; nothing is averaged. It needs at least one iteration. The
// index passed to body lets a stage cycle through several inputs.
double medianMs(int iterations, const std::function<void(int)>& body)
{
    std::vector<double> times;
    for (int i = 0; i < iterations; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body(i);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// A soft matte like the model's: a few blobs with blurred edges.
FrameVector<float> softMask(int width, int height, int shift)
{
    // The shift moves the two ellipses in opposite directions, so masks made with different shifts
    // differ as those of a moving scene do. At 1920x1080 and shift 0 the centres are at x = 640
    // and x = 1280, with half-axes of 192x360 and 137x270.
    cv::Mat mask(height, width, CV_32F, cv::Scalar(0));
    cv::ellipse(mask, {width / 3 + shift, height / 2}, {width / 10, height / 3}, 0, 0, 360, cv::Scalar(1), -1);
    cv::ellipse(mask, {2 * width / 3 - shift, height / 2}, {width / 14, height / 4}, 0, 0, 360, cv::Scalar(1), -1);
    // A kernel size of {0, 0} makes OpenCV derive it from sigma, which grows with the width: 9.6
    // pixels at 1920.
    cv::GaussianBlur(mask, mask, {0, 0}, width / 200.0);
    return FrameVector<float>(mask.begin<float>(), mask.end<float>());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: matte_stages FRAMES_DIR [ITERATIONS]\n");
        return 2;
    }
    const int iterations = argc > 2 ? std::atoi(argv[2]) : 30;
    std::vector<std::string> jpegs, pngs;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1]))
        if (entry.path().extension() == ".jpg")
            jpegs.push_back(entry.path().string());
    // Directory order is unspecified. Sorting makes runs repeatable and makes jpegs[0] and
    // jpegs[1] neighbours in name order, which the motion stages below rely on.
    std::sort(jpegs.begin(), jpegs.end());
    // Leaves before the temporary directory is made, so there is nothing to clean up.
    if (jpegs.empty())
        return 1;
    const auto tmp = std::filesystem::temp_directory_path() / "matte_stages_png";
    std::filesystem::create_directories(tmp);
    for (size_t i = 0; i < jpegs.size(); ++i) {
        pngs.push_back((tmp / (std::to_string(i) + ".png")).string());
        // The PNGs hold the pixels decoded from the JPEGs, so both decoding figures are for the
        // same pictures and differ by format alone.
        cv::imwrite(pngs.back(), cv::imread(jpegs[i]));
    }

    // The first frame's size sets the size of the masks and of the output buffer for the whole
    // run.
    const auto first = decodeImageFile(jpegs[0]);
    const int64_t w = first->width, h = first->height;
    std::printf("frames: %zu JPEG (%lldx%lld) and the same as PNG, %d iterations, medians\n", jpegs.size(),
                static_cast<long long>(w), static_cast<long long>(h), iterations);

    // The index wraps round the list: with 8 frames, iteration 9 decodes frame 1 again.
    const double jpegMs = medianMs(iterations, [&](int i) { decodeImageFile(jpegs[static_cast<size_t>(i) % jpegs.size()]); });
    const double pngMs = medianMs(iterations, [&](int i) { decodeImageFile(pngs[static_cast<size_t>(i) % pngs.size()]); });
    std::printf("decode JPEG                        %7.2f ms\n", jpegMs);
    std::printf("decode PNG                         %7.2f ms\n", pngMs);

    // Masks at the frame's size (the model's path) and at 1024x1024 (resampled).
    const std::vector<FrameVector<float>> masks{softMask(static_cast<int>(w), static_cast<int>(h), 0),
                                                softMask(static_cast<int>(w), static_cast<int>(h), 40)};
    const FrameVector<float> square = softMask(1024, 1024, 20);
    // Starting from the other mask gives the very first iteration a previous matte to smooth
    // against, so every timed call does the smoothing work.
    FrameVector<float> previous = masks[1];
    FrameVector<uint8_t> bytes(static_cast<size_t>(w * h));
    const double shapeMs = medianMs(iterations, [&](int i) {
        const FrameVector<float>& m = masks[static_cast<size_t>(i) % 2];
        // The clearing is inside the timed body, so its cost is part of the printed figure.
        std::fill(bytes.begin(), bytes.end(), 0);
        // The result becomes the next call's previous matte. As the input alternates between
        // shifts 0 and 40, each call blends a matte with one whose blobs lie elsewhere.
        previous = shapeMask({m.data(), w, h, w}, w, h, 0.1f, 0.3f, 0.35f, &previous, bytes);
    });
    const double resampleMs = medianMs(iterations, [&](int) {
        std::fill(bytes.begin(), bytes.end(), 0);
        // The mask keeps its own 1024-sample rows while the output stays w x h, so unlike the loop
        // above this one also pays for resampling.
        previous = shapeMask({square.data(), 1024, 1024, 1024}, w, h, 0.1f, 0.3f, 0.35f, &previous, bytes);
    });
    std::printf("shape + smooth + quantise          %7.2f ms   (mask at frame size)\n", shapeMs);
    std::printf("shape + smooth + quantise          %7.2f ms   (1024x1024 mask resampled)\n", resampleMs);

    // By the labels, the second row changes only the filter and the third only the strategy
    // against the first, so each difference in time or size has a single cause.
    const struct {
        const char* label;
        PngEncoding encoding;
    } encodings[] = {
        {"PNG encode (shipped: SUB, level 1, RLE)", mattePngEncoding},
        {"PNG encode (NONE, level 1, RLE)", {PNG_FILTER_NONE, 1, Z_RLE}},
        {"PNG encode (SUB, level 1, default)", {PNG_FILTER_SUB, 1, Z_DEFAULT_STRATEGY}},
        {"PNG encode (libpng defaults, level 6)", {PNG_ALL_FILTERS, 6, Z_DEFAULT_STRATEGY}},
    };
    for (const auto& e : encodings) {
        // All settings compress the same bytes, the matte left by the last resampling call, so the
        // sizes can be compared directly.
        size_t size = 0;
        const double ms = medianMs(iterations, [&](int) { size = encodeGrayPng(bytes, w, h, e.encoding).size(); });
        std::printf("%-42s %7.2f ms  %8zu bytes\n", e.label, ms, size);
    }

    // The motion's stages (fast mode, --motion-smooth), on consecutive frames.
    const auto second = decodeImageFile(jpegs[std::min<size_t>(1, jpegs.size() - 1)]);
    // Each stage keeps the result of its last iteration in an optional, and the next stage reads
    // it. The order therefore matters: moving a stage above its source would dereference an empty
    // optional.
    for (const FlowDetail detail : {FlowDetail::fast, FlowDetail::fine}) {
        const char* name = detail == FlowDetail::fast ? "fast" : "fine";
        std::optional<FlowImage> a, b;
        const double imageMs = medianMs(iterations, [&](int) { a = flowImageOf(*first, detail); });
        // Prepared outside the timer, since it is the same work as the image just measured.
        b = flowImageOf(*second, detail);
        std::optional<FrameMotion> motion;
        const double flowMs = medianMs(iterations, [&](int) { motion = motionBetween(*a, *b, detail); });
        std::optional<TrustedMotion> trusted;
        const double trustMs = medianMs(iterations, [&](int) { trusted = trustedMotionOf(*motion, *a, *b); });
        // The last field is a row length in bytes, hence 4 per float.
        ForegroundMask mask{masks[0], w, h, w * 4};
        std::optional<ForegroundMask> carried;
        const double carryMs = medianMs(iterations, [&](int) { carried = carryForward(mask, *motion); });
        const double driftMs = medianMs(iterations, [&](int) { carryDrift(*carried, *motion); });
        std::optional<FrameVector<float>> here;
        const double subjectMs = medianMs(iterations, [&](int) { here = subjectOnFlow(masks[0], w, h, *motion); });
        std::optional<MovedMatte> moved;
        const double moveMs = medianMs(iterations, [&](int) { moved = moveToLater(masks[1], w, h, *trusted, *here); });
        // One moved matte serves as both pointer arguments, so a single move is enough to set up
        // this stage.
        const double smoothMs = medianMs(iterations, [&](int) { smoothAlongMotion(masks[0], &*moved, &*moved, 0.35f); });
        std::printf("%s flow: image %.2f, both ways %.2f, trust %.2f ms\n", name, imageMs, flowMs, trustMs);
        std::printf("%s flow: carry %.2f, drift %.2f, subject on flow %.2f, move %.2f, smooth %.2f ms\n", name, carryMs,
                    driftMs, subjectMs, moveMs, smoothMs);
    }
    const double thumbMs = medianMs(iterations, [&](int) { thumbnailOf(*first); });
    std::printf("thumbnail %.2f ms\n", thumbMs);
    std::filesystem::remove_all(tmp);
    return 0;
}
