/*
 * Turns the command line into a PitchSettings and derives the stretcher's channel count, option
 * bits and pitch scale from it. Parsing stores the numbers raw; limits are applied only when the
 * derived values are asked for, so code that reads channelCount or semitones directly gets
 * unchecked input.
 */
#include "pitch_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace {

constexpr int32_t optionEngineFiner = 0x20000000;
constexpr int32_t optionFormantPreserved = 0x01000000;

}  // namespace

PitchSettings parsePitchArguments(int argc, const char* const* argv)
{
    PitchSettings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // These options swallow the next argument whatever it looks like: "--pitch --help" gives a
        // shift of 0 and no help.
        const bool takesValue = arg == "--pitch" || arg == "--channels" || arg == "--rate";
        if (takesValue) {
            const char* value = i + 1 < argc ? argv[++i] : "0";
            if (arg == "--pitch")
                settings.semitones = std::atof(value);
            else if (arg == "--channels")
                settings.channelCount = std::atoi(value);
            else
                settings.sampleRate = std::atoi(value);
        } else if (arg == "--no-formant") {
            settings.preserveFormants = false;
        } else if (arg == "--help") {
            settings.showHelp = true;
        } else if (arg == "--version") {
            settings.showVersion = true;
        }
    }
    return settings;
}

int64_t channelsInUse(const PitchSettings& settings)
{
    return settings.channelCount > 1 ? settings.channelCount : 1;
}

int32_t stretcherOptions(const PitchSettings& settings)
{
    return settings.preserveFormants ? optionEngineFiner | optionFormantPreserved : optionEngineFiner;
}

double semitonesInUse(const PitchSettings& settings)
{
    if (std::isnan(settings.semitones))
        return settings.semitones;
    return std::clamp(settings.semitones, -maxSemitones, maxSemitones);
}

double pitchScale(const PitchSettings& settings)
{
    // An octave is 12 semitones: +12 gives 2.0, and 60 is first held at 48, giving 16.0.
    return std::exp2(semitonesInUse(settings) / 12.0);
}
