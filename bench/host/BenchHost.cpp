// The benchmark host: a host as a customer writes one, serving prepared series
// so that what the benchmarks measure is the library's path, not the host's.
// Bench.Raw.0 .. Bench.Raw.7 answer their whole short series whatever the
// range; Bench.Dense answers the part of its values in the range with one
// neighbour on each side, at most the allocator's 100,000 records a call.
#include "remote/OpcBenchRemoteShared.h"

#include "OpcHdaServer.h"

#include <algorithm>

using namespace OpcBenchRemote;

namespace {

const LONG kMaxRecords = 100000;

void Fill(OpcHdaRecord& record, LONG index)
{
    const ULONGLONG time = kStart + static_cast<ULONGLONG>(index) * kSecond;
    record.tag = QualityAt(index);
    record.timestamp.dwLowDateTime = static_cast<DWORD>(time);
    record.timestamp.dwHighDateTime = static_cast<DWORD>(time >> 32);
    V_VT(&record.value) = VT_R8;
    V_R8(&record.value) = ValueAt(index);
}

// Index of the first value at or after the time (the series' length when none).
LONG FirstAtOrAfter(ULONGLONG time, LONG length)
{
    if (time <= kStart) return 0;
    const ULONGLONG steps = (time - kStart + kSecond - 1) / kSecond;
    return static_cast<LONG>(std::min<ULONGLONG>(steps, static_cast<ULONGLONG>(length)));
}

OpcHdaRecord* Series(LONG first, LONG last, OpcHdaRecordAllocator allocate, LONG* count)
{
    const LONG wanted = last >= first ? std::min(last - first + 1, kMaxRecords) : 0;
    OpcHdaRecord* records = allocate(wanted, count);
    if (records == nullptr) return nullptr;
    for (LONG i = 0; i < *count; ++i) Fill(records[i], first + i);
    return records;
}

OpcHdaRecord* OPCHDA_CALL Values(DWORD item, ULONGLONG start, ULONGLONG end, OpcHdaRecordAllocator allocate,
                                 LONG* count)
{
    if (item != kDenseHandle) return Series(0, kRawSeries - 1, allocate, count);
    // 0 leaves that end open.
    const ULONGLONG low = (start != 0 && end != 0) ? std::min(start, end) : (start != 0 ? start : end);
    const ULONGLONG high = (start != 0 && end != 0) ? std::max(start, end) : ~0ULL;
    const LONG first = std::max<LONG>(FirstAtOrAfter(low, kDenseValues) - 1, 0);
    const LONG afterHigh = high == ~0ULL ? kDenseValues : FirstAtOrAfter(high + 1, kDenseValues);
    return Series(first, std::min(afterHigh, kDenseValues - 1), allocate, count);
}

} // namespace

int main()
{
    OpcHdaRegisterValuesHandler(Values);
    if (int failed = OpcHdaInitialize()) return failed;
    for (DWORD i = 0; i < kRawItems; ++i) OpcHdaCreateItem(RawItem(i).c_str(), i + 1);
    OpcHdaCreateItem(DenseItem(), kDenseHandle);
    return OpcHdaStart();
}
