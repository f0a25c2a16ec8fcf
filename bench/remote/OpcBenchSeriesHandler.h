// The benchmark host's values handler, shared by opc_bench_host.exe and the
// benchmark's in-process runs of the same reads: Bench.Raw.* answer their
// whole short series whatever the range; Bench.Dense answers the part of its
// values in the range with one neighbour on each side, at most the
// allocator's 100,000 records a call.
#pragma once

#include "remote/OpcBenchRemoteShared.h"

#include "OpcHdaServer.h"

#include <algorithm>

namespace OpcBenchRemote {


const LONG kMaxRecords = 100000;

inline void FillRecord(OpcHdaRecord& record, LONG index)
{
    const ULONGLONG time = kStart + static_cast<ULONGLONG>(index) * kSecond;
    record.tag = QualityAt(index);
    record.timestamp.dwLowDateTime = static_cast<DWORD>(time);
    record.timestamp.dwHighDateTime = static_cast<DWORD>(time >> 32);
    V_VT(&record.value) = VT_R8;
    V_R8(&record.value) = ValueAt(index);
}

// Index of the first value at or after the time (the series' length when none).
inline LONG FirstAtOrAfter(ULONGLONG time, LONG length)
{
    if (time <= kStart) return 0;
    const ULONGLONG steps = (time - kStart + kSecond - 1) / kSecond;
    return static_cast<LONG>(std::min<ULONGLONG>(steps, static_cast<ULONGLONG>(length)));
}

inline OpcHdaRecord* SeriesAnswer(LONG first, LONG last, OpcHdaRecordAllocator allocate, LONG* count)
{
    const LONG wanted = last >= first ? std::min(last - first + 1, kMaxRecords) : 0;
    OpcHdaRecord* records = allocate(wanted, count);
    if (records == nullptr) return nullptr;
    for (LONG i = 0; i < *count; ++i) FillRecord(records[i], first + i);
    return records;
}

inline OpcHdaRecord* OPCHDA_CALL SeriesValues(DWORD item, ULONGLONG start, ULONGLONG end, OpcHdaRecordAllocator allocate,
                                 LONG* count)
{
    if (item != kDenseHandle) return SeriesAnswer(0, kRawSeries - 1, allocate, count);
    // 0 leaves that end open.
    const ULONGLONG low = (start != 0 && end != 0) ? std::min(start, end) : (start != 0 ? start : end);
    const ULONGLONG high = (start != 0 && end != 0) ? std::max(start, end) : ~0ULL;
    const LONG first = std::max<LONG>(FirstAtOrAfter(low, kDenseValues) - 1, 0);
    const LONG afterHigh = high == ~0ULL ? kDenseValues : FirstAtOrAfter(high + 1, kDenseValues);
    return SeriesAnswer(first, std::min(afterHigh, kDenseValues - 1), allocate, count);
}

} // namespace OpcBenchRemote
