#include "image_io.h"

#include <png.h>
#include <zlib.h>

#include <climits>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

std::optional<RgbImage> decodeImageFile(const std::string& path)
{
    // The decoder's own warnings would add lines to standard error.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    cv::Mat bgr;
    try {
        bgr = cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
    if (bgr.empty() || bgr.type() != CV_8UC3)
        return std::nullopt;
    RgbImage image;
    image.width = bgr.cols;
    image.height = bgr.rows;
    image.pixels.resize(static_cast<size_t>(image.width * image.height * 3));
    cv::Mat rgb(bgr.rows, bgr.cols, CV_8UC3, image.pixels.data());
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return image;
}

namespace {

void appendToVector(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void noFlush(png_structp) {}

struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngWriter()
    {
        png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        if (png)
            info = png_create_info_struct(png);
    }
    ~PngWriter() { png_destroy_write_struct(&png, &info); }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;
};

}  // namespace

std::vector<uint8_t> encodeGrayPng(std::span<const uint8_t> gray, int64_t width, int64_t height)
{
    std::vector<uint8_t> out;
    if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX ||
        static_cast<uint64_t>(width) * static_cast<uint64_t>(height) != gray.size())
        return out;
    PngWriter writer;
    if (!writer.info)
        return out;
    // libpng reports errors by longjmp; nothing with a destructor is live
    // between here and the end of the encode except `out` and `writer`,
    // which are declared before the jump point.
    if (setjmp(png_jmpbuf(writer.png))) {
        out.clear();
        return out;
    }
    png_set_write_fn(writer.png, &out, appendToVector, noFlush);
    png_set_IHDR(writer.png, writer.info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Mattes are mostly flat with soft edges: one cheap filter and run-length
    // coding keep the files small at a fraction of the default cost.
    png_set_filter(writer.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_strategy(writer.png, Z_RLE);
    png_set_compression_level(writer.png, 1);
    png_write_info(writer.png, writer.info);
    for (int64_t y = 0; y < height; ++y)
        png_write_row(writer.png, gray.data() + y * width);
    png_write_end(writer.png, nullptr);
    return out;
}
