#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "memory.h"

// 8-bit RGB, rows packed (3 * width bytes each), top row first.
struct RgbImage {
    int64_t width = 0;
    int64_t height = 0;
    FrameVector<uint8_t> pixels;
};

// First image of a JPEG or PNG file at its stored size, orientation tag
// ignored, any pixel format brought to 8-bit RGB. None when the file is not
// a decodable image; std::bad_alloc when memory (or a file descriptor) runs
// out on the way, which says nothing of the file.
std::optional<RgbImage> decodeImageFile(const std::string& path);
std::optional<RgbImage> decodeImageBytes(std::span<const uint8_t> bytes);

// Encoder settings (libpng filter mask, zlib level and strategy). The
// defaults suit mattes: mostly flat, with soft edges.
struct PngEncoding {
    int filters;
    int level;
    int strategy;
};
extern const PngEncoding mattePngEncoding;

// 8-bit gray PNG of width x height bytes; empty when it cannot be encoded,
// std::bad_alloc when memory runs out.
std::vector<uint8_t> encodeGrayPng(std::span<const uint8_t> gray, int64_t width, int64_t height,
                                   const PngEncoding& encoding = mattePngEncoding);
