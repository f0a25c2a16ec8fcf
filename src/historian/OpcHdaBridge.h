#pragma once

#include "OpcHdaServer.h"

class COpcHdaItem;
class COpcHdaItemValues;
class COpcHdaAttributeValues;
class IOpcHdaHost;

// The host data bridge: the host asked for one item over a range,
// its records copied into a fresh container for that read, which the caller
// deletes. Never null: without a handler, or when the handler delivers nothing
// usable, the container is empty. Memory running out for the container or for
// any record the host delivered throws std::bad_alloc (nothing is left
// allocated), so that no read answers with part of what the host gave.
//
// Nothing tells the library that a host capped an answer, so the bridge asks
// again from the last time it received, in the read's direction, until a record
// at or past the far end arrives or a call brings nothing new; the pages form
// one time-ordered container. Each handler call is made under the historian
// lock, which is released between calls, so handler calls never overlap and
// one long read does not hold every other client back in one piece.

// What one read may ask of the host.
struct OpcHdaFetchLimits
{
    // Records one handler call may allocate; a larger request gets null.
    static constexpr LONG MAX_RECORDS_PER_CALL = 100000;
    // Handler calls for one read.
    static constexpr DWORD MAX_CALLS_PER_READ = 1024;
    // Records kept for one read.
    static constexpr size_t MAX_RECORDS_PER_READ = 500000;
    // A range is asked for in spans that start at this, double while calls
    // bring fewer than half RECORDS_PER_CALL and halve while they bring more
    // than twice as many, so that one call holds the lock briefly whatever
    // the item's density; a span past now reaches to the far end.
    static constexpr ULONGLONG FIRST_CALL_SPAN = 36000000000ull; // one hour
    static constexpr size_t RECORDS_PER_CALL = 10000;
    // Context is looked for in spans that start at this and grow fourfold at
    // every step; the last of these steps on each side, and the first to pass
    // now, reaches to the end of time.
    static constexpr ULONGLONG FIRST_CONTEXT_SPAN = 36000000000ull; // one hour
    static constexpr ULONGLONG CONTEXT_GROWTH = 4;
    static constexpr DWORD MAX_CONTEXT_STEPS = 8;
};

struct OpcHdaFetchRequest
{
    // The read's times as it holds them after resolution (0: not given); the
    // start may be later than the end.
    ULONGLONG start = 0;
    ULONGLONG end = 0;
    // Records from the read's start on that answer it (0: the whole range).
    size_t wanted = 0;
    // On each side of the range, the records outside it up to and including the
    // nearest good one, when the host has them.
    bool withContext = false;
    // The range asked for in spans (values); attribute histories are sparse and
    // asked for whole.
    bool inSpans = true;
};

struct OpcHdaFetchOutcome
{
    // A bound was reached before the range (or its context) was covered.
    bool cut = false;
};

COpcHdaItemValues* FetchItemValues(IOpcHdaHost& host, COpcHdaItem& item, const OpcHdaFetchRequest& request,
                                   OpcHdaFetchOutcome* outcome = nullptr);
COpcHdaAttributeValues* FetchItemAttributes(IOpcHdaHost& host, COpcHdaItem& item, ULONGLONG start, ULONGLONG end);

// The whole range, no context.
COpcHdaItemValues* FetchItemValues(IOpcHdaHost& host, COpcHdaItem& item, ULONGLONG start, ULONGLONG end);

// The allocator handed to every handler call (one array per call).
OpcHdaRecord* OPCHDA_CALL OpcHdaAllocateRecords(LONG count, LONG* countVariable);
