#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Takes values off the front of the fuzzer's bytes; zeros once they run out.
struct ByteReader {
    const uint8_t* data;
    size_t size;
    template <typename T>
    T take()
    {
        T value{};
        const size_t n = std::min(sizeof(T), size);
        std::memcpy(&value, data, n);
        data += n;
        size -= n;
        return value;
    }
};
