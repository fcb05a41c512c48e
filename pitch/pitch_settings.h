#pragma once

#include <cstdint>

// kavtone's settings, taken from the command line only.
struct PitchSettings {
    int32_t sampleRate = 48000;
    int32_t channelCount = 2;
    double semitones = 0.0;
    bool preserveFormants = true;
    bool showHelp = false;     // "--help": usage on standard output, no audio read
    bool showVersion = false;  // "--version": the same, with the version
};

// Never fails and never prints: unknown arguments are skipped, a missing
// value reads as "0", and values go through atof/atoi unchecked.
PitchSettings parsePitchArguments(int argc, const char* const* argv);

// Zero and negative counts mean one channel.
int64_t channelsInUse(const PitchSettings& settings);

// Rubber Band option bits: the finer engine, offline, formants kept unless
// the caller turned that off.
int32_t stretcherOptions(const PitchSettings& settings);

// The stretcher corrupts memory, crashes or takes gigabytes far outside this
// range of semitones, so the shift is held inside it.
constexpr double maxSemitones = 48.0;

// `semitones` limited to +-maxSemitones (infinities included); NaN passes,
// and the stretcher then leaves the pitch as it is.
double semitonesInUse(const PitchSettings& settings);

// 2^(semitones in use / 12) in double precision.
double pitchScale(const PitchSettings& settings);
