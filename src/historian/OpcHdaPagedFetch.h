#pragma once

#include "historian/OpcHdaRecordPage.h"
#include "historian/OpcHdaRecordSeries.h"

#include <functional>

// COpcHdaPagedFetch
//
// The conversation with the host for one read: which ranges to ask for, in
// which direction, and when to stop. It asks for the read's range and again
// from the last time received until the range is covered or a call brings
// nothing new; on request it then looks outside the range on each side, in
// growing spans, until a good record is reached, time runs out, or a bound is
// hit. Every call and record counts against the read's bounds.
class COpcHdaPagedFetch
{
public:
    // One handler call for (start, end), its usable records into page.
    using PageCall = std::function<void(ULONGLONG start, ULONGLONG end, COpcHdaRecordPage& page)>;
    using GoodTest = bool (*)(DWORD tag);

    COpcHdaPagedFetch(PageCall call, GoodTest isGood, COpcHdaRecordSeries& series);

    COpcHdaPagedFetch(const COpcHdaPagedFetch&) = delete;
    COpcHdaPagedFetch& operator=(const COpcHdaPagedFetch&) = delete;

    // The range as a read holds it (0: not given; start may be later than end),
    // in spans or whole. Stops early once wanted records lie on the far side of
    // the read's start (0: never).
    void ReadRange(ULONGLONG start, ULONGLONG end, size_t wanted, bool inSpans);

    // The records before lo up to the nearest good one at or before it, and
    // after hi up to the nearest good one at or after it.
    void CompleteBefore(LONGLONG lo);
    void CompleteAfter(LONGLONG hi);

    // Drops what lies outside the range beyond the nearest good record on each
    // side (the runs at their times stay whole), so that what a read computes
    // from does not depend on how much more a host handed over.
    void TrimContext(LONGLONG lo, LONGLONG hi);

    // True when a bound stopped the conversation early.
    bool WasCut() const { return m_cut; }

private:
    // Page after page from start (the near time) towards end, each joined on
    // the read's side, until done(records joined) says so (then true), a page
    // brings nothing new, or the bounds are spent. m_largestPage: the most
    // records one of its pages held.
    bool PageThrough(ULONGLONG start, ULONGLONG end, bool backward, const std::function<bool(size_t joined)>& done);

    // One call unless the read's bounds are spent (then false, and cut).
    bool Call(ULONGLONG start, ULONGLONG end, COpcHdaRecordPage& page);
    // After a page joined: false, and cut, when the read holds too many records.
    bool HasRoom();
    // A good record among the series' records [from, to) stamped within [lo, hi].
    bool HasGood(size_t from, size_t to, LONGLONG lo, LONGLONG hi) const;
    // ... stamped at or after (after) / at or before the bound.
    bool HasGoodBeyond(bool after, LONGLONG bound, size_t from, size_t to) const;
    // CompleteAfter (after) or CompleteBefore.
    void Complete(bool after, LONGLONG bound);

    PageCall m_call;
    GoodTest m_isGood;
    COpcHdaRecordSeries& m_series;
    DWORD m_calls = 0;
    size_t m_largestPage = 0;
    bool m_cut = false;
};
