/*
 * Sorts by a key worked out once per name, then puts the names themselves in the keys' order. The
 * single-pair comparison goes through the same keyFor and keyLess, so it cannot disagree with the
 * sort.
 */
#include "name_order.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

struct SortKey {
    bool invalid;
    std::string text;  // NFC for valid names (UTF-8 byte order is scalar order), raw bytes otherwise
    size_t index;
};

SortKey keyFor(const std::string& name, size_t index)
{
    // utf8proc_NFC returns null for invalid UTF-8 and otherwise a malloc'd buffer, hence std::free
    // as the deleter.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> composed(
        utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(name.c_str())), &std::free);
    // Embedded NUL cannot come from a directory listing, but would truncate here.
    if (!composed || name.find('\0') != std::string::npos)
        return {true, name, index};
    return {false, reinterpret_cast<const char*>(composed.get()), index};
}

bool keyLess(const SortKey& a, const SortKey& b)
{
    // With just one invalid name, a comes first exactly when b is the invalid one.
    if (a.invalid != b.invalid)
        return b.invalid;
    return a.text < b.text;
}

}  // namespace

int compareNames(const std::string& a, const std::string& b)
{
    const SortKey ka = keyFor(a, 0), kb = keyFor(b, 1);
    return keyLess(ka, kb) ? -1 : keyLess(kb, ka) ? 1 : 0;
}

void sortNames(std::vector<std::string>& names)
{
    std::vector<SortKey> keys;
    keys.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i)
        keys.push_back(keyFor(names[i], i));
    std::stable_sort(keys.begin(), keys.end(), keyLess);
    std::vector<std::string> sorted;
    sorted.reserve(names.size());
    // Each index occurs once, so no name is moved from twice.
    for (const SortKey& key : keys)
        sorted.push_back(std::move(names[key.index]));
    names = std::move(sorted);
}
