#pragma once

#include <cstdio>

#include "pitch_settings.h"

// Reads raw interleaved float32 from `in` to its end, shifts the pitch with
// the duration kept, and writes the same raw format to `out`. Returns the
// exit status (0). Allocation failures propagate as std::bad_alloc.
int runPitchShift(const PitchSettings& settings, std::FILE* in, std::FILE* out);

// The same run at a pitch scale given as it is, not limited to the range
// kept by pitchScale; for measuring the stretcher.
int runPitchShiftAtScale(const PitchSettings& settings, double scale, std::FILE* in, std::FILE* out);
