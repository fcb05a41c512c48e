#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// The audio file format whose header `head` (the input's first bytes)
// begins with, or an empty view: WAV, AIFF, FLAC, Ogg, MP3 (behind an ID3
// tag, or a bare MPEG frame whose data reads as no samples could), W64,
// CAF, AU, MP4 (M4A and MOV too) or WavPack. Each header is checked in
// full, so raw float samples never match (audio_container.cpp says why).
std::string_view audioContainerAt(std::span<const uint8_t> head);
