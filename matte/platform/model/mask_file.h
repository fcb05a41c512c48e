#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "segmenter.h"

// The scripted segmenter's `.mask` format:
//   "NULL" as the first line     a buffer without a base address
//   "W H BYTES_PER_ROW\n"        then H rows of BYTES_PER_ROW bytes holding
//                                W little-endian float32 each, then padding
// None when the bytes are malformed or short.
std::optional<ForegroundMask> parseMaskFile(std::span<const uint8_t> bytes);
