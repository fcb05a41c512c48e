/*
 * Turns a mask file's bytes into a ForegroundMask: the first line gives either an unreadable mask
 * or three counts, which must agree with each other and with the bytes after them before memory is
 * taken and the rows are copied, padding included.
 */
#include "mask_file.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <string_view>

namespace {

// Plain decimal, no sign, no spaces, at most 18 digits.
bool parseCount(std::string_view text, int64_t& value)
{
    // from_chars would accept a leading minus, so a digit must come first; 18 digits always fit in
    // int64_t.
    if (text.empty() || text.size() > 18 || text.front() < '0' || text.front() > '9')
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<ForegroundMask> parseMaskFile(std::span<const uint8_t> bytes)
{
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const size_t newline = text.find('\n');
    // Without a newline this is the whole text, so a bare NULL still passes.
    const std::string_view header = text.substr(0, newline);
    ForegroundMask mask;
    if (header == "NULL") {
        mask.readable = false;
        return mask;
    }
    if (newline == std::string_view::npos)
        return std::nullopt;
    const size_t space1 = header.find(' ');
    const size_t space2 = space1 == std::string_view::npos ? space1 : header.find(' ', space1 + 1);
    if (space2 == std::string_view::npos || !parseCount(header.substr(0, space1), mask.width) ||
        !parseCount(header.substr(space1 + 1, space2 - space1 - 1), mask.height) ||
        !parseCount(header.substr(space2 + 1), mask.bytesPerRow))
        return std::nullopt;
    // The plane must hold every row it claims, at least width floats each.
    int64_t payload = 0;
    // Dividing the row size avoids overflow in width * 4. Extra bytes after the last row are
    // refused like missing ones.
    if (mask.width < 1 || mask.height < 1 || mask.bytesPerRow / 4 < mask.width ||
        __builtin_mul_overflow(mask.height, mask.bytesPerRow, &payload) ||
        static_cast<int64_t>(bytes.size() - newline - 1) != payload)
        return std::nullopt;

    // Rounded up, as rows need not be multiples of 4 bytes: 2 rows of 5 make 10 bytes, held in 3
    // floats.
    mask.pixels.resize(static_cast<size_t>((payload + 3) / 4));
    std::memcpy(mask.pixels.data(), bytes.data() + newline + 1, static_cast<size_t>(payload));
    if constexpr (std::endian::native == std::endian::big) {
        for (float& v : mask.pixels)
            v = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<uint32_t>(v)));
    }
    return mask;
}
