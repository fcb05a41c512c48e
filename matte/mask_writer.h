#pragma once

#include <cstdint>

#include "run_driver.h"

// Writes the matte as outDir/"%06d.png" of frameNumber, or ends the run.
void writeMaskPng(const ByteMatte& byteMatte, int64_t frameNumber, const RunState& state);
