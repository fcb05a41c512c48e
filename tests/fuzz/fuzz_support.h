#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Arguments as the bytes between NULs (argv elements can never hold one).
inline std::vector<std::string> splitArguments(const uint8_t* data, size_t size)
{
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back().push_back(static_cast<char>(data[i]));
    }
    return args;
}
