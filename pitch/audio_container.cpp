#include "audio_container.h"

#include <algorithm>
#include <cstring>

// Why real samples never match: read as raw little-endian floats, each
// header holds a value no audio signal has where a check requires it.
// "RIFF", "FORM", "fLaC" and "OggS" are a first sample of 12690.3, 2.2e8,
// 225.3 and 9.9e11. "RF64" (1.7e-7) is a quiet sample, but its WAV must
// also have "WAVE" as the third (3428.1); AIFF's third is "AIFF" (12690.3)
// or "AIFC" (198.3). "ID3" with a version of 2 to 4 is a first sample of
// 1.3e-37 to 2.1e-36, far below the quietest step of any converter short
// of an exact zero, and the next six bytes must hold the tag's layout.

namespace {

bool startsWith(std::span<const uint8_t> bytes, size_t at, std::string_view text)
{
    return bytes.size() >= at + text.size() && std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

// RIFF or RF64, a size, then the WAVE form and a chunk id of four
// printable ASCII characters ("fmt ", "JUNK", "ds64", ...).
bool isWav(std::span<const uint8_t> b)
{
    return (startsWith(b, 0, "RIFF") || startsWith(b, 0, "RF64")) && startsWith(b, 8, "WAVE") && b.size() >= 16 &&
           std::all_of(b.begin() + 12, b.begin() + 16, [](uint8_t c) { return c >= 0x20 && c < 0x7f; });
}

bool isAiff(std::span<const uint8_t> b)
{
    return startsWith(b, 0, "FORM") && (startsWith(b, 8, "AIFF") || startsWith(b, 8, "AIFC"));
}

// The stream marker, then the first metadata block: STREAMINFO (type 0),
// always 34 bytes long.
bool isFlac(std::span<const uint8_t> b)
{
    return startsWith(b, 0, "fLaC") && b.size() >= 8 && (b[4] & 0x7f) == 0 && b[5] == 0 && b[6] == 0 && b[7] == 34;
}

// A page header of version 0 whose type flags use only the three defined bits.
bool isOgg(std::span<const uint8_t> b)
{
    return startsWith(b, 0, "OggS") && b.size() >= 6 && b[4] == 0 && (b[5] & ~0x07) == 0;
}

// ID3v2.2 to 2.4: a revision below 0xff, no undefined flag bits, and a
// size in four sync-safe bytes (their top bits clear).
bool isId3(std::span<const uint8_t> b)
{
    if (!startsWith(b, 0, "ID3") || b.size() < 10)
        return false;
    const uint8_t version = b[3], revision = b[4], flags = b[5];
    const uint8_t definedFlags = version == 2 ? 0xc0 : version == 3 ? 0xe0 : 0xf0;
    return version >= 2 && version <= 4 && revision != 0xff && (flags & ~definedFlags) == 0 &&
           std::all_of(b.begin() + 6, b.begin() + 10, [](uint8_t c) { return c < 0x80; });
}

}  // namespace

std::string_view audioContainerAt(std::span<const uint8_t> head)
{
    if (isWav(head))
        return "WAV";
    if (isAiff(head))
        return "AIFF";
    if (isFlac(head))
        return "FLAC";
    if (isOgg(head))
        return "Ogg";
    if (isId3(head))
        return "MP3";
    return {};
}
