#pragma once

#include <string>
#include <vector>

// An argument list as one trace label, each argument bracketed so empty and
// spaced arguments show: [--frames][][ 2].
inline std::string argLabel(const std::vector<std::string>& args)
{
    std::string label;
    for (const auto& a : args)
        label += "[" + a + "]";
    return label;
}
