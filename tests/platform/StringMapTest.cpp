// tests/platform/StringMapTest.cpp
//
// The map's order is the order of pairs in a ".map" file, so it is checked against
// buckets worked out by hand: h = h*33 + signed byte, bucket h mod 17.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/StringMap.h"

using CPairs = std::vector<std::pair<std::string, std::string>>;

TEST(StringMap, HashUsesSignedBytesInUnsigned32Bits)
{
    EXPECT_EQ(CMapStringToString::HashKey(""), 0u);
    EXPECT_EQ(CMapStringToString::HashKey("a"), 97u);
    EXPECT_EQ(CMapStringToString::HashKey("ann"), 109373u);
    EXPECT_EQ(CMapStringToString::HashKey("carl"), 3667266u);
    // 0xE9 counts as -23: unsigned bytes would give 7786 (bucket 0), not bucket 2.
    EXPECT_EQ(CMapStringToString::HashKey("\xE9" "a"), 4294966634u);
}

TEST(StringMap, IteratesBucketsInOrderNewestFirst)
{
    CMapStringToString map;
    // Buckets: ann 12, bob 0, carl 9, a 12, Ann 14, eve 16, "\xE9a" 2, r 12.
    for (const char* psz : {"ann", "bob", "carl", "a", "Ann", "eve", "\xE9" "a", "r"})
        map.SetAt(psz, std::string("v-") + psz);
    const CPairs expected = {
        {"bob", "v-bob"}, {"\xE9" "a", "v-\xE9" "a"}, {"carl", "v-carl"},
        {"r", "v-r"}, {"a", "v-a"}, {"ann", "v-ann"}, {"Ann", "v-Ann"}, {"eve", "v-eve"}};
    EXPECT_EQ(map.GetPairs(), expected);
    EXPECT_EQ(map.GetCount(), 8);
}

TEST(StringMap, ReplaceKeepsPlaceRemoveAndLookupAreExact)
{
    CMapStringToString map;
    map.SetAt("ann", "1");
    map.SetAt("a", "2");
    map.SetAt("ann", "3");                  // replaced in place: still after "a"
    EXPECT_EQ(map.GetPairs(), (CPairs{{"a", "2"}, {"ann", "3"}}));
    EXPECT_EQ(map.GetCount(), 2);

    std::string strValue;
    EXPECT_FALSE(map.Lookup("Ann", strValue));        // case matters
    EXPECT_TRUE(map.Lookup("ann", strValue));
    EXPECT_EQ(strValue, "3");

    const std::string strZero("a\0b", 3);
    map.SetAt(strZero, "z");
    EXPECT_TRUE(map.Contains(strZero));
    EXPECT_FALSE(map.Contains("a"  "b"));

    EXPECT_TRUE(map.RemoveKey("a"));
    EXPECT_FALSE(map.RemoveKey("a"));
    EXPECT_FALSE(map.Contains("a"));
    EXPECT_EQ(map.GetCount(), 2);
    map.RemoveAll();
    EXPECT_TRUE(map.IsEmpty());
    EXPECT_TRUE(map.GetPairs().empty());
}

TEST(StringMap, CopiesAreIndependent)
{
    CMapStringToString map;
    map.SetAt("ann", "1");
    map.SetAt("bob", "2");
    CMapStringToString copy(map);
    copy.SetAt("ann", "changed");
    EXPECT_TRUE(copy.RemoveKey("bob"));
    std::string strValue;
    ASSERT_TRUE(map.Lookup("ann", strValue));
    EXPECT_EQ(strValue, "1");
    EXPECT_EQ(map.GetPairs(), (CPairs{{"bob", "2"}, {"ann", "1"}}));
    map = copy;
    map.SetAt("carl", "3");
    EXPECT_EQ(copy.GetPairs(), (CPairs{{"ann", "changed"}}));
    EXPECT_EQ(map.GetPairs(), (CPairs{{"carl", "3"}, {"ann", "changed"}}));
}
