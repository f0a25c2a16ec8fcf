/*
 * Pins down how the container aliases compare and hash their keys. String keys match by exact
 * case, integer keys are hashed by dropping their low four bits, and string pairs are hashed by
 * the first string alone but compared by both. The list is checked for plain appending order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "foundation/OpcContainers.h"

TEST(Containers, StringMapMatchesKeysExactly)
{
    COpcStringMap<int> map;
    map[COpcSharedString(L"Plant/Tank1")] = 1;
    map[COpcSharedString(L"plant/tank1")] = 2;
    map[COpcSharedString()] = 3;  // the empty key is a key like any other
    EXPECT_EQ(3u, map.size());
    EXPECT_EQ(1, map.at(COpcSharedString(L"Plant/Tank1")));
    // A default-constructed string and one made from an empty literal are the same key.
    EXPECT_EQ(3, map.at(COpcSharedString(L"")));
    EXPECT_EQ(map.end(), map.find(COpcSharedString(L"PLANT/TANK1")));
    EXPECT_EQ(StringHash(L"Plant/Tank1"), map.hash_function()(COpcSharedString(L"Plant/Tank1")));
}

TEST(Containers, IntegerMapHashesBySixteenths)
{
    COpcIntegerMap<int> map;
    // Keys run from 0xFFFF0000 to 0xFFFF1B51 in steps of 7, so two or three share each hash value
    // and lookup has to compare the keys themselves.
    for (DWORD key = 0; key < 1000; ++key) map[key * 7u + 0xFFFF0000u] = static_cast<int>(key);
    for (DWORD key = 0; key < 1000; ++key) EXPECT_EQ(static_cast<int>(key), map.at(key * 7u + 0xFFFF0000u));
    EXPECT_EQ(0u, map.hash_function()(15));
    EXPECT_EQ(1u, map.hash_function()(16));
    EXPECT_EQ(0x0FFFFFFFu, map.hash_function()(0xFFFFFFFFu));
}

TEST(Containers, ListKeepsTheOrderOfAppending)
{
    COpcList<COpcSharedString> list;
    // The input is neither ascending nor descending, so sorting or reversing it would show.
    for (const WCHAR* text : {L"c", L"a", L"b"}) list.push_back(COpcSharedString(text));
    std::vector<COpcSharedString> order(list.begin(), list.end());
    ASSERT_EQ(3u, order.size());
    EXPECT_STREQ(L"c", order[0]);
    EXPECT_STREQ(L"a", order[1]);
    EXPECT_STREQ(L"b", order[2]);
}

TEST(Containers, StringPairMapComparesBothStrings)
{
    COpcStringPairMap map;
    map[{COpcSharedString(L"en"), COpcSharedString(L"Units")}] = COpcSharedString(L"metres");
    map[{COpcSharedString(L"en"), COpcSharedString(L"units")}] = COpcSharedString(L"feet");
    map[{COpcSharedString(L"de"), COpcSharedString(L"Units")}] = COpcSharedString(L"Meter");
    EXPECT_EQ(3u, map.size());
    EXPECT_STREQ(L"metres", (map.at({COpcSharedString(L"en"), COpcSharedString(L"Units")})));
    EXPECT_EQ(map.end(), map.find({COpcSharedString(L"EN"), COpcSharedString(L"Units")}));

    // Same first string, same hash: the second string still tells them apart.
    const COpcStringPairHasher hash;
    EXPECT_EQ(hash({COpcSharedString(L"en"), COpcSharedString(L"a")}),
              hash({COpcSharedString(L"en"), COpcSharedString(L"b")}));
}
