#include "historian/OpcHdaRecordSeries.h"

#include "historian/OpcHdaRecordBlocks.h"

#include "processing/OpcHdaTimeArray.h"
#include "processing/OpcHdaValueBuffer.h"

#include <new>

void COpcHdaRecordSeries::BlockRelease::operator()(OpcHdaSeriesRecord* block) const noexcept
{
    COpcHdaRecordBlocks::Instance().Give(block);
}

COpcHdaRecordSeries::Block COpcHdaRecordSeries::NewBlock()
{
    return Block(COpcHdaRecordBlocks::Instance().Take());
}

COpcHdaRecordSeries::~COpcHdaRecordSeries()
{
    Clear();
}

void COpcHdaRecordSeries::Clear()
{
    for (size_t i = 0; i < m_count; ++i) OpcHdaClearVariant((*this)[i].value);
    m_blocks.clear();
    m_first = 0;
    m_count = 0;
}

void COpcHdaRecordSeries::AddBlockAtBack()
{
    Block block = NewBlock();
    m_blocks.push_back(std::move(block));
}

void COpcHdaRecordSeries::PushFront(const OpcHdaSeriesRecord& record)
{
    if (m_first == 0)
    {
        Block block = NewBlock();
        m_blocks.insert(m_blocks.begin(), std::move(block));
        m_first = BLOCK_RECORDS;
    }
    --m_first;
    ++m_count;
    Slot(m_first) = record;
}

void COpcHdaRecordSeries::DropBack(size_t n)
{
    for (size_t i = m_count - n; i < m_count; ++i) OpcHdaClearVariant((*this)[i].value);
    m_count -= n;
    // Blocks past the last record go.
    const size_t used = (m_first + m_count + BLOCK_RECORDS - 1) / BLOCK_RECORDS;
    m_blocks.resize(m_count == 0 ? 0 : used);
    if (m_count == 0) m_first = 0;
}

void COpcHdaRecordSeries::DropFront(size_t n)
{
    for (size_t i = 0; i < n; ++i) OpcHdaClearVariant((*this)[i].value);
    m_first += n;
    m_count -= n;
    // Blocks before the first record go.
    const size_t unused = m_count == 0 ? m_blocks.size() : m_first / BLOCK_RECORDS;
    m_blocks.erase(m_blocks.begin(), m_blocks.begin() + static_cast<std::ptrdiff_t>(unused));
    m_first = m_count == 0 ? 0 : m_first % BLOCK_RECORDS;
}

bool COpcHdaRecordSeries::Add(LONGLONG time, DWORD tag, const VARIANT& value)
{
    if (m_count != 0 && time < LastTime()) return false;

    OpcHdaSeriesRecord record;
    record.time = time;
    record.tag = tag;
    if (FAILED(OpcHdaCopyVariant(record.value, value))) return false;
    try
    {
        PushBack(record);
    }
    catch (...)
    {
        OpcHdaClearVariant(record.value);
        throw;
    }
    return true;
}

size_t COpcHdaRecordSeries::FrontRun() const
{
    size_t run = 0;
    while (run < m_count && (*this)[run].time == FirstTime()) ++run;
    return run;
}

size_t COpcHdaRecordSeries::BackRun() const
{
    size_t run = 0;
    while (run < m_count && (*this)[m_count - 1 - run].time == LastTime()) ++run;
    return run;
}

size_t COpcHdaRecordSeries::JoinBefore(COpcHdaRecordSeries& page)
{
    const bool empty = IsEmpty();
    const LONGLONG seam = empty ? 0 : FirstTime();
    size_t repeated = empty ? 0 : FrontRun();
    size_t joined = 0;
    // From the page's latest record back, so each one goes in front of the last.
    for (size_t i = page.m_count; i > 0; --i)
    {
        OpcHdaSeriesRecord& record = page[i - 1];
        if (!empty && record.time > seam) continue;
        if (!empty && record.time == seam && repeated > 0)
        {
            --repeated;
            continue;
        }
        PushFront(record);
        record.value.vt = VT_EMPTY;  // the series owns it now
        ++joined;
    }
    page.Clear();
    return joined;
}

size_t COpcHdaRecordSeries::CountAtOrAfter(LONGLONG time) const
{
    const LONG count = static_cast<LONG>(m_count);
    return static_cast<size_t>(
        count - OpcHdaTimeSearch::LowerBound(count, time, [this](LONG i) { return (*this)[static_cast<size_t>(i)].time; }));
}

size_t COpcHdaRecordSeries::CountAtOrBefore(LONGLONG time) const
{
    return static_cast<size_t>(OpcHdaTimeSearch::UpperBound(static_cast<LONG>(m_count), time, [this](LONG i) {
        return (*this)[static_cast<size_t>(i)].time;
    }));
}

void COpcHdaRecordSeries::KeepWithin(LONGLONG from, LONGLONG to)
{
    DropBack(m_count - CountAtOrBefore(to));
    DropFront(m_count - CountAtOrAfter(from));
}
