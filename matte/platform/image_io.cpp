#include "image_io.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

namespace {

// Frames beyond this many pixels are refused before any pixel memory is
// taken (a forged header can claim 100000 x 100000).
constexpr int64_t maxFramePixels = int64_t{1} << 28;

std::optional<std::vector<uint8_t>> readWholeFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* f) { close(*f); });
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0)
        return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        done += static_cast<size_t>(n);
    }
    return bytes;
}

bool plausibleSize(int64_t width, int64_t height)
{
    return width >= 1 && height >= 1 && width <= maxFramePixels / height;
}

// libpng's simplified reader keeps its errors in `message` instead of
// printing them, and brings every pixel format to 8-bit RGB.
std::optional<RgbImage> decodePng(const std::vector<uint8_t>& bytes)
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
std::optional<RgbImage> decodeJpeg(const std::vector<uint8_t>& bytes)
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

std::optional<RgbImage> decodeImageFile(const std::string& path)
{
    const std::optional<std::vector<uint8_t>> bytes = readWholeFile(path);
    if (!bytes)
        return std::nullopt;
    static constexpr uint8_t pngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (bytes->size() >= sizeof pngSignature && std::memcmp(bytes->data(), pngSignature, sizeof pngSignature) == 0)
        return decodePng(*bytes);
    if (bytes->size() >= 3 && (*bytes)[0] == 0xff && (*bytes)[1] == 0xd8 && (*bytes)[2] == 0xff)
        return decodeJpeg(*bytes);
    return std::nullopt;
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
