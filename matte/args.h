#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

struct Args {
    std::string framesDir;
    std::string outDir;
    float smooth = 0.35f;
    float contrast = 0.3f;
    float cut = 0.1f;
};

// Never fails and never prints; `argv` is the whole argument vector.
Args parseArgs(std::span<const char* const> argv);

// strtof in the C locale over the whole text, with no leading white space.
std::optional<float> parseFloatText(std::string_view text);
