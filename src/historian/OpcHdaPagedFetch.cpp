#include "historian/OpcHdaPagedFetch.h"

#include "historian/OpcHdaBridge.h"
#include "processing/OpcHdaTime.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace
{
    const LONGLONG LATEST_TIME = 0x7FFFFFFFFFFFFFFFll;
    // The earliest time a look back asks for: 0 would mean "not given".
    const LONGLONG EARLIEST_TIME = 1;

    ULONGLONG Grown(ULONGLONG span, ULONGLONG growth)
    {
        return span > static_cast<ULONGLONG>(LATEST_TIME) / growth ? static_cast<ULONGLONG>(LATEST_TIME)
                                                                    : span * growth;
    }
}

COpcHdaPagedFetch::COpcHdaPagedFetch(PageCall call, GoodTest isGood, COpcHdaRecordSeries& series)
    : m_call(std::move(call)), m_isGood(isGood), m_series(series)
{
}

bool COpcHdaPagedFetch::Call(ULONGLONG start, ULONGLONG end, COpcHdaRecordPage& page)
{
    if (m_cut) return false;
    if (m_calls >= OpcHdaFetchLimits::MAX_CALLS_PER_READ)
    {
        m_cut = true;
        return false;
    }
    ++m_calls;
    page.Open();
    m_call(start, end, page);
    return true;
}

bool COpcHdaPagedFetch::HasRoom()
{
    if (m_series.GetCount() >= OpcHdaFetchLimits::MAX_RECORDS_PER_READ) m_cut = true;
    return !m_cut;
}

bool COpcHdaPagedFetch::HasGood(size_t from, size_t to, LONGLONG lo, LONGLONG hi) const
{
    for (size_t i = from; i < to; ++i)
    {
        const OpcHdaSeriesRecord& record = m_series[i];
        if (record.time >= lo && record.time <= hi && m_isGood(record.tag)) return true;
    }
    return false;
}

bool COpcHdaPagedFetch::PageThrough(ULONGLONG start, ULONGLONG end, bool backward,
                                    const std::function<bool(size_t joined)>& done)
{
    COpcHdaRecordPage page(m_series, !backward);
    // Pages join the series at its outermost time on the read's side.
    LONGLONG seam = m_series.IsEmpty() ? 0 : (backward ? m_series.FirstTime() : m_series.LastTime());
    bool pastSeam = false;
    m_largestPage = 0;
    while (Call(start, end, page))
    {
        // A full page (as large as any before) that reaches no further than
        // the seam's run: a host whose cap is used up by the run and its
        // neighbours would repeat it for ever, so the next call starts one tick
        // past the seam (once), giving up the rest of a run longer than the
        // cap, not the rest of the data.
        const bool full = page.GetCount() >= m_largestPage;
        m_largestPage = std::max(m_largestPage, page.GetCount());
        const bool stuckAtSeam =
            full && seam != 0 && !page.IsEmpty() && (backward ? page.FirstTime() : page.LastTime()) == seam;
        const size_t joined = page.Join();
        if (!HasRoom()) return false;
        LONGLONG next = 0;
        if (joined != 0)
        {
            if (done(joined)) return true;
            seam = backward ? m_series.FirstTime() : m_series.LastTime();
            next = seam;
            pastSeam = false;
        }
        else if (stuckAtSeam && !pastSeam)
        {
            next = backward ? seam - 1 : seam + 1;
            pastSeam = true;
        }
        if (next <= 0) return false;  // nothing new, or a time of 0, which would read as "not given"
        start = static_cast<ULONGLONG>(next);
    }
    return false;
}

void COpcHdaPagedFetch::ReadRange(ULONGLONG start, ULONGLONG end, size_t wanted, bool inSpans)
{
    if (start == 0 && end == 0) return;
    // A time past the latest representable one asks as the latest.
    start = std::min(start, static_cast<ULONGLONG>(LATEST_TIME));
    end = std::min(end, static_cast<ULONGLONG>(LATEST_TIME));

    // The read starts from its start time, or from its end when only that is
    // given (back in time without a lower limit), and goes to the far end, or
    // to the end of time when none is given. It is asked for in spans that
    // keep each call near RECORDS_PER_CALL; only a record past a span's far end
    // shows that the run at it is whole.
    const bool backward = end != 0 && (start == 0 || end < start);
    const LONGLONG from = static_cast<LONGLONG>(start != 0 ? start : end);
    LONGLONG to = backward ? EARLIEST_TIME : LATEST_TIME;
    if (start != 0 && end != 0) to = static_cast<LONGLONG>(end);
    const LONGLONG now = static_cast<LONGLONG>(CurrentHdaTime());

    auto enough = [&] {
        return wanted != 0 && (backward ? m_series.CountAtOrBefore(from) : m_series.CountAtOrAfter(from)) >= wanted;
    };
    auto past = [&](LONGLONG bound) {
        return !m_series.IsEmpty() && (backward ? m_series.FirstTime() < bound : m_series.LastTime() > bound);
    };

    LONGLONG askFrom = from;
    ULONGLONG span = inSpans ? OpcHdaFetchLimits::FIRST_CALL_SPAN : static_cast<ULONGLONG>(LATEST_TIME);
    while (true)
    {
        // A span that passes now reaches to the far end: little lies beyond.
        const ULONGLONG room = static_cast<ULONGLONG>(backward ? askFrom - to : to - askFrom);
        LONGLONG callEnd = span >= room ? to : (backward ? askFrom - static_cast<LONGLONG>(span) : askFrom + static_cast<LONGLONG>(span));
        if (!backward && callEnd > now) callEnd = to;

        // A span short of the far end is done once a record reaches its end:
        // the next one starts there and takes the rest of the run at the seam.
        const LONGLONG doneAt = callEnd == to ? callEnd : (backward ? callEnd + 1 : callEnd - 1);
        PageThrough(static_cast<ULONGLONG>(askFrom), static_cast<ULONGLONG>(callEnd), backward,
                    [&](size_t) { return past(doneAt) || enough(); });
        if (m_cut || enough() || past(to) || callEnd == to) return;

        askFrom = m_series.IsEmpty() ? callEnd
                                  : (backward ? std::min(callEnd, m_series.FirstTime()) : std::max(callEnd, m_series.LastTime()));
        if (m_largestPage < OpcHdaFetchLimits::RECORDS_PER_CALL / 2) span = Grown(span, 2);
        else if (m_largestPage > OpcHdaFetchLimits::RECORDS_PER_CALL * 2) span = std::max<ULONGLONG>(span / 2, 1);
    }
}

void COpcHdaPagedFetch::CompleteBefore(LONGLONG lo)
{
    Complete(false, lo);
}

void COpcHdaPagedFetch::CompleteAfter(LONGLONG hi)
{
    Complete(true, hi);
}

void COpcHdaPagedFetch::TrimContext(LONGLONG lo, LONGLONG hi)
{
    LONGLONG from = LLONG_MIN;
    for (size_t i = m_series.CountAtOrBefore(lo); i > 0 && from == LLONG_MIN; --i)
    {
        if (m_isGood(m_series[i - 1].tag)) from = m_series[i - 1].time;
    }
    LONGLONG to = LLONG_MAX;
    for (size_t i = m_series.GetCount() - m_series.CountAtOrAfter(hi); i < m_series.GetCount() && to == LLONG_MAX; ++i)
    {
        if (m_isGood(m_series[i].tag)) to = m_series[i].time;
    }
    m_series.KeepWithin(from, to);
}

bool COpcHdaPagedFetch::HasGoodBeyond(bool after, LONGLONG bound, size_t from, size_t to) const
{
    return after ? HasGood(from, to, bound, LATEST_TIME) : HasGood(from, to, EARLIEST_TIME, bound);
}

void COpcHdaPagedFetch::Complete(bool after, LONGLONG bound)
{
    const size_t held = m_series.GetCount();
    const size_t beyond = after ? m_series.CountAtOrAfter(bound) : m_series.CountAtOrBefore(bound);
    if (HasGoodBeyond(after, bound, after ? held - beyond : 0, after ? held : beyond)) return;

    // The outermost time held on this side, or the bound itself.
    auto outermost = [&](LONGLONG other) {
        if (m_series.IsEmpty()) return other;
        return after ? std::max(other, m_series.LastTime()) : std::min(other, m_series.FirstTime());
    };
    const LONGLONG limit = after ? LATEST_TIME : EARLIEST_TIME;
    const LONGLONG now = static_cast<LONGLONG>(CurrentHdaTime());
    LONGLONG edge = outermost(bound);
    ULONGLONG span = OpcHdaFetchLimits::FIRST_CONTEXT_SPAN;
    for (DWORD step = 0; step < OpcHdaFetchLimits::MAX_CONTEXT_STEPS && edge != limit; ++step)
    {
        // The last step, and any step past now, reaches to the end of time.
        const ULONGLONG room = after ? static_cast<ULONGLONG>(limit - edge) : static_cast<ULONGLONG>(edge - limit);
        LONGLONG windowEnd = after ? edge + static_cast<LONGLONG>(std::min(span, room))
                                   : edge - static_cast<LONGLONG>(std::min(span, room));
        if (step + 1 == OpcHdaFetchLimits::MAX_CONTEXT_STEPS || (after && windowEnd > now)) windowEnd = limit;

        // From the edge outwards: a capped host keeps the records nearest it.
        bool found = false;
        PageThrough(static_cast<ULONGLONG>(edge), static_cast<ULONGLONG>(windowEnd), !after, [&](size_t joined) {
            const size_t total = m_series.GetCount();
            found = HasGoodBeyond(after, bound, after ? total - joined : 0, after ? total : joined);
            return found || (after ? m_series.LastTime() > windowEnd : m_series.FirstTime() < windowEnd);
        });
        if (found) return;
        if (m_cut) return;
        edge = outermost(windowEnd);
        span = Grown(span, OpcHdaFetchLimits::CONTEXT_GROWTH);
    }
}
