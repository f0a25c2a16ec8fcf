/*
 * Presents a time-sorted buffer as if values at its two ends had been moved inward. Begin finds
 * the index bounds by search, each Advance moves at most one value per end by raising a counter,
 * and Rebuild turns the counters into segments that map adjusted positions to stored ones.
 * Good-entry indices are kept up to date along the way for Summarize. Reset or Begin must run
 * before any lookup, and the buffer must stay unchanged from Begin on, as bounds and counters
 * refer to its indices.
 */
#include "processing/OpcHdaBoundaryView.h"

#include <algorithm>

namespace
{
    // First good index in [from, to), or to.
    LONG ScanForward(const COpcHdaValueBuffer& buffer, LONG from, LONG to)
    {
        while (from < to && !buffer.IsGood(from)) ++from;
        return from;
    }

    // Last good index in [to, from], or to - 1.
    LONG ScanBackward(const COpcHdaValueBuffer& buffer, LONG from, LONG to)
    {
        while (from >= to && !buffer.IsGood(from)) --from;
        return from;
    }

    struct TimesOf
    {
        const LONGLONG* times;
        LONGLONG operator()(LONG i) const { return times[i]; }
    };
}

void COpcHdaBoundaryView::Reset(LONG count)
{
    m_count = count;
    m_begun = false;
    m_lowCount = 0;
    m_lowRunEnd = 0;
    m_highStart = count;
    m_front = m_back = 0;
    m_lowTime = m_highTime = 0;
    // With equal times and no moves this adds no segment. The identity range then covers every
    // index, so lookups do not reach Locate.
    Rebuild();
}

void COpcHdaBoundaryView::Begin(const COpcHdaValueBuffer& buffer, LONGLONG lo, LONGLONG hi)
{
    const LONG n = static_cast<LONG>(buffer.GetCount());
    const TimesOf timeAt{buffer.GetTimes()};
    m_count = n;
    m_begun = true;
    m_lowTime = lo + 1;
    m_highTime = hi - 1;
    // Example: with lo 100, hi 110 and times 90, 100, 101, 105, 110, 120 the three bounds become
    // 2, 3 and 4. The value at 101 belongs to the low run but is never moved, as it already lies
    // at lo + 1.
    m_lowCount = OpcHdaTimeSearch::UpperBound(n, lo, timeAt);
    m_lowRunEnd = OpcHdaTimeSearch::UpperBound(n, m_lowTime, timeAt);
    m_highStart = OpcHdaTimeSearch::LowerBound(n, hi, timeAt);
    m_front = m_back = 0;

    const LONG a = m_lowRunEnd, s = m_highStart;
    LONG first = ScanForward(buffer, 0, a);
    m_goodLowFirst = (first < a) ? first : -1;
    m_goodLowLast = (m_goodLowFirst < 0) ? -1 : ScanBackward(buffer, a - 1, 0);
    m_goodUnmovedLow = first;
    m_goodMovedFrontLast = -1;

    first = ScanForward(buffer, a, s);
    m_goodMidFirst = (first < s) ? first : -1;
    m_goodMidLast = (m_goodMidFirst < 0) ? -1 : ScanBackward(buffer, s - 1, a);

    first = ScanForward(buffer, s, n);
    m_goodHighFirst = (first < n) ? first : -1;
    m_goodHighLast = (m_goodHighFirst < 0) ? -1 : ScanBackward(buffer, n - 1, s);
    m_goodUnmovedHigh = (m_goodHighLast < 0) ? s - 1 : m_goodHighLast;
    m_goodMovedBackLow = -1;

    Rebuild();
}

void COpcHdaBoundaryView::Advance(const COpcHdaValueBuffer& buffer)
{
    const LONG n = m_count;
    bool changed = false;

    // The earliest value lies at or before lo while unmoved ones remain.
    if (n > 0 && m_front < m_lowCount)
    {
        const LONG moved = m_front++;
        if (buffer.IsGood(moved)) m_goodMovedFrontLast = moved;
        // Scans on only when the remembered entry has just been moved. The index never goes back,
        // so all steps together read the low part at most once.
        if (m_goodUnmovedLow < m_front) m_goodUnmovedLow = ScanForward(buffer, m_front, m_lowRunEnd);
        changed = true;
    }

    // The latest value lies at or after hi while unmoved ones remain.
    if (n > 1 && m_back < n - m_highStart)
    {
        const LONG moved = n - 1 - m_back++;
        if (buffer.IsGood(moved)) m_goodMovedBackLow = moved;
        if (m_goodUnmovedHigh >= moved) m_goodUnmovedHigh = ScanBackward(buffer, moved - 1, m_highStart);
        changed = true;
    }

    if (changed) Rebuild();
}

void COpcHdaBoundaryView::AddSegment(LONG length, LONG offset, bool reversed, bool stamped, LONGLONG time)
{
    if (length <= 0) return;
    const LONG begin = m_segments.empty() ? 0 : m_segments.back().end;
    m_segments.push_back(Segment{begin, begin + length, offset, reversed, stamped, time});
}

// Moved front values [first, first + length) of the original order, stamped lo + 1.
void COpcHdaBoundaryView::AddMovedFront(LONG first, LONG length)
{
    const LONG begin = m_segments.empty() ? 0 : m_segments.back().end;
    AddSegment(length, first - begin, false, true, m_lowTime);
}

// Moved back values N-1-first down to N-first-length, stamped hi - 1.
void COpcHdaBoundaryView::AddMovedBack(LONG first, LONG length)
{
    const LONG begin = m_segments.empty() ? 0 : m_segments.back().end;
    // The offset makes the run's first position show the latest value not yet placed: with N 6,
    // first 0 and begin 4 it is 9, so positions 4 and 5 give stored 5 and 4.
    AddSegment(length, m_count - 1 - first + begin, true, true, m_highTime);
}

// In the example from Begin, one step (f = e = 1) gives the stored order 1, 2, 0, 3, 5, 4 with
// times 100, 101, 101, 105, 109, 110, still ascending.
void COpcHdaBoundaryView::Rebuild()
{
    const LONG n = m_count, a = m_lowRunEnd, s = m_highStart, f = m_front, e = m_back;
    m_segments.clear();

    AddSegment(a - f, f, false, false, 0);
    if (m_lowTime < m_highTime)
    {
        AddMovedFront(0, f);
        AddSegment(s - a, 0, false, false, 0);
        AddMovedBack(0, e);
    }
    else
    {
        // lo + 1 == hi - 1 (then a == s): one shared run, moves alternating front/back.
        const LONG pairs = std::min(f, e);
        for (LONG j = 0; j < pairs; ++j)
        {
            AddMovedFront(j, 1);
            AddMovedBack(j, 1);
        }
        // At most one of these two is non-empty: f = 2 and e = 1 give front 0, back N - 1, then
        // front 1 from here.
        AddMovedFront(pairs, f - pairs);
        AddMovedBack(pairs, e - pairs);
    }
    AddSegment(n - s - e, -e, false, false, 0);

    m_identityLo = (f == 0) ? 0 : a;
    // Unadjusted, every index maps to itself whatever the buffer's size.
    m_identityHi = (e == 0) ? 0x7FFFFFFF : s;
    if (m_identityLo > m_identityHi) m_identityLo = m_identityHi;
}

const COpcHdaBoundaryView::Segment& COpcHdaBoundaryView::Locate(LONG i) const
{
    // Few segments: a linear walk beats a binary search here.
    for (const Segment& segment : m_segments)
    {
        if (i < segment.end) return segment;
    }
    return m_segments.back();
}

LONG COpcHdaBoundaryView::Segment::NearestGood(LONG i, LONG step, const COpcHdaGoodIndex& good) const
{
    // A reversed segment runs backwards through the stored order.
    const LONG storedStep = reversed ? -step : step;
    // The stored index of the segment's last position in the direction walked; a hit beyond it
    // belongs to another segment and is rejected below.
    const LONG limit = Physical((step < 0) ? begin : end - 1);
    const LONG found = good.Nearest(Physical(i), storedStep);
    const bool inside = (storedStep < 0) ? found >= limit : (found >= 0 && found <= limit);
    return inside ? Logical(found) : -1;
}

LONG COpcHdaBoundaryView::NearestGood(LONG i, LONG step, const COpcHdaGoodIndex& good) const
{
    if (!IsAdjusted()) return good.Nearest(i, step);
    const LONG segments = static_cast<LONG>(m_segments.size());
    // Starts in the segment holding i. When that has no good entry, i moves to the adjacent
    // position of the neighbour, so each later search starts at a segment's edge.
    for (LONG k = static_cast<LONG>(&Locate(i) - m_segments.data()); k >= 0 && k < segments; k += step)
    {
        const Segment& segment = m_segments[k];
        const LONG found = segment.NearestGood(i, step, good);
        if (found >= 0) return found;
        i = (step < 0) ? segment.begin - 1 : segment.end;
    }
    return -1;
}

LONG COpcHdaBoundaryView::FirstGood(const COpcHdaValueBuffer& buffer)
{
    const LONG n = m_count, a = m_lowRunEnd, s = m_highStart, f = m_front, e = m_back;
    if (m_goodUnmovedLow < a) return m_goodUnmovedLow - f;
    if (m_lowTime < m_highTime)
    {
        if (m_goodLowFirst >= 0 && m_goodLowFirst < f) return (a - f) + m_goodLowFirst;
        if (m_goodMidFirst >= 0) return m_goodMidFirst;
        // This run shows the stored order backwards, so its first good position comes from the
        // highest good index: N 6, s 4, e 2 and highest good 4 give 4 + (6 - 1 - 4) = 5.
        if (m_goodHighLast >= n - e) return s + (n - 1 - m_goodHighLast);
    }
    else
    {
        // Front and back values alternate here, so no single remembered index tells which good one
        // comes first, and the shared run is walked instead.
        for (LONG i = a - f; i < s + e; ++i)
        {
            if (buffer.IsGood(Physical(i))) return i;
        }
    }
    if (m_goodHighFirst >= 0 && m_goodHighFirst < n - e) return m_goodHighFirst + e;
    return -1;
}

LONG COpcHdaBoundaryView::LastGood(const COpcHdaValueBuffer& buffer)
{
    const LONG n = m_count, a = m_lowRunEnd, s = m_highStart, f = m_front, e = m_back;
    if (m_goodUnmovedHigh >= s) return m_goodUnmovedHigh + e;
    if (m_lowTime < m_highTime)
    {
        if (m_goodMovedBackLow >= 0) return s + (n - 1 - m_goodMovedBackLow);
        if (m_goodMidLast >= 0) return m_goodMidLast;
        if (m_goodMovedFrontLast >= 0) return (a - f) + m_goodMovedFrontLast;
    }
    else
    {
        for (LONG i = s + e - 1; i >= a - f; --i)
        {
            if (buffer.IsGood(Physical(i))) return i;
        }
    }
    if (m_goodLowLast >= f) return m_goodLowLast - f;
    return -1;
}

COpcHdaBoundaryView::Summary COpcHdaBoundaryView::Summarize(const COpcHdaValueBuffer& buffer)
{
    if (!m_begun) m_count = static_cast<LONG>(buffer.GetCount());
    if (m_count == 0) return Summary{0, 0, -1, -1};
    if (!m_begun)
    {
        // Unadjusted: the whole buffer is the identity middle.
        m_lowTime = 0;
        // Unequal times make FirstGood and LastGood take the branch that reads the middle's
        // indices. The values 0 and 1 reach no entry, as nothing is stamped without moves.
        m_highTime = 1;
        m_lowCount = m_lowRunEnd = 0;
        m_highStart = m_count;
        m_goodLowFirst = m_goodLowLast = -1;
        m_goodUnmovedLow = 0;
        m_goodMovedFrontLast = m_goodMovedBackLow = -1;
        LONG first = ScanForward(buffer, 0, m_count);
        m_goodMidFirst = (first < m_count) ? first : -1;
        m_goodMidLast = (m_goodMidFirst < 0) ? -1 : ScanBackward(buffer, m_count - 1, 0);
        m_goodHighFirst = m_goodHighLast = -1;
        m_goodUnmovedHigh = m_count - 1;
        m_highStart = m_count;
    }
    const LONGLONG* times = buffer.GetTimes();
    return Summary{Time(0, times), Time(m_count - 1, times), FirstGood(buffer), LastGood(buffer)};
}
