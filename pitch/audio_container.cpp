#include "audio_container.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Why real samples never match: read as raw little-endian floats, each
// header holds a value no audio signal has where a check requires it.
// "RIFF", "FORM", "fLaC" and "OggS" are a first sample of 12690.3, 2.2e8,
// 225.3 and 9.9e11. "RF64" (1.7e-7) is a quiet sample, but its WAV must
// also have "WAVE" as the third (3428.1); AIFF's third is "AIFF" (12690.3)
// or "AIFC" (198.3). "ID3" with a version of 2 to 4 is a first sample of
// 1.3e-37 to 2.1e-36, far below the quietest step of any converter short
// of an exact zero, and the next six bytes must hold the tag's layout.
// "riff" with Sony Wave64's GUID, "caff" version 1, ".snd" with a sane
// layout, ISO BMFF's "ftyp" box with a printable brand, and "wvpk" with a
// WavPack version are checked as wholly. MPEG audio frames without a tag
// are told by their samples instead: a frame header's bytes may read as a
// quiet sample, but the compressed frame after it reads as floats of any
// size (about half of them past 64, or not numbers at all), which no
// converter's samples, within a few times full scale, ever are.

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

bool isWave64(std::span<const uint8_t> b)
{
    static constexpr uint8_t riff[16] = {'r', 'i', 'f', 'f', 0x2e, 0x91, 0xcf, 0x11,
                                         0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00};
    static constexpr uint8_t wave[4] = {'w', 'a', 'v', 'e'};
    return b.size() >= 28 && std::memcmp(b.data(), riff, sizeof riff) == 0 && std::memcmp(b.data() + 24, wave, 4) == 0;
}

// "caff", file version 1, no flags.
bool isCaf(std::span<const uint8_t> b)
{
    return startsWith(b, 0, "caff") && b.size() >= 8 && b[4] == 0 && b[5] == 1 && b[6] == 0 && b[7] == 0;
}

uint32_t bigEndian32(std::span<const uint8_t> b, size_t at)
{
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Sun's ".snd": a header of 24 bytes or more, a known encoding (1 to 27),
// a rate and at least one channel.
bool isAu(std::span<const uint8_t> b)
{
    if (!startsWith(b, 0, ".snd") || b.size() < 24)
        return false;
    const uint32_t offset = bigEndian32(b, 4), encoding = bigEndian32(b, 12);
    return offset >= 24 && offset < (1u << 20) && encoding >= 1 && encoding <= 27 && bigEndian32(b, 16) > 0 &&
           bigEndian32(b, 20) > 0 && bigEndian32(b, 20) < 1024;
}

// An ISO BMFF file (MP4, M4A, MOV): its first box is "ftyp" of at least
// 8 bytes, its major brand four printable characters.
bool isMp4(std::span<const uint8_t> b)
{
    return b.size() >= 12 && startsWith(b, 4, "ftyp") && bigEndian32(b, 0) >= 8 &&
           std::all_of(b.begin() + 8, b.begin() + 12, [](uint8_t c) { return c >= 0x20 && c < 0x7f; });
}

// A WavPack block: "wvpk", its size, a stream version of 0x402 to 0x410.
bool isWavPack(std::span<const uint8_t> b)
{
    if (!startsWith(b, 0, "wvpk") || b.size() < 10)
        return false;
    const unsigned version = b[8] | unsigned{b[9]} << 8;
    return version >= 0x402 && version <= 0x410;
}

// An MPEG audio frame header: the sync, and no reserved version, layer,
// bit rate, sample rate or emphasis.
bool isMpegFrameHeader(std::span<const uint8_t> b)
{
    return b.size() >= 4 && b[0] == 0xff && (b[1] & 0xe0) == 0xe0 && ((b[1] >> 3) & 3) != 1 &&
           ((b[1] >> 1) & 3) != 0 && (b[2] >> 4) != 15 && ((b[2] >> 2) & 3) != 3 && (b[3] & 3) != 2;
}

// Of the first samples (up to 1024 of them), a tenth or more past 64 or
// not numbers at all.
bool absurdSamples(std::span<const uint8_t> b)
{
    const size_t count = std::min<size_t>(b.size() / 4, 1024);
    if (count < 16)
        return false;
    size_t absurd = 0;
    for (size_t i = 0; i < count; ++i) {
        float value;
        std::memcpy(&value, b.data() + 4 * i, 4);
        absurd += !std::isfinite(value) || std::fabs(value) > 64.0f;
    }
    return absurd * 10 >= count;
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
    if (isId3(head) || (isMpegFrameHeader(head) && absurdSamples(head)))
        return "MP3";
    if (isWave64(head))
        return "W64";
    if (isCaf(head))
        return "CAF";
    if (isAu(head))
        return "AU";
    if (isMp4(head))
        return "MP4";
    if (isWavPack(head))
        return "WavPack";
    return {};
}
