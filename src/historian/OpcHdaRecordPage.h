#pragma once

#include "historian/OpcHdaRecordSeries.h"
#include "processing/OpcHdaValueBuffer.h"

// COpcHdaRecordPage
//
// The records of one handler call as they arrive, in time order: a record
// earlier than the page's last is refused, as COpcHdaRecordSeries::Add does.
// Moving back, they gather on a page of their own, which then joins the series
// in front. Moving forward, they join the series' end as they come, by the
// rule JoinBefore follows at the front (the seam's run a page repeats is
// dropped as far as the series holds it), so that no record is copied twice
// on its way into the series.
class COpcHdaRecordPage
{
public:
    COpcHdaRecordPage(COpcHdaRecordSeries& series, bool forward);

    COpcHdaRecordPage(const COpcHdaRecordPage&) = delete;
    COpcHdaRecordPage& operator=(const COpcHdaRecordPage&) = delete;

    // An empty page for the next call, joining at the series' seam as it is now.
    void Open();

    // Keeps a copy of the value (std::bad_alloc when memory runs out); false,
    // nothing kept, when the value cannot be copied or the time is earlier
    // than the page's last.
    bool Add(LONGLONG time, DWORD tag, const VARIANT& value)
    {
        if (m_count != 0 && time < m_lastTime) return false;
        // Inline for a forward page's plain values, as the bridge adds every record here.
        if (!m_forward || !OpcHdaIsPlainScalar(value.vt) || IsHeld(time)) return AddOther(time, tag, value);
        VARIANT copy = value;
        m_series.AddTaking(time, tag, copy);
        ++m_joined;
        Count(time);
        return true;
    }

    bool IsEmpty() const { return m_count == 0; }
    size_t GetCount() const { return m_count; }
    LONGLONG FirstTime() const { return m_firstTime; }
    LONGLONG LastTime() const { return m_lastTime; }

    // Joins the page to the series (a forward page has joined already) and
    // returns how many of its records the series took.
    size_t Join();

private:
    // A forward record the series holds already, or one before its end.
    bool IsHeld(LONGLONG time) const
    {
        return !m_seriesWasEmpty && (time < m_seam || (time == m_seam && m_repeated > 0));
    }

    // Add for a backward page, a value that owns memory, and a held record.
    bool AddOther(LONGLONG time, DWORD tag, const VARIANT& value);

    void Count(LONGLONG time)
    {
        if (m_count == 0) m_firstTime = time;
        m_lastTime = time;
        ++m_count;
    }

    COpcHdaRecordSeries& m_series;
    const bool m_forward;
    COpcHdaRecordSeries m_gathered;  // a backward page's records
    // The series' end as a forward page opened.
    bool m_seriesWasEmpty = true;
    LONGLONG m_seam = 0;
    size_t m_repeated = 0;  // records of the seam's run a page repeats before new ones
    size_t m_count = 0;
    size_t m_joined = 0;
    LONGLONG m_firstTime = 0;
    LONGLONG m_lastTime = 0;
};
