#include "args.h"

#include <charconv>
#include <cstdlib>

std::optional<float> parseFloatText(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    const unsigned char first = static_cast<unsigned char>(text.front());
    if (first == 0 || first == ' ' || (first >= '\t' && first <= '\r'))
        return std::nullopt;
    const std::string copy(text);  // strtof wants a terminated string
    char* end = nullptr;
    const float value = std::strtof(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size())
        return std::nullopt;
    return value;
}

std::optional<int> parseCountText(std::string_view text)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 1)
        return std::nullopt;
    return value;
}

Args parseArgs(std::span<const char* const> argv)
{
    Args args;
    size_t i = 1;
    while (i < argv.size()) {
        const std::string_view a = argv[i];
        const std::string_view v = i + 1 < argv.size() ? argv[i + 1] : "";
        float* number = a == "--smooth" ? &args.smooth : a == "--contrast" ? &args.contrast : a == "--cut" ? &args.cut : nullptr;
        if (a == "--frames") {
            args.framesDir = v;
        } else if (a == "--video") {
            args.videoFile = v;
        } else if (a == "--out") {
            args.outDir = v;
        } else if (a == "--range") {
            args.range = std::string(v);
        } else if (a == "--model") {
            args.model = v;
        } else if (a == "--fetch-model") {
            // Its model may be left out: the next argument is one unless
            // it is an option.
            args.fetchModel = true;
            if (i + 1 >= argv.size() || v.starts_with("--")) {
                i += 1;
                continue;
            }
            args.model = v;
        } else if (number) {
            if (const auto parsed = parseFloatText(v))
                *number = *parsed;
        } else if (a == "--threads" || a == "--keyframe-interval") {
            if (const auto parsed = parseCountText(v))
                (a == "--threads" ? args.threads : args.keyframeInterval) = *parsed;
        } else if (a == "--help" || a == "--version" || a == "--reset-at-cuts" || a == "--motion-smooth") {
            (a == "--help"            ? args.showHelp
             : a == "--version"       ? args.showVersion
             : a == "--reset-at-cuts" ? args.resetAtCuts
                                      : args.motionSmooth) = true;
            i += 1;
            continue;
        } else {
            i += 1;
            continue;
        }
        i += 2;
    }
    return args;
}
