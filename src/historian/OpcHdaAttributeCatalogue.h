#pragma once

#include "foundation/OpcSharedString.h"
#include "foundation/OpcSynchObject.h"

#include <oaidl.h>

#include <vector>

// One attribute the host declared.
struct OpcHdaAttributeInfo
{
    DWORD id;
    VARTYPE dataType;
    COpcSharedString name;
    COpcSharedString description;
};

// COpcHdaAttributeCatalogue
//
// The process-wide list of attributes the host declared, in declaration order.
// Declarations may come before the historian exists. A repeated ID gives a
// second entry; look-ups find the first. It has a lock of its own, so a late
// declaration can never tear a copy a client is taking.
class COpcHdaAttributeCatalogue : public COpcSynchObject
{
public:
    static COpcHdaAttributeCatalogue& Instance();

    // Catalogues an attribute; std::bad_alloc, and nothing catalogued, when a
    // text cannot be copied.
    void Add(DWORD id, VARTYPE dataType, const WCHAR* name, const WCHAR* description);

    // The first entry with the ID; false when the ID was never declared.
    bool Lookup(DWORD id, OpcHdaAttributeInfo& info) const;

    DWORD GetCount() const;

    // Copies the catalogue into CoTaskMemAlloc arrays for a client: IDs, names,
    // descriptions (null for empty texts) and data types. An empty catalogue
    // gives a count of 0 and null arrays. A lack of memory throws
    // std::bad_alloc and leaves every output null.
    HRESULT Copy(DWORD& count, DWORD*& ids, LPWSTR*& names, LPWSTR*& descriptions, VARTYPE*& dataTypes) const;

    // Forgets every declaration.
    void Clear();

private:
    COpcHdaAttributeCatalogue() = default;

    std::vector<OpcHdaAttributeInfo> m_entries;
};
