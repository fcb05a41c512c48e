// A stand-in segmentation for hosts and tests: the mask of frame NAME is read
// from NAME.mask beside it, so every mask of a run is known in advance.
//
//   no NAME.mask          no subject
//   first line "NULL"     a buffer without a base address
//   "W H BYTES_PER_ROW\n" then H rows of BYTES_PER_ROW bytes, little-endian
//                         float32, floats past W in a row are padding

#include <bit>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "../run_driver.h"
#include "segmenter.h"

struct Segmenter {};

void SegmenterDeleter::operator()(Segmenter* segmenter) const noexcept
{
    std::default_delete<Segmenter>()(segmenter);
}

SegmenterOpening openSegmenter()
{
    return {SegmenterHandle(std::make_unique<Segmenter>().release()), {}};
}

namespace {

// Plain decimal, no sign, no spaces, at most 18 digits.
bool parseCount(std::string_view text, int64_t& value)
{
    if (text.empty() || text.size() > 18 || text.front() < '0' || text.front() > '9')
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

[[noreturn]] void malformed(const std::string& path)
{
    exitWithError("file mask hỏng " + path);
}

}  // namespace

std::optional<ForegroundMask> foregroundMask(Segmenter&, const RgbImage&, const std::string& framePath)
{
    const std::string path = framePath + ".mask";
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;

    std::string header;
    if (!std::getline(file, header))
        malformed(path);
    ForegroundMask mask;
    if (header == "NULL") {
        mask.readable = false;
        return mask;
    }
    const size_t space1 = header.find(' ');
    const size_t space2 = space1 == std::string::npos ? space1 : header.find(' ', space1 + 1);
    if (space2 == std::string::npos || file.eof() ||
        !parseCount(std::string_view(header).substr(0, space1), mask.width) ||
        !parseCount(std::string_view(header).substr(space1 + 1, space2 - space1 - 1), mask.height) ||
        !parseCount(std::string_view(header).substr(space2 + 1), mask.bytesPerRow))
        malformed(path);
    // The plane must hold every row it claims, at least width floats each.
    int64_t payload = 0;
    if (mask.width < 1 || mask.height < 1 || mask.bytesPerRow / 4 < mask.width ||
        __builtin_mul_overflow(mask.height, mask.bytesPerRow, &payload))
        malformed(path);

    const std::streampos start = file.tellg();
    file.seekg(0, std::ios::end);
    if (file.tellg() - start != payload)
        malformed(path);
    file.seekg(start);

    mask.pixels.resize(static_cast<size_t>((payload + 3) / 4));
    if (!file.read(reinterpret_cast<char*>(mask.pixels.data()), payload))
        malformed(path);
    if constexpr (std::endian::native == std::endian::big) {
        for (float& v : mask.pixels)
            v = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<uint32_t>(v)));
    }
    return mask;
}
