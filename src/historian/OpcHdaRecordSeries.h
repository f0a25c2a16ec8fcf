#pragma once

#include <windows.h>
#include <oleauto.h>

#include <memory>
#include <vector>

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
//
// The records lie in blocks of a fixed size, added at either end as the
// series grows and kept for later reads when it is done: a long read costs a
// few block hand-overs however many records it joins, and touches memory that
// earlier reads brought in.
class COpcHdaRecordSeries
{
public:
    // Records in one block (64 KB).
    static constexpr size_t BLOCK_RECORDS = 2048;

    COpcHdaRecordSeries() = default;
    ~COpcHdaRecordSeries();

    COpcHdaRecordSeries(const COpcHdaRecordSeries&) = delete;
    COpcHdaRecordSeries& operator=(const COpcHdaRecordSeries&) = delete;

    // Appends a copy of the value (std::bad_alloc when memory runs out); false,
    // nothing kept, when the value cannot be copied or the time is earlier than
    // the last one held.
    bool Add(LONGLONG time, DWORD tag, const VARIANT& value);

    // Appends the value itself (time not earlier than the last one held): the
    // series owns it from then on and the caller's VARIANT is left empty.
    // std::bad_alloc, the value still the caller's, when memory runs out.
    void AddTaking(LONGLONG time, DWORD tag, VARIANT& value)
    {
        PushBack(OpcHdaSeriesRecord{time, tag, value});
        value.vt = VT_EMPTY;
    }

    // Moves the records of a page (in time order) that are new to the series
    // onto its front; returns how many joined. The page is left empty. (A page
    // joins the end as it arrives: COpcHdaRecordPage.)
    size_t JoinBefore(COpcHdaRecordSeries& page);

    bool IsEmpty() const { return m_count == 0; }
    size_t GetCount() const { return m_count; }
    LONGLONG FirstTime() const { return (*this)[0].time; }
    LONGLONG LastTime() const { return (*this)[m_count - 1].time; }
    const OpcHdaSeriesRecord& operator[](size_t i) const { return Slot(m_first + i); }
    // A caller may take a record's value, leaving VT_EMPTY in its place.
    OpcHdaSeriesRecord& operator[](size_t i) { return Slot(m_first + i); }

    // Records at or after / at or before a time.
    size_t CountAtOrAfter(LONGLONG time) const;
    size_t CountAtOrBefore(LONGLONG time) const;

    // Keeps only the records stamped within [from, to].
    void KeepWithin(LONGLONG from, LONGLONG to);

    void Clear();

    // Records of the run at the series' first / last time.
    size_t FrontRun() const;
    size_t BackRun() const;

private:

    // Blocks come from and go back to COpcHdaRecordBlocks.
    struct BlockRelease
    {
        void operator()(OpcHdaSeriesRecord* block) const noexcept;
    };
    using Block = std::unique_ptr<OpcHdaSeriesRecord[], BlockRelease>;
    static Block NewBlock();

    // Slot j counts from the start of the first block.
    OpcHdaSeriesRecord& Slot(size_t j) const { return m_blocks[j / BLOCK_RECORDS][j % BLOCK_RECORDS]; }

    // Append / prepend a record (bitwise: the series owns its value once the
    // call returns); std::bad_alloc, nothing changed, when no block can be had.
    void PushBack(const OpcHdaSeriesRecord& record)
    {
        if (m_first + m_count == m_blocks.size() * BLOCK_RECORDS) AddBlockAtBack();
        Slot(m_first + m_count) = record;
        ++m_count;
    }
    void AddBlockAtBack();
    void PushFront(const OpcHdaSeriesRecord& record);

    // Releases and takes out the last / first n records.
    void DropBack(size_t n);
    void DropFront(size_t n);

    std::vector<Block> m_blocks;
    size_t m_first = 0;  // slot of the first record
    size_t m_count = 0;
};
