#pragma once

#include "processing/OpcHdaValueBuffer.h"
#include "processing/OpcHdaBoundaryView.h"
#include "processing/OpcHdaGoodIndex.h"
#include "foundation/OpcXmlSerialize.h"

#include "opchda.h"
#include "OpcHdaDefs.h"

#include <vector>

class COpcHdaItem;

// One resample interval of a processed read.
struct OpcHdaInterval
{
    LONGLONG nearBound;
    LONGLONG farBound;
    bool incomplete;  // cut back to the request's end
};

// COpcHdaItemValues
//
// The raw values of one item for one request, as the host delivered them, with
// the raw selection (ReadRaw), the processed-read driver (CalculateProcessed) and
// the aggregate calculations it dispatches to. Lives for one request and is used
// by one thread; it has no lock of its own.
//
// Times: the public read entry points take absolute times (unsigned ticks); inside,
// timestamps are compared as signed 64-bit values.
//
// Calculations read entries ONLY through the logical accessors below (GetCount,
// TimeAt, QualityAt, ValueAt, IsGoodAt, the Find family, the good-entry walks,
// the summary): during a processed read they present the buffer as the boundary
// adjustment left it, without moving the stored values.
class COpcHdaItemValues : public IOpcXmlSerialize
{
public:
    COpcHdaItemValues(COpcHdaItem* item, DWORD reserve);
    ~COpcHdaItemValues() override;

    COpcHdaItemValues(const COpcHdaItemValues&) = delete;
    COpcHdaItemValues& operator=(const COpcHdaItemValues&) = delete;

    // IOpcXmlSerialize: Init resets the summary; Clear frees the buffer, then Init;
    // Read clears and succeeds (the element's content is not read); Write writes
    // nothing and fails.
    void Init() override;
    void Clear() override;
    bool Read(COpcXmlElement& element) override;
    bool Write(COpcXmlElement& element) override;

    COpcHdaItem* GetItem() const { return m_item; }

    // Appends a copy of a host value; false (and dropped) when it is earlier than
    // the last one appended or memory runs out (also for making an adjusted view
    // permanent first: the values then stay as they were).
    bool Append(const VARIANT& value, LONGLONG timestamp, DWORD quality);
    bool Append(const VARIANT& value, const FILETIME& timestamp, DWORD quality)
    {
        return Append(value, FileTimeToTicks(timestamp), quality);
    }

    // The stored buffer in stored order (an adjusted view is made permanent first;
    // null, with nothing changed, when that runs out of memory). The caller may
    // change it, so the good-entry index is dropped.
    COpcHdaValueBuffer* GetBuffer();

    // ---- summary -------------------------------------------------------------

    // Initially first 0, last 0x7FFFFFFFFFFFFFFF, no good indices; recomputed only
    // by UpdateSummary (which the boundary adjustment calls).
    LONGLONG GetFirstTimestamp() const { return m_summary.firstTime; }
    LONGLONG GetLastTimestamp() const { return m_summary.lastTime; }
    LONG GetFirstGoodIndex() const { return m_summary.firstGood; }
    LONG GetLastGoodIndex() const { return m_summary.lastGood; }
    void UpdateSummary();

    // ---- logical entry access (what the calculations see) ----------------------

    LONG GetCount() const { return static_cast<LONG>(m_buffer.GetCount()); }
    bool IsValidIndex(LONG i) const { return i >= 0 && i < GetCount(); }

    // 0 out of range.
    LONGLONG TimeAt(LONG i) const
    {
        return IsValidIndex(i) ? m_view.Time(i, m_buffer.GetTimes()) : 0;
    }

    // OPCHDA_NODATA out of range.
    DWORD QualityAt(LONG i) const
    {
        return IsValidIndex(i) ? m_buffer[m_view.Physical(i)].quality : OPCHDA_NODATA;
    }

    // An empty VARIANT out of range; the reference stays valid until the buffer changes.
    const VARIANT& ValueAt(LONG i) const
    {
        return IsValidIndex(i) ? m_buffer[m_view.Physical(i)].value : s_emptyValue;
    }

    // ValueAsDouble of the entry's value (-1.0 out of range, as for unreadable types).
    double DoubleAt(LONG i) const { return ValueAsDouble(ValueAt(i)); }

    // Good: both bits of 0xC0 set.
    bool IsGoodAt(LONG i) const { return IsGood(QualityAt(i)); }
    static bool IsGood(DWORD quality) { return COpcHdaValueBuffer::IsGoodQuality(quality); }

    // The nearest good entry at or before / at or after logical index i; -1 when
    // there is none or i is out of range. O(1): a few steps, then the good-entry
    // index, built (O(N)) by the first walk that needs it and kept until the
    // stored entries change. Without memory for the index a walk steps on.
    LONG PreviousGoodIndex(LONG i) const { return NearestGoodIndex(i, -1); }
    LONG NextGoodIndex(LONG i) const { return NearestGoodIndex(i, +1); }

    // A copy of the value and the quality word; out of range: VT_EMPTY, OPCHDA_NODATA.
    // Returns the copy's failure (the value then VT_EMPTY).
    HRESULT GetValue(LONG i, VARIANT& value, DWORD& quality) const;

    // The value buffer's searches, over the logical sequence (index -1: none).
    bool Find(LONGLONG t, LONG& lo, LONG& hi) const;
    LONG FindExact(LONGLONG t) const;
    LONG FindAtOrBefore(LONGLONG t) const;
    LONG FindAtOrAfter(LONGLONG t) const;

    // ---- reads -------------------------------------------------------------------

    // Raw selection into result (arrays from CoTaskMemAlloc, owned by the caller).
    // start/end 0 = not given; numValues 0 = no limit of its own; skip = entries
    // already delivered, after which this answer carries at most numValues (and
    // never more than 10000). S_OK, OPC_S_MOREDATA or OPC_S_NODATA (E_OUTOFMEMORY,
    // with nothing left allocated, when the result arrays or a value's copy cannot
    // be allocated).
    HRESULT ReadRaw(ULONGLONG start, ULONGLONG end, DWORD numValues, bool bounds, DWORD skip,
                    OPCHDA_ITEM& result);

    // One value per resample interval into result. S_OK; E_OUTOFMEMORY (count 0,
    // no arrays) when the result arrays cannot be allocated or the adjustment an
    // earlier calculation left cannot be made permanent.
    HRESULT CalculateProcessed(ULONGLONG start, ULONGLONG end, LONGLONG interval, DWORD aggregate,
                               OPCHDA_ITEM& result, bool timestampAtEnd);

    // ---- processed fixed mode (process-wide, read without a lock) ----------------

    static void SetProcessedFixedMode(bool on);
    static bool IsProcessedFixedMode();

    // time rounded down to a whole multiple of interval; unchanged when interval <= 0.
    static ULONGLONG AlignToInterval(ULONGLONG time, LONGLONG interval);

    // ---- aggregate calculations --------------------------------------------------
    // a and b are the interval's near and far bound (b before a when backward).
    // Each returns the value and writes the quality word.

    // Numeric reading of a value: VT_I2/VT_BOOL as signed 16-bit, VT_I4, VT_R4,
    // VT_R8, VT_DATE, VT_UI1, VT_UI2; every other type reads as -1.0.
    static double ValueAsDouble(const VARIANT& value);

    double Interpolate(LONGLONG time, DWORD& quality) const;
    double TimeAverage(LONGLONG a, LONGLONG b, DWORD& quality) const;
    double Total(LONGLONG a, LONGLONG b, DWORD& quality) const;
    double TimeInState(bool wantGood, bool asFraction, LONGLONG a, LONGLONG b, DWORD& quality) const;

    // The entries of the interval (near bound in, far bound out) as the logical
    // index range [first, last]; false (first = last = -1) when empty.
    bool CollectInterval(LONGLONG a, LONGLONG b, LONG& first, LONG& last) const;

    // The good entries of the interval, ascending logical indices; returns the
    // shared quality rule's word (OPCHDA_NODATA when there are none).
    DWORD CollectGood(LONGLONG a, LONGLONG b, std::vector<LONG>& good) const;

    double Average(LONGLONG a, LONGLONG b, DWORD& quality) const;
    double Count(LONGLONG a, LONGLONG b, DWORD& quality) const;
    double Deviation(bool variance, LONGLONG a, LONGLONG b, DWORD& quality) const;
    // With timestamp non-null: the actual-time variant, timestamp receives the
    // chosen entry's time (left unchanged when none was chosen).
    double Extreme(bool minimum, LONGLONG a, LONGLONG b, DWORD& quality, LONGLONG* timestamp = nullptr) const;
    // timestamp receives the chosen entry's time (unchanged when none).
    double BoundaryValue(bool first, LONGLONG a, LONGLONG b, DWORD& quality, LONGLONG& timestamp) const;
    double Delta(LONGLONG a, LONGLONG b, DWORD& quality) const;
    double Range(LONGLONG a, LONGLONG b, DWORD& quality) const;
    DWORD Regression(LONGLONG a, LONGLONG b, double& slope, double& constant) const;
    double RegressionError(LONGLONG a, LONGLONG b, DWORD& quality) const;
    double WorstQuality(LONGLONG a, LONGLONG b, DWORD& quality) const;

private:
    // The three zero-filled result arrays for count values; false (result left
    // empty) when they cannot be allocated.
    static bool AllocateResult(OPCHDA_ITEM& result, ULONGLONG count);
    // Clears the values and frees the arrays of a result, leaving it empty.
    static void FreeResult(OPCHDA_ITEM& result);

    // One interval's calculation, chosen by aggregate id.
    double CalculateInterval(DWORD aggregate, LONGLONG nearBound, LONGLONG farBound, DWORD& quality,
                             LONGLONG& timestamp) const;

    // Interval k of a processed read into position k of result; the boundary
    // adjustment runs over the request range [lo, hi] first (not for Count).
    void CalculateResult(const OpcHdaInterval& current, DWORD aggregate, LONGLONG lo, LONGLONG hi,
                         bool timestampAtEnd, OPCHDA_ITEM& result, DWORD k);

    // The boundary adjustment before one interval over the request range [lo, hi].
    void AdjustBoundaries(LONGLONG lo, LONGLONG hi);

    // Makes an adjusted view permanent in the stored buffer; false, with the view
    // kept, when memory runs out.
    bool Materialize();

    // The stored buffer for a change: the view made permanent, the index dropped;
    // null when the view cannot be made permanent.
    COpcHdaValueBuffer* MutableBuffer();

    LONG NearestGoodIndex(LONG i, LONG step) const;
    // The good-entry index, built on first use; false without memory for it.
    bool HasGoodIndex() const;
    void DropGoodIndex();

    static const VARIANT s_emptyValue;

    COpcHdaItem* m_item;
    COpcHdaBoundaryView::Summary m_summary;
    COpcHdaValueBuffer m_buffer;
    COpcHdaBoundaryView m_view;
    // Of the stored order; a cache the const walks fill in (one thread, see above).
    mutable COpcHdaGoodIndex m_goodIndex;
    mutable bool m_goodIndexTried = false;  // built, or out of memory: no retry until a change
};
