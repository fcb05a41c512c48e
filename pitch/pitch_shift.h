#pragma once

#include <cstdio>
#include <stdexcept>

#include "pitch_settings.h"

// A failed read of the input or write of the output; what() is the line to
// report after "kavtone: ".
struct StreamError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Flushes `out`; throws StreamError when what it held cannot be written.
void finishOutput(std::FILE* out);

// Reads raw interleaved float32 from `in` to its end, shifts the pitch with
// the duration kept, and writes the same raw format to `out`. Returns the
// exit status (0). A read error (before anything is written) or a failed
// write throws StreamError; allocation failures propagate as std::bad_alloc.
int runPitchShift(const PitchSettings& settings, std::FILE* in, std::FILE* out);

// The same run at a pitch scale given as it is, not limited to the range
// kept by pitchScale; for measuring the stretcher.
int runPitchShiftAtScale(const PitchSettings& settings, double scale, std::FILE* in, std::FILE* out);
