#pragma once

#include <windows.h>
#include <oleauto.h>

#include <deque>

// One host record as the bridge keeps it between handler calls: the time as a
// tick count, the tag (quality or attribute ID) and a value of its own.
struct OpcHdaSeriesRecord
{
    LONGLONG time;
    DWORD tag;
    VARIANT value;
};

// COpcHdaRecordSeries
//
// Host records in time order, gathered over several handler calls of one read.
// A page from the host joins the series on one side: after it when the read
// moves forward, before it when it moves back. A host that capped its answer
// is asked again from the last time it delivered, so a page repeats the run of
// records at that seam time: the records the series already holds there are
// dropped, later ones of the same run are kept. The series owns its values.
class COpcHdaRecordSeries
{
public:
    COpcHdaRecordSeries() = default;
    ~COpcHdaRecordSeries();

    COpcHdaRecordSeries(const COpcHdaRecordSeries&) = delete;
    COpcHdaRecordSeries& operator=(const COpcHdaRecordSeries&) = delete;

    // Appends a copy of the value (std::bad_alloc when memory runs out); false,
    // nothing kept, when the value cannot be copied or the time is earlier than
    // the last one held.
    bool Add(LONGLONG time, DWORD tag, const VARIANT& value);

    // Moves the records of a page (in time order) that are new to the series
    // onto its end or its front; returns how many joined. The page is left empty.
    size_t JoinAfter(COpcHdaRecordSeries& page);
    size_t JoinBefore(COpcHdaRecordSeries& page);

    bool IsEmpty() const { return m_records.empty(); }
    size_t GetCount() const { return m_records.size(); }
    LONGLONG FirstTime() const { return m_records.front().time; }
    LONGLONG LastTime() const { return m_records.back().time; }
    const OpcHdaSeriesRecord& operator[](size_t i) const { return m_records[i]; }
    // A caller may take a record's value, leaving VT_EMPTY in its place.
    OpcHdaSeriesRecord& operator[](size_t i) { return m_records[i]; }

    // Records at or after / at or before a time.
    size_t CountAtOrAfter(LONGLONG time) const;
    size_t CountAtOrBefore(LONGLONG time) const;

    // Keeps only the records stamped within [from, to].
    void KeepWithin(LONGLONG from, LONGLONG to);

    void Clear();

private:
    // Records of the run at the series' first / last time.
    size_t FrontRun() const;
    size_t BackRun() const;

    std::deque<OpcHdaSeriesRecord> m_records;
};
