#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"
#include "platform/segmenter.h"

using ByteMatte = std::vector<uint8_t>;

struct RunState {
    Args args;
    std::vector<std::string> frameNames;
    SegmenterHandle segmenter;  // loaded once, before the first frame
    int64_t frameWidth = 0;
    int64_t frameHeight = 0;
    std::optional<std::vector<float>> prevFloatMatte;
    std::shared_ptr<const ByteMatte> prevByteMatte;
    int64_t emptyCount = 0;
    double startTime = 0.0;
};

// The tool's one error path: "kavmask: " + message on standard error in a
// single write, then exit status 1 (standard output is flushed).
[[noreturn]] void exitWithError(std::string_view message);

// The whole run over the argument vector; returns the exit status.
int runKavmask(std::span<const char* const> argv);
