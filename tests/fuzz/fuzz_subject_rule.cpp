// The subject rule on model outputs of any values (NaN, infinities, any
// float) and any make-up: a tile of the input's floats laid over the output
// at any scale, under drawn lines, boxes and scattered dots of any value.
// Outputs of another size are refused with std::invalid_argument; nothing
// else throws or reads outside the output (AddressSanitizer watches).
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <vector>

#include "fuzz_support.h"
#include "platform/model/subject_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteReader in{data, size};
    const uint8_t sizeChoice = in.take<uint8_t>();
    if (sizeChoice % 16 == 0) {
        // Sizes that do not match the values: refused, never read.
        std::vector<float> other(static_cast<size_t>(in.take<uint16_t>()));
        const int64_t width = in.take<uint16_t>(), height = in.take<uint16_t>();
        try {
            outputShowsSubject(other, width, height);
            if (other.size() != static_cast<size_t>(width * height) || width < 1 || height < 1)
                __builtin_trap();
        } catch (const std::invalid_argument&) {
        }
        return 0;
    }
    // Outputs of other sides than 1024 as well, the rule's sizes scaled.
    const int width = sizeChoice % 16 == 1 ? 320 + in.take<uint8_t>() * 4 : 1024;
    const int height = sizeChoice % 16 == 1 ? 240 + in.take<uint8_t>() * 4 : 1024;
    const int tileWidth = 1 + in.take<uint8_t>() % 64, tileHeight = 1 + in.take<uint8_t>() % 64;
    const int scale = 1 + in.take<uint8_t>() % 32;
    std::vector<float> tile(static_cast<size_t>(tileWidth * tileHeight));
    for (float& v : tile)
        v = in.take<float>();
    cv::Mat output(height, width, CV_32F);
    for (int y = 0; y < height; ++y) {
        float* row = output.ptr<float>(y);
        const float* from = tile.data() + static_cast<size_t>((y / scale) % tileHeight) * tileWidth;
        for (int x = 0; x < width; ++x)
            row[x] = from[(x / scale) % tileWidth];
    }
    // Shapes: lines, filled boxes and dot grids, each of any value.
    for (int shapes = in.take<uint8_t>() % 48; shapes > 0 && in.size > 0; --shapes) {
        const uint8_t kind = in.take<uint8_t>() % 3;
        const cv::Point a(in.take<uint16_t>() % width, in.take<uint16_t>() % height);
        const cv::Point b(in.take<uint16_t>() % width, in.take<uint16_t>() % height);
        const float value = in.take<float>();
        const int thickness = 1 + in.take<uint8_t>() % 40;
        if (kind == 0) {
            cv::line(output, a, b, value, thickness, cv::LINE_8);
        } else if (kind == 1) {
            cv::rectangle(output, a, b, value, cv::FILLED);
        } else {
            const int step = 2 + thickness % 8;
            for (int y = std::min(a.y, b.y); y <= std::max(a.y, b.y); y += step)
                for (int x = std::min(a.x, b.x); x <= std::max(a.x, b.x); x += step)
                    output.at<float>(y, x) = value;
        }
    }
    outputShowsSubject(std::span<const float>(output.ptr<float>(), static_cast<size_t>(width) * height), width, height);
    return 0;
}
