#include <unistd.h>

#include <new>

#include "pitch_settings.h"
#include "pitch_shift.h"

int main(int argc, char** argv)
{
    try {
        return runPitchShift(parsePitchArguments(argc, argv), stdin, stdout);
    } catch (const std::bad_alloc&) {
        static constexpr char message[] = "kavtone: out of memory\n";
        [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
        return 1;
    }
}
