#include "image_io.h"

#include "files.h"

#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <memory>

namespace {

// Frames beyond this many pixels are refused before any pixel memory is
// taken (a forged header can claim 100000 x 100000).
constexpr int64_t maxFramePixels = int64_t{1} << 27;

bool plausibleSize(int64_t width, int64_t height)
{
    return width >= 1 && height >= 1 && width <= maxFramePixels / height;
}

// libpng's simplified reader keeps its errors in `message` instead of
// printing them, and brings every pixel format to 8-bit RGB.
std::optional<RgbImage> decodePng(std::span<const uint8_t> bytes)
{
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
        return std::nullopt;
    std::unique_ptr<png_image, decltype(&png_image_free)> release(&png, &png_image_free);
    if (!plausibleSize(png.width, png.height))
        return std::nullopt;
    png.format = PNG_FORMAT_RGB;
    RgbImage image;
    image.width = png.width;
    image.height = png.height;
    image.pixels.resize(static_cast<size_t>(image.width * image.height * 3));
    const png_color black{0, 0, 0};
    if (!png_image_finish_read(&png, &black, image.pixels.data(), 0, nullptr))
        return std::nullopt;
    return image;
}

struct TurboJpegDeleter {
    void operator()(void* handle) const noexcept { tjDestroy(handle); }
};

// A warning (truncated or corrupt data) counts as a failed decode: a
// partly grey frame would give a wrong matte without a word.
std::optional<RgbImage> decodeJpeg(std::span<const uint8_t> bytes)
{
    const std::unique_ptr<void, TurboJpegDeleter> handle(tjInitDecompress());
    if (!handle)
        return std::nullopt;
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle.get(), bytes.data(), bytes.size(), &width, &height, &subsampling, &colorspace) != 0 ||
        !plausibleSize(width, height))
        return std::nullopt;
    RgbImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<size_t>(image.width * image.height * 3));
    if (tjDecompress2(handle.get(), bytes.data(), bytes.size(), image.pixels.data(), width, 0, height, TJPF_RGB,
                      TJFLAG_STOPONWARNING) != 0)
        return std::nullopt;
    return image;
}

}  // namespace

std::optional<RgbImage> decodeImageBytes(std::span<const uint8_t> bytes)
{
    static constexpr uint8_t pngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (bytes.size() >= sizeof pngSignature && std::memcmp(bytes.data(), pngSignature, sizeof pngSignature) == 0)
        return decodePng(bytes);
    if (bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff)
        return decodeJpeg(bytes);
    return std::nullopt;
}

std::optional<RgbImage> decodeImageFile(const std::string& path)
{
    const std::optional<std::vector<uint8_t>> bytes = readFileBytes(path);
    if (!bytes)
        return std::nullopt;
    return decodeImageBytes(*bytes);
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

// One cheap filter and run-length coding: on 1080p mattes about a fifth of
// the default settings' time for files about twice as large, still tens
// of kilobytes (bench/matte_stages).
const PngEncoding mattePngEncoding{PNG_FILTER_SUB, 1, Z_RLE};

std::vector<uint8_t> encodeGrayPng(std::span<const uint8_t> gray, int64_t width, int64_t height,
                                   const PngEncoding& encoding)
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
    png_set_filter(writer.png, PNG_FILTER_TYPE_BASE, encoding.filters);
    png_set_compression_strategy(writer.png, encoding.strategy);
    png_set_compression_level(writer.png, encoding.level);
    png_write_info(writer.png, writer.info);
    for (int64_t y = 0; y < height; ++y)
        png_write_row(writer.png, gray.data() + y * width);
    png_write_end(writer.png, nullptr);
    return out;
}
