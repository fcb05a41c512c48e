/*
 * Compares whole lists sorted by sortNames with the expected order: code points rather than
 * numeric or alphabetical order, ties for canonically equivalent names, and malformed UTF-8 last.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/name_order.h"

namespace {

using Names = std::vector<std::string>;

Names sorted(Names names)
{
    // sortNames works in place, so the list is taken by value and the const tables stay intact.
    sortNames(names);
    return names;
}

TEST(NameOrder, PlainScalarOrder)
{
    const struct {
        Names in, out;
    } cases[] = {
        {{"frame2.png", "frame10.png"}, {"frame10.png", "frame2.png"}},
        {{"a.png", "Z.png"}, {"Z.png", "a.png"}},
        {{"a.png", "a.jpg"}, {"a.jpg", "a.png"}},
        {{"a1.png", "a.png"}, {"a.png", "a1.png"}},
        {{"b.png", ".hidden.png", "0.png"}, {".hidden.png", "0.png", "b.png"}},
        {{"\xc3\xa9.png", "z.png"}, {"z.png", "\xc3\xa9.png"}},
        {{}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sorted(c.in), c.out);
}

TEST(NameOrder, CanonicallyEquivalentNamesAreEqualAndKeepTheirOrder)
{
    const std::string composed = "\xc3\xa9.png";      // é
    const std::string decomposed = "e\xcc\x81.png";   // e + combining acute
    // Decomposed bytes start with 'e', below 'f'; composed, é is above 'f'.
    EXPECT_EQ(sorted({"f.png", decomposed}), (Names{"f.png", decomposed}));
    // Both input orders are tried because breaking the tie by bytes would put 'e' before 0xc3 and
    // fail this one.
    EXPECT_EQ(sorted({composed, decomposed}), (Names{composed, decomposed}));
    EXPECT_EQ(sorted({decomposed, composed}), (Names{decomposed, composed}));
}

TEST(NameOrder, InvalidUtf8FollowsValidNamesInByteOrder)
{
    // 0xc3 opens a two-byte sequence that '(' cannot continue, and 0xfe and 0xff never occur in
    // UTF-8.
    const Names in{"\xff.png", "b.png", "\xc3(.png", "a.png", "\xfe.png"};
    EXPECT_EQ(sorted(in), (Names{"a.png", "b.png", "\xc3(.png", "\xfe.png", "\xff.png"}));
}

}  // namespace
