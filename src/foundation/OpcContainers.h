#pragma once

#include <windows.h>

#include <list>
#include <unordered_map>

#include "foundation/OpcSharedString.h"

// The shared containers of the library, on the standard containers with the
// library's hashing: string keys hash with StringHash and compare exactly
// (case-sensitive), 32-bit integer keys hash as key / 16 (handles and
// addresses are multiples of 16 more often than not). Iteration order of the
// maps is not part of any contract; a list keeps the order of appending.

// String key -> TValue (item registry, option map, ...).
template <class TValue>
using COpcStringMap = std::unordered_map<COpcSharedString, TValue, COpcStringHasher, COpcStringEqual>;

struct COpcIntegerHasher
{
    size_t operator()(DWORD key) const { return key / 16u; }
};

// 32-bit integer key -> TValue (handle maps, pending and subscription maps, ...).
template <class TValue>
using COpcIntegerMap = std::unordered_map<DWORD, TValue, COpcIntegerHasher>;

// Appended at the tail; iterates in the order of appending.
template <class TValue>
using COpcList = std::list<TValue>;

// Key of the string-pair map: both strings take part in equality, the first
// alone in the hash.
struct COpcStringPair
{
    COpcSharedString first;
    COpcSharedString second;
};

struct COpcStringPairHasher
{
    size_t operator()(const COpcStringPair& key) const { return StringHash(key.first); }
};

struct COpcStringPairEqual
{
    bool operator()(const COpcStringPair& a, const COpcStringPair& b) const
    {
        return a.first.Compare(b.first) == 0 && a.second.Compare(b.second) == 0;
    }
};

// (string, string) -> string: the descriptive map carried by typed values.
using COpcStringPairMap = std::unordered_map<COpcStringPair, COpcSharedString, COpcStringPairHasher, COpcStringPairEqual>;

// Room for one more element, growing geometrically, so that the push_back
// after it cannot throw and n of them cost O(n) copies; throws std::bad_alloc.
template <class TVector>
void OpcReserveOneMore(TVector& vector)
{
    if (vector.size() < vector.capacity()) return;
    vector.reserve(vector.capacity() < 8 ? 8 : vector.capacity() * 2);
}
