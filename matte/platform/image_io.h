#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// 8-bit RGB, rows packed (3 * width bytes each), top row first.
struct RgbImage {
    int64_t width = 0;
    int64_t height = 0;
    std::vector<uint8_t> pixels;
};

// First image of a JPEG or PNG file at its stored size, orientation tag
// ignored, any pixel format brought to 8-bit RGB. None when the file is not
// a decodable image.
std::optional<RgbImage> decodeImageFile(const std::string& path);

// 8-bit gray PNG of width x height bytes; empty when it cannot be encoded.
std::vector<uint8_t> encodeGrayPng(std::span<const uint8_t> gray, int64_t width, int64_t height);
