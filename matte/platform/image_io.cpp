#include "image_io.h"

#include "files.h"

#include <png.h>
#include <zlib.h>
// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

// Frames beyond this many pixels are refused before any pixel memory is
// taken (a forged header can claim 100000 x 100000).
constexpr int64_t maxFramePixels = int64_t{1} << 27;

bool plausibleSize(int64_t width, int64_t height)
{
    return width >= 1 && height >= 1 && width <= maxFramePixels / height;
}

uint32_t bigEndian32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

bool chunkTypeIsLetters(const uint8_t* type)
{
    return std::all_of(type, type + 4, [](uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// Deflate codes at most 258 bytes in 2 bits.
constexpr int64_t maxDeflateRatio = 1032;

// Rows of filtered pixel bytes the image data must inflate to.
int64_t pngRawBytes(const uint8_t* ihdr)
{
    const int64_t width = bigEndian32(ihdr), height = bigEndian32(ihdr + 4);
    const int bitDepth = ihdr[8], colourType = ihdr[9];
    const int channels = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
    // Sides are at most 2^32 - 1, so this fits in 128 bits.
    const __int128 bytes = static_cast<__int128>(height) * (1 + (width * channels * bitDepth + 7) / 8);
    return bytes > INT64_MAX ? INT64_MAX : static_cast<int64_t>(bytes);
}

// libpng allocates a chunk's claimed length before it finds the file too
// short for it, and we allocate the declared image before libpng finds its
// data missing: a forged length or size in a tiny file costs gigabytes.
// So every chunk up to IEND must fit in the bytes that follow its header,
// and the image data must be able to inflate to the declared image. The
// walk stops at the first chunk libpng would refuse anyway (not IHDR first,
// a type that is not four letters), so junk costs no time either.
bool pngChunksFit(std::FILE* file, int64_t size)
{
    int64_t offset = 8;
    int64_t rawBytes = 0, imageDataBytes = 0;
    while (size - offset >= 8) {
        uint8_t header[8];
        if (fseeko(file, offset, SEEK_SET) != 0 || std::fread(header, 1, sizeof header, file) != sizeof header)
            return false;
        const int64_t length = bigEndian32(header);
        if (length > size - offset - 12 || !chunkTypeIsLetters(header + 4))
            return false;
        if (offset == 8) {
            uint8_t ihdr[13];
            if (std::memcmp(header + 4, "IHDR", 4) != 0 || length != sizeof ihdr ||
                std::fread(ihdr, 1, sizeof ihdr, file) != sizeof ihdr)
                return false;
            rawBytes = pngRawBytes(ihdr);
        }
        if (std::memcmp(header + 4, "IDAT", 4) == 0)
            imageDataBytes += length;
        if (std::memcmp(header + 4, "IEND", 4) == 0)
            break;
        offset += 12 + length;
    }
    return rawBytes / maxDeflateRatio <= imageDataBytes + 4096 && fseeko(file, 0, SEEK_SET) == 0;
}

// A lack of memory is never a bad frame: libpng's simplified reader says
// so only in its message ("out of memory", "insufficient memory").
void throwIfOutOfMemory(const png_image& png)
{
    std::string message(png.message);
    std::transform(message.begin(), message.end(), message.begin(), [](unsigned char c) { return std::tolower(c); });
    if (message.find("memory") != std::string::npos)
        throw std::bad_alloc();
}

// libpng's simplified reader keeps its errors in `message` instead of
// printing them, and brings every pixel format to 8-bit RGB.
std::optional<RgbImage> decodePng(std::FILE* file, int64_t size)
{
    if (!pngChunksFit(file, size))
        return std::nullopt;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_stdio(&png, file)) {
        throwIfOutOfMemory(png);
        return std::nullopt;
    }
    std::unique_ptr<png_image, decltype(&png_image_free)> release(&png, &png_image_free);
    if (!plausibleSize(png.width, png.height))
        return std::nullopt;
    png.format = PNG_FORMAT_RGB;
    RgbImage image;
    image.width = png.width;
    image.height = png.height;
    image.pixels.resize(static_cast<size_t>(image.width * image.height * 3));
    const png_color black{0, 0, 0};
    if (!png_image_finish_read(&png, &black, image.pixels.data(), 0, nullptr)) {
        throwIfOutOfMemory(png);
        return std::nullopt;
    }
    return image;
}

// libjpeg reports errors by longjmp; warnings come through emit_message.
struct JpegReader {
    JpegReader() { info.err = jpeg_std_error(&error); }
    ~JpegReader() { jpeg_destroy_decompress(&info); }
    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;

    jpeg_decompress_struct info{};
    jpeg_error_mgr error{};
    std::jmp_buf failed;
};

// Warnings that leave every coded pixel in place: stray bytes between
// segments, an unknown JFIF version, a damaged ICC profile (not used), an
// unknown Adobe colour transform code (read as the usual one). Every other
// warning means missing or damaged image data (a truncated file, a bad
// Huffman or arithmetic code, lost restart markers, a broken progression)
// and would leave part of the frame grey.
bool harmlessJpegWarning(int code)
{
    return code == JWRN_EXTRANEOUS_DATA || code == JWRN_JFIF_MAJOR || code == JWRN_BOGUS_ICC ||
           code == JWRN_ADOBE_XFORM;
}

[[noreturn]] void failJpeg(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegReader*>(info->client_data)->failed, 1);
}

void onJpegMessage(j_common_ptr info, int level)
{
    if (level < 0 && !harmlessJpegWarning(info->err->msg_code))
        failJpeg(info);
}

// Print workflows store CMYK with Adobe's inverted convention (0 is full
// ink); the rest store plain ink amounts.
void cmykToRgb(const uint8_t* cmyk, int64_t width, bool inverted, uint8_t* rgb)
{
    for (int64_t x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
        const int k = inverted ? cmyk[3] : 255 - cmyk[3];
        for (int c = 0; c < 3; ++c) {
            const int ink = inverted ? cmyk[c] : 255 - cmyk[c];
            rgb[c] = static_cast<uint8_t>((ink * k + 127) / 255);
        }
    }
}

// A row more at the end of the image, for the decoder to fill. Out of line:
// nothing of it may live in the caller's frame across the decoder's jump.
[[gnu::noinline]] uint8_t* appendRow(RgbImage& image, size_t rowBytes)
{
    image.pixels.resize(image.pixels.size() + rowBytes);
    return image.pixels.data() + image.pixels.size() - rowBytes;
}

// Reads the file as it goes, so its size costs no memory; the image is
// the default (accurate) IDCT with smooth chroma upsampling.
std::optional<RgbImage> decodeJpeg(std::FILE* file)
{
    JpegReader reader;
    RgbImage image;
    std::vector<uint8_t> cmykRow;
    // Nothing with a destructor is created between here and the last call
    // into libjpeg; the jump lands here and the destructors run on return.
    if (setjmp(reader.failed)) {
        if (reader.error.msg_code == JERR_OUT_OF_MEMORY)
            throw std::bad_alloc();
        return std::nullopt;
    }
    jpeg_decompress_struct& info = reader.info;
    reader.error.error_exit = failJpeg;
    reader.error.emit_message = onJpegMessage;
    // Set first: creating the decoder allocates, and may fail through it.
    info.client_data = &reader;
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    if (!plausibleSize(info.image_width, info.image_height))
        return std::nullopt;
    image.width = info.image_width;
    image.height = info.image_height;
    // Grown row by row as the data decodes: a forged size in a short file
    // touches no more memory than the rows it really has.
    const auto rowBytes = static_cast<size_t>(image.width * 3);
    image.pixels.reserve(rowBytes * static_cast<size_t>(image.height));
    if (cmyk)
        cmykRow.resize(static_cast<size_t>(image.width * 4));
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
        uint8_t* rgb = appendRow(image, rowBytes);
        JSAMPROW row = cmyk ? cmykRow.data() : rgb;
        if (jpeg_read_scanlines(&info, &row, 1) != 1)
            return std::nullopt;
        if (cmyk)
            cmykToRgb(cmykRow.data(), image.width, info.saw_Adobe_marker, rgb);
    }
    jpeg_finish_decompress(&info);
    return image;
}

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FileStream = std::unique_ptr<std::FILE, FileCloser>;

// The format comes from the first bytes, whatever the name says.
std::optional<RgbImage> decodeImageStream(std::FILE* file, int64_t size)
{
    static constexpr uint8_t pngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    uint8_t head[8]{};
    const size_t got = std::fread(head, 1, sizeof head, file);
    if (fseeko(file, 0, SEEK_SET) != 0)
        return std::nullopt;
    if (got == sizeof pngSignature && std::memcmp(head, pngSignature, sizeof pngSignature) == 0)
        return decodePng(file, size);
    if (got >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff)
        return decodeJpeg(file);
    return std::nullopt;
}

}  // namespace

std::optional<RgbImage> decodeImageBytes(std::span<const uint8_t> bytes)
{
    if (bytes.empty())
        return std::nullopt;
    const FileStream file(fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb"));
    if (!file)
        return std::nullopt;
    return decodeImageStream(file.get(), static_cast<int64_t>(bytes.size()));
}

std::optional<RgbImage> decodeImageFile(const std::string& path)
{
    std::optional<OpenedFile> opened = openRegularFile(path);
    if (!opened)
        return std::nullopt;
    // fdopen fails only for want of memory, and leaves the descriptor open.
    const FileStream file(fdopen(opened->fd.get(), "rb"));
    if (!file)
        throw std::bad_alloc();
    opened->fd.release();
    return decodeImageStream(file.get(), opened->size);
}

namespace {

// The encoder's state, for libpng's callbacks: where the bytes go, and
// whether memory ran out (libpng's or zlib's, or the output's), which is
// a lack of memory, never an image that cannot be encoded.
struct PngOutput {
    std::vector<uint8_t> bytes;
    bool outOfMemory = false;
};

void appendToVector(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<PngOutput*>(png_get_io_ptr(png));
    try {
        out->bytes.insert(out->bytes.end(), data, data + length);
    } catch (const std::bad_alloc&) {
        out->outOfMemory = true;
        png_error(png, "out of memory");  // no exception may cross libpng
    }
}

void noFlush(png_structp) {}

png_voidp allocateForPng(png_structp png, png_alloc_size_t size)
{
    void* memory = std::malloc(size);
    if (!memory)
        static_cast<PngOutput*>(png_get_mem_ptr(png))->outOfMemory = true;
    return memory;
}

void freeForPng(png_structp, png_voidp memory)
{
    std::free(memory);
}

// Errors end the encode through the jump below; warnings (libpng prints
// them by default) are not the run's to show.
[[noreturn]] void failPng(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void ignorePngWarning(png_structp, png_const_charp) {}

struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    explicit PngWriter(PngOutput& out)
    {
        png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, nullptr, failPng, ignorePngWarning, &out,
                                        allocateForPng, freeForPng);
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
    PngOutput out;
    if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX ||
        static_cast<uint64_t>(width) * static_cast<uint64_t>(height) != gray.size())
        return {};
    PngWriter writer(out);
    if (!writer.info)
        throw std::bad_alloc();  // libpng could not allocate its state
    // libpng reports errors by longjmp; nothing with a destructor is live
    // between here and the end of the encode except `out` and `writer`,
    // which are declared before the jump point.
    if (setjmp(png_jmpbuf(writer.png))) {
        if (out.outOfMemory)
            throw std::bad_alloc();
        return {};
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
    return std::move(out.bytes);
}
