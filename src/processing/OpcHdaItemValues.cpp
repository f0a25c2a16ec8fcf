#include "processing/OpcHdaItemValues.h"

#include "foundation/OpcTaskArray.h"

#include <climits>
#include <new>

namespace
{
    const LONG MAX_RAW_VALUES = 10000;

    // Absolute times above the signed range cannot be stored; they read as the open end.
    LONGLONG ToTicks(ULONGLONG time)
    {
        return (time > static_cast<ULONGLONG>(LLONG_MAX)) ? LLONG_MAX : static_cast<LONGLONG>(time);
    }

    // Ordered entry indices of a raw selection; -1 stands for a missing bound.
    struct RawSelection
    {
        std::vector<LONG> indices;
        bool complete = true;
        LONGLONG start = 0;  // as resolved for the direction
        LONGLONG end = 0;    // 0 when not given

        bool Full(LONG limit) const { return static_cast<LONG>(indices.size()) >= limit; }
    };

    void EmptyResult(OPCHDA_ITEM& result, DWORD aggregate)
    {
        result.hClient = 0;
        result.haAggregate = aggregate;
        result.dwCount = 0;
        result.pftTimeStamps = nullptr;
        result.pdwQualities = nullptr;
        result.pvDataValues = nullptr;
    }
}

const VARIANT COpcHdaItemValues::s_emptyValue = {};

void COpcHdaItemValues::AllocateResult(OPCHDA_ITEM& result, DWORD count)
{
    result.dwCount = 0;
    result.pftTimeStamps = nullptr;
    result.pdwQualities = nullptr;
    result.pvDataValues = nullptr;
    COpcTaskArray<FILETIME> times(count);
    COpcTaskArray<DWORD> qualities(count);
    COpcTaskArray<VARIANT> values(count);
    result.dwCount = count;
    result.pftTimeStamps = times.Detach();
    result.pdwQualities = qualities.Detach();
    result.pvDataValues = values.Detach();
}

void COpcHdaItemValues::FreeResult(OPCHDA_ITEM& result)
{
    // The entry's client handle and aggregate stay; only its arrays go.
    const OPCHANDLE client = result.hClient;
    const DWORD aggregate = result.haAggregate;
    OpcReleaseContents(result);
    result.hClient = client;
    result.haAggregate = aggregate;
}

COpcHdaItemValues::COpcHdaItemValues(COpcHdaItem* item, DWORD reserve)
    : m_item(item)
{
    Init();
    m_buffer.Reserve(reserve);
}

COpcHdaItemValues::~COpcHdaItemValues()
{
    m_buffer.Reserve(0);
}

void COpcHdaItemValues::Init()
{
    m_summary = Summary{0, LLONG_MAX, -1, -1};
    DropGoodIndex();
    m_visibleStale = true;
}

void COpcHdaItemValues::Clear()
{
    m_buffer.Reserve(0);
    Init();
}

bool COpcHdaItemValues::Read(COpcXmlElement&)
{
    Clear();
    return true;
}

bool COpcHdaItemValues::Write(COpcXmlElement&)
{
    return false;
}

bool COpcHdaItemValues::Append(const VARIANT& value, LONGLONG timestamp, DWORD quality)
{
    return MutableBuffer()->Append(timestamp, value, quality);
}

COpcHdaValueBuffer* COpcHdaItemValues::GetBuffer()
{
    return MutableBuffer();
}

COpcHdaValueBuffer* COpcHdaItemValues::MutableBuffer()
{
    DropGoodIndex();
    m_visibleStale = true;
    return &m_buffer;
}

void COpcHdaItemValues::SetPresent(LONGLONG now)
{
    m_present = now;
    m_visibleStale = true;
}

void COpcHdaItemValues::CountVisible() const
{
    const LONG stored = static_cast<LONG>(m_buffer.GetCount());
    const LONGLONG* times = m_buffer.GetTimes();
    m_visibleCount = (m_present == 0) ? stored
                                      : OpcHdaTimeSearch::UpperBound(stored, m_present, [times](LONG i) { return times[i]; });
    m_visibleStale = false;
}

void COpcHdaItemValues::UpdateSummary()
{
    const LONG n = GetCount();
    if (n == 0)
    {
        m_summary = Summary{0, 0, -1, -1};
        return;
    }
    m_summary = Summary{TimeAt(0), TimeAt(n - 1), NextGoodIndex(0), PreviousGoodIndex(n - 1)};
}

HRESULT COpcHdaItemValues::GetValue(LONG i, VARIANT& value, DWORD& quality) const
{
    return m_buffer.GetValue(IsValidIndex(i) ? i : -1, value, quality);
}

void COpcHdaItemValues::DropGoodIndex()
{
    m_goodIndex.Reset();
    m_goodIndexTried = false;
}

bool COpcHdaItemValues::HasGoodIndex() const
{
    if (!m_goodIndexTried)
    {
        m_goodIndexTried = true;
        m_goodIndex.Build(m_buffer);
    }
    return m_goodIndex.IsBuilt();
}

LONG COpcHdaItemValues::NearestGoodIndex(LONG i, LONG step) const
{
    // Runs of entries that are not good are mostly short: a few steps find the
    // good entry without an index of the whole buffer. A long run is crossed
    // through the index (or, without memory for it, stepped through).
    const LONG SHORT_WALK = 8;
    LONG stepsLeft = SHORT_WALK;
    while (IsValidIndex(i) && !IsGood(m_buffer[i].quality))
    {
        if (--stepsLeft == 0 && HasGoodIndex())
        {
            // The index covers every stored entry; those after the present are not seen.
            const LONG found = m_goodIndex.Nearest(i, step);
            return IsValidIndex(found) ? found : -1;
        }
        i += step;
    }
    return IsValidIndex(i) ? i : -1;
}

namespace
{
    struct LogicalTimes
    {
        const COpcHdaItemValues* values;
        LONGLONG operator()(LONG i) const { return values->TimeAt(i); }
    };
}

bool COpcHdaItemValues::Find(LONGLONG t, LONG& lo, LONG& hi) const
{
    return OpcHdaTimeSearch::Find(GetCount(), t, LogicalTimes{this}, lo, hi);
}

LONG COpcHdaItemValues::FindExact(LONGLONG t) const
{
    return OpcHdaTimeSearch::FindExact(GetCount(), t, LogicalTimes{this});
}

LONG COpcHdaItemValues::FindAtOrBefore(LONGLONG t) const
{
    return OpcHdaTimeSearch::FindAtOrBefore(GetCount(), t, LogicalTimes{this});
}

LONG COpcHdaItemValues::FindAtOrAfter(LONGLONG t) const
{
    return OpcHdaTimeSearch::FindAtOrAfter(GetCount(), t, LogicalTimes{this});
}

// ---- raw selection ----------------------------------------------------------------

namespace
{
    // Number of entries (bounds included) a read without a limit of its own may
    // return: the span from the entry at or before lo to the entry at or after hi.
    LONG ImplicitLimit(const COpcHdaItemValues& values, LONGLONG start, LONGLONG end)
    {
        // A forward read with an open end runs to the latest entry; taken as the
        // earliest time, the open end would cut it short a few entries past start.
        if (end == 0 && start != 0) end = LLONG_MAX;
        LONGLONG lo = (start < end) ? start : end;
        LONGLONG hi = (start < end) ? end : start;
        const LONGLONG first = values.GetFirstTimestamp(), last = values.GetLastTimestamp();
        lo = (lo < first) ? first : (lo > last ? last : lo);
        hi = (hi < first) ? first : (hi > last ? last : hi);

        LONG loFirst, loLast, hiFirst, hiLast;
        bool loFound = values.Find(lo, loFirst, loLast);
        bool hiFound = values.Find(hi, hiFirst, hiLast);
        LONGLONG upper = hiFound ? hiLast : (hiLast >= 0 ? hiLast : values.GetCount() - 1);
        LONGLONG lower = loFound ? loFirst : (loFirst >= 0 ? loFirst : 0);
        LONGLONG limit = upper - lower + 3;
        if (limit > MAX_RAW_VALUES) return MAX_RAW_VALUES;
        return (limit < 1) ? 1 : static_cast<LONG>(limit);
    }

    // Forward selection over [start, end).
    void SelectForward(const COpcHdaItemValues& values, RawSelection& selection, LONG limit, bool bounds)
    {
        const LONGLONG start = selection.start, end = selection.end;
        const bool endGiven = (end != 0);
        std::vector<LONG>& list = selection.indices;

        LONG u = values.FindExact(start);
        if (u < 0)
        {
            if (bounds && start != 0)
            {
                list.push_back(values.FindAtOrBefore(start));
                if (selection.Full(limit)) { selection.complete = false; return; }
            }
            u = values.FindAtOrAfter(start);
            if (u < 0)
            {
                // An open end has no time to bound, as when a walk runs out below.
                if (bounds && endGiven)
                {
                    if (selection.Full(limit)) { selection.complete = false; return; }
                    list.push_back(-1);
                }
                return;
            }
        }

        if (endGiven && values.TimeAt(u) >= end)
        {
            if (bounds)
            {
                if (selection.Full(limit)) { selection.complete = false; return; }
                list.push_back(u);
            }
            return;
        }

        const LONG count = values.GetCount();
        LONG i = u;
        bool ranOut = false;
        while (!selection.Full(limit))
        {
            if (i >= count || values.TimeAt(i) == 0) { ranOut = true; break; }
            if (endGiven && values.TimeAt(i) >= end) break;
            list.push_back(i++);
        }

        if (!selection.Full(limit))
        {
            if (bounds && endGiven) list.push_back(ranOut ? -1 : i);
            return;
        }
        if (!endGiven) return;
        selection.complete = bounds ? false : !(i < count && values.TimeAt(i) < end);
    }

    // Backward selection over (end, start], newest first.
    void SelectBackward(const COpcHdaItemValues& values, RawSelection& selection, LONG limit, bool bounds)
    {
        const LONGLONG start = selection.start, end = selection.end;
        const bool endGiven = (end != 0);
        std::vector<LONG>& list = selection.indices;

        // The walk starts at the newest entry at or before start, so that every
        // entry of a run at start is delivered.
        if (values.FindExact(start) < 0 && bounds)
        {
            list.push_back(values.FindAtOrAfter(start));
            if (selection.Full(limit)) { selection.complete = false; return; }
        }
        LONG g = values.FindAtOrBefore(start);

        if (g < 0 || (endGiven && values.TimeAt(g) <= end))
        {
            if (bounds && endGiven)
            {
                if (selection.Full(limit)) { selection.complete = false; return; }
                list.push_back(g);
            }
            return;
        }

        LONG i = g;
        bool ranOut = false;
        while (!selection.Full(limit))
        {
            if (i < 0 || values.TimeAt(i) == 0) { ranOut = true; break; }
            if (endGiven && values.TimeAt(i) <= end) break;
            list.push_back(i--);
        }

        if (!selection.Full(limit))
        {
            if (bounds && endGiven) list.push_back(ranOut ? -1 : i);
            return;
        }
        if (!endGiven) return;
        selection.complete = bounds ? false : (i < 0 || values.TimeAt(i) <= end);
    }

    void Select(const COpcHdaItemValues& values, LONGLONG start, LONGLONG end, LONG limit, bool bounds,
                RawSelection& selection)
    {
        selection.start = start;
        selection.end = end;
        if (start == end)
        {
            LONG exact = values.FindExact(start);
            if (exact >= 0) selection.indices.push_back(exact);
            return;
        }
        if (end == 0)
        {
            SelectForward(values, selection, limit, bounds);
        }
        else if (start == 0)
        {
            selection.start = end;
            selection.end = 0;
            SelectBackward(values, selection, limit, bounds);
        }
        else if (start < end)
        {
            SelectForward(values, selection, limit, bounds);
        }
        else
        {
            SelectBackward(values, selection, limit, bounds);
        }
    }
}

HRESULT COpcHdaItemValues::ReadRaw(ULONGLONG start, ULONGLONG end, DWORD numValues, bool bounds, DWORD skip,
                                   OPCHDA_ITEM& result)
{
    EmptyResult(result, 0);
    const LONGLONG from = ToTicks(start), to = ToTicks(end);

    // The 10000-value cap is on what one answer carries, so a continuation takes its
    // own share after the values it skips: a read continued past 10000 values goes on.
    const LONG share = (numValues == 0) ? ImplicitLimit(*this, from, to)
                                        : static_cast<LONG>(numValues > MAX_RAW_VALUES ? MAX_RAW_VALUES : numValues);
    // No selection holds more than every entry and two bounds, so a larger limit
    // is never reached and may be cut to that.
    const ULONGLONG wanted = static_cast<ULONGLONG>(skip) + static_cast<ULONGLONG>(share);
    const ULONGLONG unreachable = static_cast<ULONGLONG>(GetCount()) + 3;
    const LONG limit = static_cast<LONG>(wanted < unreachable ? wanted : unreachable);

    // The selection never grows past the limit, so after this reservation it
    // allocates nothing more.
    RawSelection selection;
    try
    {
        selection.indices.reserve(static_cast<size_t>(limit));
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
    Select(*this, from, to, limit, bounds, selection);

    const std::vector<LONG>& list = selection.indices;
    if (list.empty()) return OPC_S_NODATA;

    // A continuation that has already received everything gets an empty, complete answer.
    if (skip >= list.size()) return S_OK;
    AllocateResult(result, static_cast<DWORD>(list.size() - skip));

    const size_t last = list.size() - 1;
    // A value that cannot be copied never arrives as an empty one: the item
    // fails whole, also when the copy throws.
    HRESULT copied = S_OK;
    try
    {
        for (DWORD p = 0; p < result.dwCount && SUCCEEDED(copied); ++p)
        {
            const size_t position = skip + p;
            const LONG index = list[position];
            if (index < 0)
            {
                LONGLONG stamp = (position == 0) ? selection.start : (position == last ? selection.end : 0);
                result.pftTimeStamps[p] = TicksToFileTime(stamp);
                result.pdwQualities[p] = OPCHDA_NOBOUND;
                continue;
            }
            result.pftTimeStamps[p] = TicksToFileTime(TimeAt(index));
            copied = GetValue(index, result.pvDataValues[p], result.pdwQualities[p]);
        }
    }
    catch (...)
    {
        FreeResult(result);
        throw;
    }
    if (FAILED(copied))
    {
        FreeResult(result);
        return E_FAIL;
    }
    return selection.complete ? S_OK : OPC_S_MOREDATA;
}
