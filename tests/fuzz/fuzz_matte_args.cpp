// kavmask's argument and number parsing. parseFloatText must agree with
// strtof (the oracle) on every text it accepts, and accept only texts that
// strtof consumes whole without leading white space.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> args = splitArguments(data, size);
    std::vector<const char*> argv{"kavmask"};
    for (const auto& a : args)
        argv.push_back(a.c_str());
    (void)parseArgs(argv);

    for (const std::string& text : args) {
        const auto parsed = parseFloatText(text);
        char* end = nullptr;
        const float oracle = std::strtof(text.c_str(), &end);
        const bool whole = !text.empty() && end == text.c_str() + text.size() &&
                           !std::strchr(" \t\n\v\f\r", text.front());
        if (parsed.has_value() != whole)
            __builtin_trap();
        if (parsed && !(std::isnan(*parsed) && std::isnan(oracle)) &&
            std::memcmp(&*parsed, &oracle, sizeof oracle) != 0)
            __builtin_trap();
    }
    return 0;
}
