// The host the asynchronous tests call out of process, written as a customer
// writes one and linked to opchda.dll alone. Its items (AsyncTestShared.h)
// serve fixed series, so every callback can be asserted exactly; one tells the
// test when it is read, and one answers slowly. Edits are
// accepted except on the read-only item; annotations go to the library's
// journal.
#include "AsyncTestShared.h"
#include "OpcHdaServer.h"

using namespace OpcAsyncTest;

namespace {

void SetRecord(OpcHdaRecord& record, ULONGLONG time, DWORD quality, double value)
{
    record.tag = quality;
    record.timestamp = Ft(time);
    V_VT(&record.value) = VT_R8;
    V_R8(&record.value) = value;
}

OpcHdaRecord* SmallSeries(DWORD item, OpcHdaRecordAllocator allocate, LONG* count)
{
    OpcHdaRecord* records = allocate(kSmallCount, count);
    for (LONG i = 0; records != nullptr && i < kSmallCount; ++i)
        SetRecord(records[i], T0 + kSmallStep * static_cast<ULONGLONG>(i), kSmallQualities[i], SmallValue(item, i));
    return records;
}

// The long series' values within [start, end] (either order, 0 open), with
// one neighbour on each side.
OpcHdaRecord* LongSeries(ULONGLONG start, ULONGLONG end, OpcHdaRecordAllocator allocate, LONG* count)
{
    ULONGLONG from = start < end ? start : end;
    ULONGLONG to = start < end ? end : start;
    if (start == 0 || end == 0) from = 0, to = ~0ULL;
    auto index = [](ULONGLONG time) { return time <= T0 ? 0LL : static_cast<LONGLONG>((time - T0) / kSecond); };
    LONGLONG first = index(from) - 1;
    LONGLONG last = to == ~0ULL ? kLongCount - 1 : index(to) + 1;
    if (first < 0) first = 0;
    if (last > kLongCount - 1) last = kLongCount - 1;
    const LONG wanted = first > last ? 0 : static_cast<LONG>(last - first + 1);
    OpcHdaRecord* records = allocate(wanted, count);
    for (LONG i = 0; records != nullptr && i < wanted; ++i)
        SetRecord(records[i], T0 + static_cast<ULONGLONG>(first + i) * kSecond, OPC_QUALITY_GOOD,
                  LongValue(static_cast<LONG>(first + i)));
    return records;
}

OpcHdaRecord* OPCHDA_CALL Values(DWORD item, ULONGLONG start, ULONGLONG end, OpcHdaRecordAllocator allocate,
                                 LONG* count)
{
    if (item == kLong) return LongSeries(start, end, allocate, count);
    if (item == kBusy)
    {
        static HANDLE called = CreateEventW(nullptr, FALSE, FALSE, kBusyCalled);
        if (called != nullptr) SetEvent(called);
        return LongSeries(start, end, allocate, count);
    }
    if (item == kSlow) Sleep(20);
    return SmallSeries(item, allocate, count);
}

HRESULT OPCHDA_CALL Update(DWORD item, DWORD, ULONGLONG, ULONGLONG, const VARIANT*, DWORD)
{
    return item == kReadOnly ? E_ACCESSDENIED : S_OK;
}

} // namespace

int main()
{
    OpcHdaRegisterValuesHandler(Values);
    OpcHdaRegisterUpdateHandler(Update);
    if (int failed = OpcHdaInitialize()) return failed;
    OpcHdaCreateAttribute(OPCHDA_DESCRIPTION, VT_BSTR, OPCHDA_ATTRNAME_DESCRIPTION, L"What the item measures");
    const struct { const WCHAR* id; DWORD handle; } items[] = {
        {L"Async.Small.1", kSmall1}, {L"Async.Small.2", kSmall2}, {L"Async.ReadOnly", kReadOnly},
        {L"Async.Long", kLong},      {L"Async.Busy", kBusy},      {L"Async.Slow", kSlow},
    };
    for (const auto& item : items)
        if (OpcHdaCreateItem(item.id, item.handle) == nullptr) return 1;
    return OpcHdaStart();
}
