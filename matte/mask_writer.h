#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "run_driver.h"

// Writes the matte as outDir/"%06d.png" of frameNumber, or ends the run.
void writeMaskPng(const ByteMatte& byteMatte, int64_t frameNumber, const RunState& state);

// The same without ending the run, for a helper thread: the error message,
// or none when the file is written.
std::optional<std::string> writeMaskPngFile(const ByteMatte& byteMatte, int64_t frameNumber, const std::string& outDir,
                                            int64_t width, int64_t height);
