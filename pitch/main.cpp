/*
 * Parses the settings, then either prints the help or version text or streams standard input to
 * standard output through runPitchShift. A StreamError or a lack of memory thrown on the way
 * becomes one line on standard error and exit status 1.
 */
#include <unistd.h>

#include <rubberband/RubberBandStretcher.h>

#include <cstdio>
#include <new>
#include <string>

#include "pitch_settings.h"
#include "pitch_shift.h"

namespace {

constexpr char usage[] =
    "usage: kavtone [--pitch SEMITONES] [--channels N] [--rate HZ] [--no-formant]\n"
    "Shifts the pitch of raw 32-bit float interleaved audio from standard input\n"
    "to standard output, keeping its duration (defaults: 0 semitones, 2 channels,\n"
    "48000 Hz, formants kept). The shift is held within -48..+48 semitones.\n"
    "See kavtone(1).\n";

void report(const char* line, size_t size)
{
    // The result is dropped because a failed write to standard error leaves nowhere to report it.
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, line, size);
}

}  // namespace

int main(int argc, char** argv)
{
    const PitchSettings settings = parsePitchArguments(argc, argv);
    try {
        if (settings.showHelp || settings.showVersion) {
            if (settings.showHelp)
                std::fputs(usage, stdout);
            else
                std::printf("kavtone %s (Rubber Band Library %s)\n", KAV_VERSION, RUBBERBAND_VERSION);
            finishOutput(stdout);
            return 0;
        }
        return runPitchShift(settings, stdin, stdout);
    } catch (const StreamError& error) {
        // One write, so the line is never split by the stretcher's own lines.
        const std::string line = std::string("kavtone: ") + error.what() + "\n";
        report(line.data(), line.size());
    } catch (const std::bad_alloc&) {
        // A fixed array, since building a string could need the memory that has just run out; the
        // - 1 leaves off the terminating NUL.
        static constexpr char message[] = "kavtone: out of memory\n";
        report(message, sizeof message - 1);
    }
    return 1;
}
