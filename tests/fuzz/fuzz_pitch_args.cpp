// kavtone's argument parsing: any argument vector parses, nothing prints.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "pitch_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> args = splitArguments(data, size);
    // The parser starts at index 1, so without a program name in slot 0 the first fuzzed argument
    // would never be parsed.
    std::vector<const char*> argv{"kavtone"};
    for (const auto& a : args)
        argv.push_back(a.c_str());
    const PitchSettings s = parsePitchArguments(static_cast<int>(argv.size()), argv.data());
    if (channelsInUse(s) < 1)
        __builtin_trap();
    const int32_t options = stretcherOptions(s);
    // Formants off or on: 0x20000000 alone, or with 0x01000000 added.
    if (options != 0x20000000 && options != 0x21000000)
        __builtin_trap();
    (void)pitchScale(s);
    return 0;
}
