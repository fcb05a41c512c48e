#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "run_state.h"

// Writes the matte as outDir/"%06d.png" of frameNumber. Returns the error
// message for the run to end with, or none when the file is written; it
// runs on a helper thread, which must not end the run itself.
std::optional<std::string> writeMaskPng(const ByteMatte& byteMatte, int64_t frameNumber, const std::string& outDir,
                                        int64_t width, int64_t height);
