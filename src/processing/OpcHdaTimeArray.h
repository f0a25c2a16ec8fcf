#pragma once

#include <windows.h>
#include <objbase.h>
#include <cstring>
#include <new>

// Searches over any ascending sequence of 64-bit timestamps, given its length and
// an accessor for the timestamp at an index. The container searches its own times
// array with them; the item values search the part of it a read may see.
namespace OpcHdaTimeSearch
{
    // First index whose timestamp is >= t (count when none).
    template <class TTimeAt>
    LONG LowerBound(LONG count, LONGLONG t, const TTimeAt& timeAt)
    {
        LONG lo = 0, hi = count;
        while (lo < hi)
        {
            LONG mid = lo + (hi - lo) / 2;
            if (timeAt(mid) < t) lo = mid + 1; else hi = mid;
        }
        return lo;
    }

    // First index whose timestamp is > t (count when none).
    template <class TTimeAt>
    LONG UpperBound(LONG count, LONGLONG t, const TTimeAt& timeAt)
    {
        LONG lo = 0, hi = count;
        while (lo < hi)
        {
            LONG mid = lo + (hi - lo) / 2;
            if (timeAt(mid) <= t) lo = mid + 1; else hi = mid;
        }
        return lo;
    }

    // Bracketing search: true with lo..hi the whole run at t; otherwise the entries
    // either side of t (-1 where there is none).
    template <class TTimeAt>
    bool Find(LONG count, LONGLONG t, const TTimeAt& timeAt, LONG& lo, LONG& hi)
    {
        if (count <= 0) { lo = hi = -1; return false; }
        LONG first = LowerBound(count, t, timeAt);
        LONG after = UpperBound(count, t, timeAt);
        if (first < after) { lo = first; hi = after - 1; return true; }
        lo = first - 1;
        hi = (first < count) ? first : -1;
        return false;
    }

    // First entry of the run at t, or -1.
    template <class TTimeAt>
    LONG FindExact(LONG count, LONGLONG t, const TTimeAt& timeAt)
    {
        LONG first = LowerBound(count, t, timeAt);
        return (first < count && timeAt(first) == t) ? first : -1;
    }

    // Last entry of the run at t, else the last entry before t, or -1.
    template <class TTimeAt>
    LONG FindAtOrBefore(LONG count, LONGLONG t, const TTimeAt& timeAt)
    {
        return UpperBound(count, t, timeAt) - 1;
    }

    // First entry of the run at t, else the first entry after t, or -1.
    template <class TTimeAt>
    LONG FindAtOrAfter(LONG count, LONGLONG t, const TTimeAt& timeAt)
    {
        LONG first = LowerBound(count, t, timeAt);
        return (first < count) ? first : -1;
    }
}

// COpcHdaTimeArray
//
// Records in ascending timestamp order with a parallel array of 64-bit timestamps,
// so that searches touch only the timestamps. Equal timestamps keep their order of
// insertion. Making room throws std::bad_alloc when memory runs out, with the
// array as it was; false (or null, or -1) answers only a record out of order, a
// count past the most records the array can address, or a copy that refuses
// its value. Records are relocated bitwise; TEntry supplies the ownership rules:
//   static void Fresh(TEntry&)                  -- the state of an unused record
//   static bool Copy(TEntry& to, const TEntry&)  -- deep copy into a fresh record;
//                                                  false or std::bad_alloc when it
//                                                  fails, what it made left in to
//   static void Release(TEntry&)                -- frees what the record owns
// No lock: an array belongs to one request and one thread.
template <class TEntry>
class COpcHdaTimeArray
{
public:
    // Growth is geometric (half again, at least this much), so that inserting
    // n records one at a time costs O(n) copies in all.
    static const DWORD MIN_GROWTH = 16;

    COpcHdaTimeArray() = default;
    ~COpcHdaTimeArray() { Reserve(0); }

    COpcHdaTimeArray(const COpcHdaTimeArray&) = delete;
    COpcHdaTimeArray& operator=(const COpcHdaTimeArray&) = delete;

    DWORD GetCount() const { return m_count; }
    DWORD GetCapacity() const { return m_capacity; }
    bool IsEmpty() const { return m_count == 0; }
    const LONGLONG* GetTimes() const { return m_times; }
    const TEntry* GetEntries() const { return m_entries; }

    // Reallocates both arrays to exactly n records (0 frees them); records beyond n
    // are released. False, with nothing changed, when n is past the most records
    // the array can address; std::bad_alloc, nothing changed, when memory runs out.
    bool Reserve(DWORD n)
    {
        if (n == 0)
        {
            ReleaseRange(0, m_count);
            ::CoTaskMemFree(m_times);
            ::CoTaskMemFree(m_entries);
            m_times = nullptr;
            m_entries = nullptr;
            m_capacity = m_count = 0;
            return true;
        }
        if (n > MaxRecords()) return false;
        LONGLONG* times = static_cast<LONGLONG*>(::CoTaskMemAlloc(n * sizeof(LONGLONG)));
        TEntry* entries = static_cast<TEntry*>(::CoTaskMemAlloc(n * sizeof(TEntry)));
        if (times == nullptr || entries == nullptr)
        {
            ::CoTaskMemFree(times);
            ::CoTaskMemFree(entries);
            throw std::bad_alloc();
        }
        DWORD kept = (m_count < n) ? m_count : n;
        ReleaseRange(kept, m_count);
        if (kept > 0)
        {
            memcpy(times, m_times, kept * sizeof(LONGLONG));
            memcpy(entries, m_entries, kept * sizeof(TEntry));
        }
        ::CoTaskMemFree(m_times);
        ::CoTaskMemFree(m_entries);
        m_times = times;
        m_entries = entries;
        m_capacity = n;
        m_count = kept;
        return true;
    }

    // Room for n more records, growing geometrically; false, with nothing
    // changed, when the count would pass what is addressable (std::bad_alloc
    // when memory runs out).
    bool EnsureRoomFor(DWORD n)
    {
        if (n <= m_capacity - m_count) return true;
        if (n > MaxRecords() - m_count) return false;
        const DWORD needed = m_count + n;
        const DWORD limit = MaxRecords();
        const DWORD growth = m_capacity / 2 > MIN_GROWTH ? m_capacity / 2 : MIN_GROWTH;
        const DWORD grown = growth < limit - m_capacity ? m_capacity + growth : limit;
        return Reserve(needed > grown ? needed : grown);
    }

    // A fresh record appended at t for the caller to fill in place; null when t is
    // earlier than the last timestamp (equal is accepted) or the array is full.
    TEntry* AppendSlot(LONGLONG t)
    {
        if (m_count > 0 && t < m_times[m_count - 1]) return nullptr;
        if (!EnsureRoomForOne()) return nullptr;
        TEntry* slot = &m_entries[m_count];
        TEntry::Fresh(*slot);
        m_times[m_count++] = t;
        return slot;
    }

    // Appends the entry itself at t, bitwise: the array owns what the entry
    // owned. False (array unchanged, the entry still the caller's) when out of
    // order or full; so is a growth that throws.
    bool AppendMoved(LONGLONG t, const TEntry& entry)
    {
        if (m_count > 0 && t < m_times[m_count - 1]) return false;
        if (!EnsureRoomForOne()) return false;
        m_entries[m_count] = entry;
        m_times[m_count++] = t;
        return true;
    }

    // Appends a copy of the entry at t; false (array unchanged) when out of order,
    // full, or the copy fails. A growth or copy that throws leaves the array
    // unchanged too.
    bool Append(LONGLONG t, const TEntry& entry)
    {
        TEntry* slot = AppendSlot(t);
        if (slot == nullptr) return false;
        return CopyInto(m_count - 1, entry);
    }

    // Inserts a copy of the entry after every record at t; returns its index, or -1
    // (array unchanged) when the array is full or the copy fails. A growth or copy
    // that throws leaves the array unchanged too.
    LONG Insert(LONGLONG t, const TEntry& entry)
    {
        if (!EnsureRoomForOne()) return -1;
        LONG index = OpcHdaTimeSearch::UpperBound(static_cast<LONG>(m_count), t, TimeAt());
        DWORD tail = m_count - static_cast<DWORD>(index);
        memmove(&m_times[index + 1], &m_times[index], tail * sizeof(LONGLONG));
        memmove(&m_entries[index + 1], &m_entries[index], tail * sizeof(TEntry));
        TEntry::Fresh(m_entries[index]);
        m_times[index] = t;
        ++m_count;
        return CopyInto(static_cast<DWORD>(index), entry) ? index : -1;
    }

    // Runs fill on the fresh record at index; when fill throws, the record is
    // taken out again before the exception passes on, so no half-made record
    // is ever kept.
    template <class TFill>
    auto FillAt(DWORD index, TFill fill) -> decltype(fill())
    {
        try
        {
            return fill();
        }
        catch (...)
        {
            Remove(index, 1);
            throw;
        }
    }

    // Removes up to n records from index on.
    void Remove(DWORD index, DWORD n)
    {
        if (index >= m_count || n == 0) return;
        if (n > m_count - index) n = m_count - index;
        ReleaseRange(index, index + n);
        DWORD tail = m_count - index - n;
        memmove(&m_times[index], &m_times[index + n], tail * sizeof(LONGLONG));
        memmove(&m_entries[index], &m_entries[index + n], tail * sizeof(TEntry));
        m_count -= n;
    }

    bool Find(LONGLONG t, LONG& lo, LONG& hi) const
    {
        return OpcHdaTimeSearch::Find(static_cast<LONG>(m_count), t, TimeAt(), lo, hi);
    }
    LONG FindExact(LONGLONG t) const
    {
        return OpcHdaTimeSearch::FindExact(static_cast<LONG>(m_count), t, TimeAt());
    }
    LONG FindAtOrBefore(LONGLONG t) const
    {
        return OpcHdaTimeSearch::FindAtOrBefore(static_cast<LONG>(m_count), t, TimeAt());
    }
    LONG FindAtOrAfter(LONGLONG t) const
    {
        return OpcHdaTimeSearch::FindAtOrAfter(static_cast<LONG>(m_count), t, TimeAt());
    }

    bool IsValidIndex(LONG i) const { return i >= 0 && static_cast<DWORD>(i) < m_count; }

    // The record's time; 0 when the index is out of range.
    LONGLONG Timestamp(LONG i) const { return IsValidIndex(i) ? m_times[i] : 0; }

    // Unchecked access; callers validate the index first.
    const TEntry& operator[](LONG i) const { return m_entries[i]; }
    TEntry& operator[](LONG i) { return m_entries[i]; }

private:
    struct TimeAccessor
    {
        const LONGLONG* times;
        LONGLONG operator()(LONG i) const { return times[i]; }
    };
    TimeAccessor TimeAt() const { return TimeAccessor{m_times}; }

    // Largest record count whose byte size fits in 32 bits for both arrays.
    static DWORD MaxRecords() { return 0x7FFFFFFFu / (sizeof(TEntry) > 8 ? sizeof(TEntry) : 8); }

    bool EnsureRoomForOne() { return EnsureRoomFor(1); }

    // Copies the entry into the fresh record at index. A half-made copy is never
    // kept: when the copy fails or throws, the record is taken out again.
    bool CopyInto(DWORD index, const TEntry& entry)
    {
        const bool copied = FillAt(index, [&] { return TEntry::Copy(m_entries[index], entry); });
        if (!copied) Remove(index, 1);
        return copied;
    }

    void ReleaseRange(DWORD from, DWORD to)
    {
        for (DWORD i = from; i < to; ++i) TEntry::Release(m_entries[i]);
    }

    LONGLONG* m_times = nullptr;
    TEntry* m_entries = nullptr;
    DWORD m_capacity = 0;
    DWORD m_count = 0;
};
