#pragma once

// The demo host's answers to the library's requests: the raw values and the
// attribute values of one item over a time range, computed on the spot.

#include "OpcHdaServer.h"

class COpcDemoHandlers
{
public:
    // At most this many records per call: a day of a 10-second signal, about
    // 320 KB. The library asks again from the last record for the rest, and a
    // short call keeps the historian lock, which every host call holds, short.
    static const LONG kMaxRecordsPerCall = 10000;

    static void Register();

    static OpcHdaRecord* OPCHDA_CALL ServeValues(DWORD hostItemHandle, ULONGLONG start, ULONGLONG end,
                                                 OpcHdaRecordAllocator allocator, LONG* countVariable);
    static OpcHdaRecord* OPCHDA_CALL ServeAttributes(DWORD hostItemHandle, ULONGLONG start, ULONGLONG end,
                                                     OpcHdaRecordAllocator allocator, LONG* countVariable);
};
