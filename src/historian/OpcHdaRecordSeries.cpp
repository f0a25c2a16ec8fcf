#include "historian/OpcHdaRecordSeries.h"

#include "processing/OpcHdaValueBuffer.h"

#include <algorithm>
#include <new>

namespace
{
    bool EarlierThan(const OpcHdaSeriesRecord& record, LONGLONG time) { return record.time < time; }
    bool LaterThan(LONGLONG time, const OpcHdaSeriesRecord& record) { return time < record.time; }
}

COpcHdaRecordSeries::~COpcHdaRecordSeries()
{
    Clear();
}

void COpcHdaRecordSeries::Clear()
{
    for (OpcHdaSeriesRecord& record : m_records) OpcHdaClearVariant(record.value);
    m_records.clear();
}

bool COpcHdaRecordSeries::Add(LONGLONG time, DWORD tag, const VARIANT& value)
{
    if (!m_records.empty() && time < m_records.back().time) return false;

    OpcHdaSeriesRecord record;
    record.time = time;
    record.tag = tag;
    const HRESULT copied = OpcHdaCopyVariant(record.value, value);
    if (copied == E_OUTOFMEMORY) throw std::bad_alloc();
    if (FAILED(copied)) return false;
    try
    {
        m_records.push_back(record);
    }
    catch (...)
    {
        VariantClear(&record.value);
        throw;
    }
    return true;
}

size_t COpcHdaRecordSeries::FrontRun() const
{
    size_t run = 0;
    while (run < m_records.size() && m_records[run].time == m_records.front().time) ++run;
    return run;
}

size_t COpcHdaRecordSeries::BackRun() const
{
    size_t run = 0;
    while (run < m_records.size() && m_records[m_records.size() - 1 - run].time == m_records.back().time) ++run;
    return run;
}

size_t COpcHdaRecordSeries::JoinAfter(COpcHdaRecordSeries& page)
{
    const bool empty = m_records.empty();
    const LONGLONG seam = empty ? 0 : m_records.back().time;
    size_t repeated = empty ? 0 : BackRun();
    size_t joined = 0;
    for (OpcHdaSeriesRecord& record : page.m_records)
    {
        if (!empty && record.time < seam) continue;
        if (!empty && record.time == seam && repeated > 0)
        {
            --repeated;
            continue;
        }
        m_records.push_back(record);
        VariantInit(&record.value);  // the series owns it now
        ++joined;
    }
    page.Clear();
    return joined;
}

size_t COpcHdaRecordSeries::JoinBefore(COpcHdaRecordSeries& page)
{
    const bool empty = m_records.empty();
    const LONGLONG seam = empty ? 0 : m_records.front().time;
    size_t repeated = empty ? 0 : FrontRun();
    size_t joined = 0;
    // From the page's latest record back, so each one goes in front of the last.
    for (auto record = page.m_records.rbegin(); record != page.m_records.rend(); ++record)
    {
        if (!empty && record->time > seam) continue;
        if (!empty && record->time == seam && repeated > 0)
        {
            --repeated;
            continue;
        }
        m_records.push_front(*record);
        VariantInit(&record->value);  // the series owns it now
        ++joined;
    }
    page.Clear();
    return joined;
}

size_t COpcHdaRecordSeries::CountAtOrAfter(LONGLONG time) const
{
    return static_cast<size_t>(m_records.end() - std::lower_bound(m_records.begin(), m_records.end(), time, EarlierThan));
}

size_t COpcHdaRecordSeries::CountAtOrBefore(LONGLONG time) const
{
    return static_cast<size_t>(std::upper_bound(m_records.begin(), m_records.end(), time, LaterThan) - m_records.begin());
}

void COpcHdaRecordSeries::KeepWithin(LONGLONG from, LONGLONG to)
{
    while (!m_records.empty() && m_records.back().time > to)
    {
        OpcHdaClearVariant(m_records.back().value);
        m_records.pop_back();
    }
    while (!m_records.empty() && m_records.front().time < from)
    {
        OpcHdaClearVariant(m_records.front().value);
        m_records.pop_front();
    }
}
