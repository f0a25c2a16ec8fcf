#pragma once

#include "processing/OpcHdaValueBuffer.h"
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
// What the buffer holds. For a request over [lo, hi] the historian appends the
// item's values in the range plus, on each side, the neighbouring values outside
// it up to and including the nearest good one (all of them on a side that has no
// good one). The calculations rely on exactly that and nothing more: every
// interval is computed from its own values and those neighbours, so its answer
// does not depend on where the request starts or ends around it.
//
// The signal. A value describes the item from its timestamp until the next
// value; after the last value there is no data, and with a present time set
// (SetPresent) nothing after it is measured and values stamped later are not
// seen at all. Time-weighted calculations bridge values that are not good (or
// have no numeric reading) between the good numeric values around them.
class COpcHdaItemValues : public IOpcXmlSerialize
{
public:
    // First and last timestamps and the first and last good entries of what a
    // read sees (indices -1 when none).
    struct Summary
    {
        LONGLONG firstTime;
        LONGLONG lastTime;
        LONG firstGood;
        LONG lastGood;
    };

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
    // the last one appended or the buffer is full. A lack of memory throws
    // std::bad_alloc, nothing appended.
    bool Append(const VARIANT& value, LONGLONG timestamp, DWORD quality);
    bool Append(const VARIANT& value, const FILETIME& timestamp, DWORD quality)
    {
        return Append(value, FileTimeToTicks(timestamp), quality);
    }

    // Appends the value itself, which the buffer owns from then on (the
    // caller's VARIANT is left empty); false, the value still the caller's,
    // when it is earlier than the last one appended or the buffer is full (a
    // lack of memory throws std::bad_alloc, the value still the caller's).
    // Inline: a read's container is filled this way, once for every record.
    bool AppendTaking(VARIANT& value, LONGLONG timestamp, DWORD quality)
    {
        if (m_goodIndexTried) DropGoodIndex();
        m_visibleStale = true;
        return m_buffer.AppendTaking(timestamp, value, quality);
    }

    // The stored buffer, every entry (also those after the present). The caller
    // may change it, so what the reads see is worked out again.
    COpcHdaValueBuffer* GetBuffer();

    // ---- how the item's values are read -----------------------------------------

    // The present time in ticks (0: not set). Time after it is not covered by
    // data, and entries stamped after it take no part in any read of this object.
    void SetPresent(LONGLONG now);
    LONGLONG GetPresent() const { return m_present; }

    // A stepped item holds each value until the next one; otherwise values are
    // joined by straight lines. Interpolation and the time-weighted calculations follow.
    void SetStepped(bool stepped) { m_stepped = stepped; }
    bool IsStepped() const { return m_stepped; }

    // Ascending timestamps of the item's annotations over the read, which the
    // Annotations aggregate counts.
    void SetAnnotationTimes(std::vector<LONGLONG> times) { m_annotationTimes = std::move(times); }

    // ---- summary -------------------------------------------------------------

    // Initially first 0, last 0x7FFFFFFFFFFFFFFF, no good indices (what the raw
    // selection's limit expects of a buffer nobody summarised); recomputed by
    // UpdateSummary.
    LONGLONG GetFirstTimestamp() const { return m_summary.firstTime; }
    LONGLONG GetLastTimestamp() const { return m_summary.lastTime; }
    LONG GetFirstGoodIndex() const { return m_summary.firstGood; }
    LONG GetLastGoodIndex() const { return m_summary.lastGood; }
    void UpdateSummary();

    // ---- entry access (what the reads see: the entries up to the present) --------

    LONG GetCount() const
    {
        if (m_visibleStale) CountVisible();
        return m_visibleCount;
    }
    bool IsValidIndex(LONG i) const { return i >= 0 && i < GetCount(); }

    // 0 out of range.
    LONGLONG TimeAt(LONG i) const { return IsValidIndex(i) ? m_buffer.GetTimes()[i] : 0; }

    // OPCHDA_NODATA out of range.
    DWORD QualityAt(LONG i) const { return IsValidIndex(i) ? m_buffer[i].quality : OPCHDA_NODATA; }

    // An empty VARIANT out of range; the reference stays valid until the buffer changes.
    const VARIANT& ValueAt(LONG i) const { return IsValidIndex(i) ? m_buffer[i].value : s_emptyValue; }

    // The entry's numeric reading; false (number 0) when it has none or i is out of range.
    bool NumberAt(LONG i, double& number) const { return NumericValue(ValueAt(i), number); }

    // Good: both bits of 0xC0 set.
    bool IsGoodAt(LONG i) const { return IsGood(QualityAt(i)); }
    static bool IsGood(DWORD quality) { return COpcHdaValueBuffer::IsGoodQuality(quality); }

    // Good with a numeric reading: what a value calculation can use.
    bool IsUsableAt(LONG i) const
    {
        double number = 0.0;
        return IsGoodAt(i) && NumberAt(i, number);
    }

    // The nearest good entry at or before / at or after index i; -1 when there
    // is none or i is out of range. O(1): a few steps, then the good-entry
    // index, built (O(N)) by the first walk that needs it and kept until the
    // stored entries change. Without memory for the index a walk steps on.
    LONG PreviousGoodIndex(LONG i) const { return NearestGoodIndex(i, -1); }
    LONG NextGoodIndex(LONG i) const { return NearestGoodIndex(i, +1); }

    // The entries the reads see as plain arrays, for walks over many entries
    // that keep their indices within [0, count) themselves; valid until the
    // buffer changes.
    struct EntryView
    {
        const LONGLONG* times;
        const OpcHdaValueEntry* entries;
        LONG count;
    };
    EntryView GetEntryView() const { return EntryView{m_buffer.GetTimes(), m_buffer.GetEntries(), GetCount()}; }

    // A copy of the value and the quality word; out of range: VT_EMPTY, OPCHDA_NODATA.
    // Returns the copy's failure (the value then VT_EMPTY).
    HRESULT GetValue(LONG i, VARIANT& value, DWORD& quality) const;

    // The value buffer's searches, over the entries the reads see (index -1: none).
    bool Find(LONGLONG t, LONG& lo, LONG& hi) const;
    LONG FindExact(LONGLONG t) const;
    LONG FindAtOrBefore(LONGLONG t) const;
    LONG FindAtOrAfter(LONGLONG t) const;

    // ---- reads -------------------------------------------------------------------

    // Raw selection into result (arrays from CoTaskMemAlloc, owned by the caller).
    // start/end 0 = not given; numValues 0 = no limit of its own; skip = entries
    // already delivered, after which this answer carries at most numValues (and
    // never more than 10000). S_OK, OPC_S_MOREDATA or OPC_S_NODATA. A result
    // array or a value's copy that runs out of memory throws std::bad_alloc,
    // with nothing left allocated.
    HRESULT ReadRaw(ULONGLONG start, ULONGLONG end, DWORD numValues, bool bounds, DWORD skip,
                    OPCHDA_ITEM& result);

    // One value per resample interval into result. S_OK; on a failure the result
    // has count 0 and no arrays: E_INVALIDARG for a negative interval or equal
    // times, OPC_E_MAXEXCEEDED for more than 10000 intervals; result arrays that
    // cannot be allocated throw std::bad_alloc. Times past the latest
    // representable one read as that one.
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

    // The numeric reading of a value: every integer type, VT_R4, VT_R8, VT_CY,
    // VT_DECIMAL and VT_DATE as their value, VT_BOOL true as -1.0 (as OLE
    // Automation defines it). False (number 0) for every other type: strings,
    // empty values, arrays, references.
    static bool NumericValue(const VARIANT& value, double& number);

    // A good value at the time answers with its own quality; otherwise the line
    // (a step for stepped items) from the good value before, sub-normal where it
    // bridges values that are not good or holds the last good one. No data before
    // the first good value, after the last value, or from a value without a number.
    double Interpolate(LONGLONG time, DWORD& quality) const;
    // Over the time in the interval for which the signal has a value; partial
    // when that is not the whole interval. Total is in value x seconds.
    double TimeAverage(LONGLONG a, LONGLONG b, DWORD& quality) const;
    double Total(LONGLONG a, LONGLONG b, DWORD& quality) const;
    // Each entry's quality governs the time until the next entry; time without
    // data counts for neither state, and fractions are of the whole interval.
    double TimeInState(bool wantGood, bool asFraction, LONGLONG a, LONGLONG b, DWORD& quality) const;

    // The entries of the interval (near bound in, far bound out) as the index
    // range [first, last]; false (first = last = -1) when empty.
    bool CollectInterval(LONGLONG a, LONGLONG b, LONG& first, LONG& last) const;

    // The usable entries of the interval, ascending indices; returns the shared
    // quality rule's word (OPCHDA_NODATA when there are none).
    DWORD CollectGood(LONGLONG a, LONGLONG b, std::vector<LONG>& good) const;

    double Average(LONGLONG a, LONGLONG b, DWORD& quality) const;
    // The good entries of the interval, whatever their values; 0 where data covers
    // the interval without an entry in it, OPCHDA_NODATA where no data covers it at all.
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
    // The number of annotations in the interval (near bound in, far bound out).
    double Annotations(LONGLONG a, LONGLONG b, DWORD& quality) const;

private:
    // The three zero-filled result arrays for count values. Throws
    // std::bad_alloc, the result left empty, when they cannot be allocated.
    static void AllocateResult(OPCHDA_ITEM& result, DWORD count);
    // Clears the values and frees the arrays of a result, leaving it empty.
    static void FreeResult(OPCHDA_ITEM& result);

    // One interval's calculation, chosen by aggregate id.
    double CalculateInterval(DWORD aggregate, LONGLONG nearBound, LONGLONG farBound, DWORD& quality,
                             LONGLONG& timestamp) const;

    // Interval k of a processed read into position k of result.
    void CalculateResult(const OpcHdaInterval& current, DWORD aggregate, bool timestampAtEnd,
                         OPCHDA_ITEM& result, DWORD k) const;

    // The stored buffer for a change: the index dropped, the visible part stale.
    COpcHdaValueBuffer* MutableBuffer();
    void CountVisible() const;

    LONG NearestGoodIndex(LONG i, LONG step) const;
    // The good-entry index, built on first use; false without memory for it.
    bool HasGoodIndex() const;
    void DropGoodIndex();

    static const VARIANT s_emptyValue;

    COpcHdaItem* m_item;
    Summary m_summary;
    COpcHdaValueBuffer m_buffer;
    LONGLONG m_present = 0;
    bool m_stepped = false;
    std::vector<LONGLONG> m_annotationTimes;
    // Caches the const reads fill in (one thread, see above).
    mutable LONG m_visibleCount = 0;       // entries up to the present
    mutable bool m_visibleStale = true;
    mutable COpcHdaGoodIndex m_goodIndex;  // of the stored order
    mutable bool m_goodIndexTried = false; // built, or out of memory: no retry until a change
};
