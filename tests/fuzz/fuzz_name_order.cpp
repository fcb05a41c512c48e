// Name ordering: never crashes, also on invalid UTF-8; the comparison is a
// total order (antisymmetric, transitive on every triple), and the sort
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
    // Each pair is compared once: every comparison normalises both names,
    // and ASan's quarantine of those small buffers outgrew the RSS limit
    // when triples called it afresh.
    const size_t n = original.size();
    std::vector<int> order(n * n);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            order[i * n + j] = compareNames(original[i], original[j]);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            const int ij = order[i * n + j];
            if (ij != -order[j * n + i])
                __builtin_trap();
            for (size_t k = 0; k < n; ++k)
                if (ij <= 0 && order[j * n + k] <= 0 && order[i * n + k] > 0)
                    __builtin_trap();
        }
    // Stability: equal names keep their listing order.
    std::vector<std::string> again = names;
    sortNames(again);
    if (again != names)
        __builtin_trap();
    return 0;
}
