/*
 * Turns the JSON text of a preprocessor configuration into an ImageProcessor. parseImageProcessor
 * goes through the padding, resize, rescale and normalise steps, each governed by a flag, and the
 * helpers read and check single values. A value that cannot be used is thrown as
 * std::invalid_argument inside the parse and leaves as the failure text with no result, so a
 * caller gets a whole description or none.
 */
#include "image_processor.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace {

using Json = nlohmann::json;

// PIL's numbering of its filters, which the processors use; Hamming has
// no counterpart among OpenCV's.
std::optional<ResizeFilter> filterNumbered(int64_t number)
{
    // The numbers are part of the file format and must not follow the enum's order. 5, Hamming,
    // falls to the default and is refused by the caller.
    switch (number) {
    case 0: return ResizeFilter::nearest;
    case 1: return ResizeFilter::lanczos;
    case 2: return ResizeFilter::bilinear;
    case 3: return ResizeFilter::bicubic;
    case 4: return ResizeFilter::box;
    default: return std::nullopt;
    }
}

bool flag(const Json& config, const char* key, bool byDefault)
{
    const auto it = config.find(key);
    // An explicit null counts as a key left out.
    if (it == config.end() || it->is_null())
        return byDefault;
    if (!it->is_boolean())
        throw std::invalid_argument(std::string(key) + " không phải true hay false");
    return it->get<bool>();
}

// One number for all three channels, or one each.
std::array<float, 3> perChannel(const Json& config, const char* key)
{
    const auto it = config.find(key);
    if (it == config.end())
        throw std::invalid_argument(std::string("thiếu ") + key);
    std::array<float, 3> values{};
    if (it->is_number()) {
        // A single 0.5 becomes 0.5, 0.5, 0.5.
        values.fill(it->get<float>());
    } else if (it->is_array() && it->size() == 3 && std::all_of(it->begin(), it->end(), [](const Json& v) {
                   return v.is_number();
               })) {
        for (size_t c = 0; c < 3; ++c)
            values[c] = (*it)[c].get<float>();
    } else {
        throw std::invalid_argument(std::string(key) + " không phải một hay ba số");
    }
    if (!std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); }))
        throw std::invalid_argument(std::string(key) + " không hữu hạn");
    return values;
}

// 0 stands for a side not given, which cannot be confused with a real one since given sides must
// be 1 to 16384.
int64_t side(const Json& size, const char* key)
{
    const auto it = size.find(key);
    if (it == size.end())
        return 0;
    // The type is tested before get(), whose own exception on a string would be reported as text
    // that is not JSON.
    if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > 16384)
        throw std::invalid_argument(std::string("size.") + key + " không phải số điểm ảnh");
    return it->get<int64_t>();
}

}  // namespace

std::optional<ImageProcessor> parseImageProcessor(std::string_view text, std::string& failure)
{
    try {
        const Json config = Json::parse(text);
        if (!config.is_object())
            throw std::invalid_argument("không phải một đối tượng JSON");
        ImageProcessor processor;
        if (flag(config, "do_pad", false))
            throw std::invalid_argument("do_pad: kavmask không đệm ảnh");
        // Without resizing, the width and height stay 0 and the filter keeps its default, whatever
        // the file says of them.
        if (flag(config, "do_resize", true)) {
            const auto size = config.find("size");
            // "shortest_edge" and the like keep the frame's shape: the
            // graph must then fix the size.
            if (size != config.end() && size->is_object()) {
                processor.width = side(*size, "width");
                processor.height = side(*size, "height");
                // One side alone does not fix a shape, so both are given or neither.
                if ((processor.width == 0) != (processor.height == 0))
                    throw std::invalid_argument("size chỉ có width hay height");
            }
            if (const auto resample = config.find("resample"); resample != config.end()) {
                const auto filter = resample->is_number_integer() ? filterNumbered(resample->get<int64_t>()) : std::nullopt;
                if (!filter)
                    throw std::invalid_argument("resample " + resample->dump() + ": kavmask không có bộ lọc này");
                processor.filter = *filter;
            }
        }
        processor.rescale = 1.0;
        if (flag(config, "do_rescale", true)) {
            // Brings bytes to 0 to 1: 255 becomes 1.0. With do_rescale false the factor stays 1.0
            // and values keep their range.
            processor.rescale = 1.0 / 255;
            if (const auto factor = config.find("rescale_factor"); factor != config.end()) {
                if (!factor->is_number() || !std::isfinite(factor->get<double>()) || factor->get<double>() <= 0)
                    throw std::invalid_argument("rescale_factor không phải số dương");
                processor.rescale = factor->get<double>();
            }
        }
        // When switched off, the mean of 0 and deviation of 1 stay, which change nothing.
        if (flag(config, "do_normalize", true)) {
            processor.mean = perChannel(config, "image_mean");
            processor.std = perChannel(config, "image_std");
            // Normalising divides by the deviation, so a 0 in one channel is refused here.
            if (std::any_of(processor.std.begin(), processor.std.end(), [](float v) { return v == 0; }))
                throw std::invalid_argument("image_std có số 0");
        }
        return processor;
    } catch (const Json::exception&) {
        failure = "không phải JSON";
    } catch (const std::invalid_argument& error) {
        failure = error.what();
    }
    return std::nullopt;
}
