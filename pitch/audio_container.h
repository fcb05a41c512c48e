#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// The audio file format whose header `head` (the input's first bytes)
// begins with, or an empty view: WAV, AIFF, FLAC, Ogg, or MP3 behind an
// ID3 tag. Each header is checked in full, so raw float samples never
// match (audio_container.cpp says why).
std::string_view audioContainerAt(std::span<const uint8_t> head);
