/*
 * Collects one item's records from the host page by page into a series shared with the caller.
 * ReadRange walks a requested time range, and the two Complete calls then look outwards from a
 * bound until a good record is held on that side. Both paths join each page to the series and
 * continue from its outermost time. They share one budget of calls and records, and once that is
 * spent the cut flag stops further calls.
 */
#include "api/OpcHdaPagedFetch.h"

#include "api/OpcHdaBridge.h"
#include "processing/OpcHdaTime.h"

#include <algorithm>
#include <utility>

namespace
{
    const LONGLONG LATEST_TIME = 0x7FFFFFFFFFFFFFFFll;
    // The earliest time a look back asks for: 0 would mean "not given".
    const LONGLONG EARLIEST_TIME = 1;

    // Dividing before multiplying keeps the product from wrapping; a span too large to grow
    // becomes LATEST_TIME, which still fits a LONGLONG.
    ULONGLONG Grown(ULONGLONG span)
    {
        const ULONGLONG growth = OpcHdaFetchLimits::CONTEXT_GROWTH;
        return span > static_cast<ULONGLONG>(LATEST_TIME) / growth ? static_cast<ULONGLONG>(LATEST_TIME)
                                                                    : span * growth;
    }
}

COpcHdaPagedFetch::COpcHdaPagedFetch(PageCall call, GoodTest isGood, COpcHdaRecordSeries& series)
    : m_call(std::move(call)), m_isGood(isGood), m_series(series)
{
}

bool COpcHdaPagedFetch::Call(ULONGLONG start, ULONGLONG end, COpcHdaRecordSeries& page)
{
    if (m_cut) return false;
    if (m_calls >= OpcHdaFetchLimits::MAX_CALLS_PER_READ)
    {
        m_cut = true;
        return false;
    }
    ++m_calls;
    m_call(start, end, page);
    return true;
}

// Runs after a page is joined, so the series may end above the limit by part of that page; nothing
// is trimmed here.
bool COpcHdaPagedFetch::HasRoom()
{
    if (m_series.GetCount() >= OpcHdaFetchLimits::MAX_RECORDS_PER_READ) m_cut = true;
    return !m_cut;
}

// Indexes run from "from" up to but not including "to", while both time bounds are inclusive.
bool COpcHdaPagedFetch::HasGood(size_t from, size_t to, LONGLONG lo, LONGLONG hi) const
{
    for (size_t i = from; i < to; ++i)
    {
        const OpcHdaSeriesRecord& record = m_series[i];
        if (record.time >= lo && record.time <= hi && m_isGood(record.tag)) return true;
    }
    return false;
}

void COpcHdaPagedFetch::ReadRange(ULONGLONG start, ULONGLONG end, size_t wanted)
{
    if (start == 0 && end == 0) return;

    // The read starts from its start time, or from its end when only that is
    // given (back in time without a lower limit). A later call replaces the
    // time the read starts from with the seam and keeps the other one.
    const bool backward = end != 0 && (start == 0 || end < start);
    // Decides which argument the seam replaces. Start 900 and end 100 read backward: if the
    // earliest record held is 600, the next call asks 600 to 100. With start 0 and end 500, the
    // end moves and the start stays 0.
    const bool fromStart = start != 0;
    const LONGLONG from = static_cast<LONGLONG>(fromStart ? start : end);
    ULONGLONG askStart = start;
    ULONGLONG askEnd = end;

    COpcHdaRecordSeries page;
    while (Call(askStart, askEnd, page))
    {
        const size_t joined = backward ? m_series.JoinBefore(page) : m_series.JoinAfter(page);
        // A page that adds nothing ends the read, otherwise the same seam would be asked again.
        if (joined == 0 || !HasRoom()) return;

        LONGLONG seam = 0;
        if (backward)
        {
            // Without a start time there is no lower limit to cover, so the wanted count, an empty
            // join or the budget ends the read. A wanted count of 0 sets no target.
            const bool covered = fromStart && m_series.FirstTime() <= static_cast<LONGLONG>(end);
            if (covered || (wanted != 0 && m_series.CountAtOrBefore(from) >= wanted)) return;
            seam = m_series.FirstTime();
        }
        else
        {
            const bool covered = end != 0 && m_series.LastTime() >= static_cast<LONGLONG>(end);
            if (covered || (wanted != 0 && m_series.CountAtOrAfter(from) >= wanted)) return;
            seam = m_series.LastTime();
        }
        if (seam <= 0) return;  // a time of 0 would read as "not given"
        (fromStart ? askStart : askEnd) = static_cast<ULONGLONG>(seam);
    }
}

void COpcHdaPagedFetch::CompleteBefore(LONGLONG lo, ULONGLONG width)
{
    Complete(false, lo, width);
}

void COpcHdaPagedFetch::CompleteAfter(LONGLONG hi, ULONGLONG width)
{
    Complete(true, hi, width);
}

bool COpcHdaPagedFetch::HasGoodBeyond(bool after, LONGLONG bound, size_t from, size_t to) const
{
    return after ? HasGood(from, to, bound, LATEST_TIME) : HasGood(from, to, EARLIEST_TIME, bound);
}

void COpcHdaPagedFetch::Complete(bool after, LONGLONG bound, ULONGLONG width)
{
    const size_t held = m_series.GetCount();
    const size_t beyond = after ? m_series.CountAtOrAfter(bound) : m_series.CountAtOrBefore(bound);
    // Records are in time order, so those beyond the bound sit at one end: with 10 held and 3
    // beyond, indexes 7 to 9 are tested after it, or 0 to 2 before it.
    if (HasGoodBeyond(after, bound, after ? held - beyond : 0, after ? held : beyond)) return;

    // The outermost time held on this side, or the bound itself.
    auto outermost = [&](LONGLONG other) {
        if (m_series.IsEmpty()) return other;
        return after ? std::max(other, m_series.LastTime()) : std::min(other, m_series.FirstTime());
    };
    const LONGLONG limit = after ? LATEST_TIME : EARLIEST_TIME;
    const LONGLONG now = static_cast<LONGLONG>(CurrentHdaTime());
    LONGLONG edge = outermost(bound);
    ULONGLONG span = std::max<ULONGLONG>(width, OpcHdaFetchLimits::FIRST_CONTEXT_SPAN);
    for (DWORD step = 0; step < OpcHdaFetchLimits::MAX_CONTEXT_STEPS && edge != limit; ++step)
    {
        // The last step, and any step past now, reaches to the end of time.
        const ULONGLONG room = after ? static_cast<ULONGLONG>(limit - edge) : static_cast<ULONGLONG>(edge - limit);
        // Clamping to the room left keeps the sum in range: looking back from 300 with a span of
        // 500, the room is 299 and the window ends at 1.
        LONGLONG windowEnd = after ? edge + static_cast<LONGLONG>(std::min(span, room))
                                   : edge - static_cast<LONGLONG>(std::min(span, room));
        if (step + 1 == OpcHdaFetchLimits::MAX_CONTEXT_STEPS || (after && windowEnd > now)) windowEnd = limit;

        // From the edge outwards: a capped host keeps the records nearest it.
        LONGLONG askFrom = edge;
        COpcHdaRecordSeries page;
        while (Call(static_cast<ULONGLONG>(askFrom), static_cast<ULONGLONG>(windowEnd), page))
        {
            const size_t joined = after ? m_series.JoinAfter(page) : m_series.JoinBefore(page);
            if (joined == 0) break;
            const size_t total = m_series.GetCount();
            // Only the newly joined records are tested, as the earlier ones have already failed.
            if (HasGoodBeyond(after, bound, after ? total - joined : 0, after ? total : joined) || !HasRoom()) return;
            askFrom = outermost(askFrom);
            if (after ? askFrom >= windowEnd : askFrom <= windowEnd) break;
        }
        if (m_cut) return;
        // The next window starts where this one ended, or further out if the host returned records
        // past it. Reaching the limit ends the loop.
        edge = outermost(windowEnd);
        span = Grown(span);
    }
}
