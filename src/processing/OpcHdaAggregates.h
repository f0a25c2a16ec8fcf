#pragma once

#include <windows.h>

// One row of the aggregate catalogue.
struct OpcHdaAggregateInfo
{
    DWORD id;
    LPCWSTR name;
    LPCWSTR description;
};

// COpcHdaAggregates
//
// The catalogue of supported aggregates: 24 rows in id order, ended by a row
// with id 0.
class COpcHdaAggregates
{
public:
    // The rows, terminator included.
    static const OpcHdaAggregateInfo* GetCatalogue();

    // Rows before the terminator.
    static DWORD GetCount();

    // The row with that id, or null.
    static const OpcHdaAggregateInfo* Find(DWORD id);

    // Copies the catalogue for a client: three CoTaskMemAlloc arrays of *count
    // entries, names and descriptions each their own CoTaskMemAlloc string. When
    // memory runs out it throws std::bad_alloc, nothing left allocated and the
    // outputs 0/null.
    static HRESULT Copy(DWORD* count, DWORD** ids, LPWSTR** names, LPWSTR** descriptions);
};
