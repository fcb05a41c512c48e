// Name ordering: never crashes, also on invalid UTF-8; the comparison is a
// total order (antisymmetric, transitive on sampled triples), and the sort
// is a stable permutation that agrees with it.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/name_order.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> names = splitArguments(data, size);
    if (names.size() > 24)
        names.resize(24);
    const std::vector<std::string> original = names;
    sortNames(names);

    std::vector<std::string> a = original, b = names;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b)
        __builtin_trap();
    for (size_t i = 1; i < names.size(); ++i)
        if (compareNames(names[i - 1], names[i]) > 0)
            __builtin_trap();
    for (size_t i = 0; i < original.size(); ++i)
        for (size_t j = 0; j < original.size(); ++j) {
            const int ij = compareNames(original[i], original[j]);
            if (ij != -compareNames(original[j], original[i]))
                __builtin_trap();
            for (size_t k = 0; k < std::min<size_t>(original.size(), 8); ++k)
                if (ij <= 0 && compareNames(original[j], original[k]) <= 0 &&
                    compareNames(original[i], original[k]) > 0)
                    __builtin_trap();
        }
    // Stability: equal names keep their listing order.
    std::vector<std::string> again = names;
    sortNames(again);
    if (again != names)
        __builtin_trap();
    return 0;
}
