#pragma once

// The demo host's answers to the library's requests: the raw values and the
// attribute values of one item over a time range, computed on the spot.

#include "OpcHdaServer.h"

class COpcDemoHandlers
{
public:
    // At most this many records per call: a week and a half of a 10-second
    // signal, about 3 MB, so no request can make the host allocate without end.
    static const LONG kMaxRecordsPerCall = 100000;

    static void Register();

    static OpcHdaRecord* OPCHDA_CALL ServeValues(DWORD hostItemHandle, ULONGLONG start, ULONGLONG end,
                                                 OpcHdaRecordAllocator allocator, LONG* countVariable);
    static OpcHdaRecord* OPCHDA_CALL ServeAttributes(DWORD hostItemHandle, ULONGLONG start, ULONGLONG end,
                                                     OpcHdaRecordAllocator allocator, LONG* countVariable);
};
