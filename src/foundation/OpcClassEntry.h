#pragma once

#include <objbase.h>

// Makes one object of a class and returns its IUnknown; receives the CLSID
// under which the object is being created (a wrapped server's CLSID included).
typedef HRESULT (*OpcCreateFunction)(IUnknown** object, const CLSID* clsid);

// One row of the module's class table; a table ends at the first row whose
// class name is null.
struct OpcClassEntry
{
    const CLSID* clsid;
    LPCWSTR className;    // forms the ProgIDs
    LPCWSTR version;      // may be null
    LPCWSTR description;  // may be null
    OpcCreateFunction create;
};
