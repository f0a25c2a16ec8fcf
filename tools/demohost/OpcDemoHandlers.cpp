#include "OpcDemoHandlers.h"

#include "OpcDemoCatalogue.h"
#include "OpcHdaDefs.h"

#include <algorithm>
#include <vector>

namespace
{
    const ULONGLONG kOpenEnd = 0x7FFFFFFFFFFFFFFFULL;
    const ULONGLONG kWeek = 7ULL * 86400 * kDemoTicksPerSecond;

    ULONGLONG Now()
    {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    }

    // The stretch of history one request needs, inside [history start, now].
    // 0 means a time the client did not give; the cap keeps the records that
    // lie nearest the time the read starts from.
    struct Span
    {
        ULONGLONG lo;
        ULONGLONG hi;
        bool fromHigh;  // the read starts at hi (reverse order, or only an end given)
    };

    bool ResolveSpan(ULONGLONG start, ULONGLONG end, Span& span)
    {
        if (start == 0 && end == 0) return false;
        const ULONGLONG now = Now();
        if (start == 0)
            span = {kDemoHistoryStart, end, true};
        else if (end == 0)
            span = {start, kOpenEnd, false};
        else
            span = {std::min(start, end), std::max(start, end), start > end};
        span.lo = std::max(span.lo, kDemoHistoryStart);
        span.hi = std::min(span.hi, now);
        return span.lo <= span.hi;
    }

    OpcHdaRecord* Allocate(LONG count, OpcHdaRecordAllocator allocator, LONG* countVariable)
    {
        return (allocator != nullptr && countVariable != nullptr) ? allocator(count, countVariable) : nullptr;
    }

    void SetTime(OpcHdaRecord& record, ULONGLONG time)
    {
        record.timestamp.dwLowDateTime = static_cast<DWORD>(time);
        record.timestamp.dwHighDateTime = static_cast<DWORD>(time >> 32);
    }

    // ---- attribute history ---------------------------------------------------

    struct AttributeRecord
    {
        ULONGLONG time;
        DWORD id;
        VARIANT value;  // numbers and shared strings only: nothing to clear
    };

    VARIANT Number(VARTYPE type, double value)
    {
        VARIANT v;
        VariantInit(&v);
        v.vt = type;
        if (type == VT_I2) v.iVal = static_cast<SHORT>(value);
        else if (type == VT_BOOL) v.boolVal = value != 0.0 ? VARIANT_TRUE : VARIANT_FALSE;
        else v.dblVal = value;
        return v;
    }

    // One BSTR per distinct text, kept for the life of the process. Handler
    // calls never overlap (the library makes them under its lock).
    BSTR SharedString(const WCHAR* text)
    {
        static std::vector<BSTR> kept;
        for (BSTR s : kept)
            if (wcscmp(s, text) == 0) return s;
        kept.push_back(SysAllocString(text));
        return kept.back();
    }

    VARIANT Text(const WCHAR* text)
    {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = SharedString(text);
        return v;
    }

    // The normal range is re-rated every week; the factor cycles through four settings.
    double RatedMaximum(const COpcDemoItem& item, ULONGLONG week)
    {
        static const double factors[] = {1.0, 1.05, 0.95, 1.1};
        return item.Describe().normalMaximum * factors[week % ARRAYSIZE(factors)];
    }

    // Every attribute record of the item that is in force somewhere in [lo, hi],
    // in time order: the values written at commissioning (the start of the
    // history) and the weekly re-ratings of the normal maximum.
    std::vector<AttributeRecord> AttributeHistory(const COpcDemoItem& item, const Span& span)
    {
        const COpcDemoItem::Definition& d = item.Describe();
        std::vector<AttributeRecord> records = {
            {kDemoHistoryStart, OPCHDA_DATA_TYPE, Number(VT_I2, item.DataType())},
            {kDemoHistoryStart, OPCHDA_DESCRIPTION, Text(d.description)},
            {kDemoHistoryStart, OPCHDA_ENG_UNITS, Text(d.engineeringUnits)},
            {kDemoHistoryStart, OPCHDA_STEPPED, Number(VT_BOOL, item.IsStepped() ? 1 : 0)},
            {kDemoHistoryStart, OPCHDA_ARCHIVING, Number(VT_BOOL, 1)},
            {kDemoHistoryStart, OPCHDA_NORMAL_MINIMUM, Number(VT_R8, d.normalMinimum)},
            {kDemoHistoryStart, OPCHDA_NORMAL_MAXIMUM, Number(VT_R8, d.normalMaximum)},
        };
        const ULONGLONG firstWeek = std::max<ULONGLONG>(1, (span.lo - kDemoHistoryStart) / kWeek);
        const ULONGLONG lastWeek = (span.hi - kDemoHistoryStart) / kWeek;
        for (ULONGLONG week = firstWeek; week <= lastWeek; ++week)
            records.push_back({kDemoHistoryStart + week * kWeek, OPCHDA_NORMAL_MAXIMUM,
                               Number(VT_R8, RatedMaximum(item, week))});
        return records;
    }
}

void COpcDemoHandlers::Register()
{
    OpcHdaRegisterValuesHandler(ServeValues);
    OpcHdaRegisterAttributesHandler(ServeAttributes);
}

OpcHdaRecord* OPCHDA_CALL COpcDemoHandlers::ServeValues(DWORD hostItemHandle, ULONGLONG start, ULONGLONG end,
                                                         OpcHdaRecordAllocator allocator, LONG* countVariable)
{
    const COpcDemoItem* item = COpcDemoCatalogue::Find(hostItemHandle);
    Span span;
    if (item == nullptr || !ResolveSpan(start, end, span)) return nullptr;

    // Sample times on the item's grid, from the last one before lo to the first
    // one at or after hi (but never after now): reads and aggregates get the
    // values that bound the range.
    const ULONGLONG period = item->SamplePeriod();
    const ULONGLONG sinceStart = span.lo - kDemoHistoryStart;
    ULONGLONG first = (sinceStart == 0) ? 0 : (sinceStart - 1) / period;
    ULONGLONG last = std::min((span.hi - kDemoHistoryStart + period - 1) / period,
                              (Now() - kDemoHistoryStart) / period);
    if (last < first) return nullptr;
    if (last - first >= static_cast<ULONGLONG>(kMaxRecordsPerCall))
    {
        if (span.fromHigh) first = last - (kMaxRecordsPerCall - 1);
        else last = first + (kMaxRecordsPerCall - 1);
    }

    OpcHdaRecord* records = Allocate(static_cast<LONG>(last - first + 1), allocator, countVariable);
    if (records == nullptr) return nullptr;
    LONG filled = 0;
    for (ULONGLONG index = first; index <= last; ++index)
    {
        const ULONGLONG time = kDemoHistoryStart + index * period;
        OpcHdaRecord& record = records[filled];
        if (!item->Sample(time, record.tag, record.value)) continue;  // a gap in the history
        record.reserved = 0;
        SetTime(record, time);
        ++filled;
    }
    *countVariable = filled;
    return records;
}

OpcHdaRecord* OPCHDA_CALL COpcDemoHandlers::ServeAttributes(DWORD hostItemHandle, ULONGLONG start, ULONGLONG end,
                                                             OpcHdaRecordAllocator allocator, LONG* countVariable)
{
    const COpcDemoItem* item = COpcDemoCatalogue::Find(hostItemHandle);
    Span span;
    if (item == nullptr || !ResolveSpan(start, end, span)) return nullptr;

    std::vector<AttributeRecord> history = AttributeHistory(*item, span);
    if (history.size() > static_cast<size_t>(kMaxRecordsPerCall)) history.resize(kMaxRecordsPerCall);

    OpcHdaRecord* records = Allocate(static_cast<LONG>(history.size()), allocator, countVariable);
    if (records == nullptr) return nullptr;
    for (size_t i = 0; i < history.size(); ++i)
    {
        records[i].tag = history[i].id;
        records[i].reserved = 0;
        SetTime(records[i], history[i].time);
        records[i].value = history[i].value;
    }
    return records;
}
