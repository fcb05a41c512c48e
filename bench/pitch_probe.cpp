// kavtone's run with the semitones handed to the stretcher as they are, not
// held inside kavtone's range: bench/pitch_range.sh uses it to find where
// the stretcher stops working.
//   pitch_probe SEMITONES [kavtone options...] < in.f32 > out.f32

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pitch_settings.h"
#include "pitch_shift.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: pitch_probe SEMITONES [kavtone options]\n");
        return 2;
    }
    std::vector<const char*> rest{argv[0]};
    rest.insert(rest.end(), argv + 2, argv + argc);
    const PitchSettings settings = parsePitchArguments(static_cast<int>(rest.size()), rest.data());
    return runPitchShiftAtScale(settings, std::exp2(std::atof(argv[1]) / 12.0), stdin, stdout);
}
