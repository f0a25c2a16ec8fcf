#pragma once

// The file host's answers to the library's requests: an item's raw values
// from its file, and its attributes from the file and its sidecar.

#include "OpcFileCatalogue.h"
#include "OpcHdaServer.h"

#include <vector>

class COpcFileHostHandlers
{
public:
    // At most this many records per call, the values just outside the range
    // included: a few milliseconds of reading, so that no call holds the
    // library's lock for long. The library asks again from where a capped
    // answer ends.
    static constexpr LONG kMaxRecordsPerCall = 10000;

    // The catalogue the handlers serve from; it outlives the server.
    static void Serve(COpcFileCatalogue* catalogue);

    static OpcHdaRecord* OPCHDA_CALL ServeValues(DWORD hostItemHandle, ULONGLONG start, ULONGLONG end,
                                                 OpcHdaRecordAllocator allocator, LONG* countVariable);
    static OpcHdaRecord* OPCHDA_CALL ServeAttributes(DWORD hostItemHandle, ULONGLONG start, ULONGLONG end,
                                                     OpcHdaRecordAllocator allocator, LONG* countVariable);

    // The attributes the file host declares (ID, data type, name, description).
    struct AttributeDeclaration
    {
        DWORD id;
        VARTYPE dataType;
        const WCHAR* name;
        const WCHAR* description;
    };
    static const std::vector<AttributeDeclaration>& Attributes();

    // The range a read of [start, end] asks for (0 is an open end); false
    // when it asks for nothing (both ends open).
    static bool ResolveRange(ULONGLONG start, ULONGLONG end, OpcFileRange& range);
};
