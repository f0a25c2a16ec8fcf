#include "historian/OpcHdaRecordPage.h"

#include "processing/OpcHdaValueBuffer.h"

#include <new>

COpcHdaRecordPage::COpcHdaRecordPage(COpcHdaRecordSeries& series, bool forward) : m_series(series), m_forward(forward)
{
}

void COpcHdaRecordPage::Open()
{
    m_gathered.Clear();
    m_seriesWasEmpty = m_series.IsEmpty();
    m_seam = m_seriesWasEmpty ? 0 : m_series.LastTime();
    m_repeated = m_seriesWasEmpty ? 0 : m_series.BackRun();
    m_count = 0;
    m_joined = 0;
    m_firstTime = 0;
    m_lastTime = 0;
}

bool COpcHdaRecordPage::AddOther(LONGLONG time, DWORD tag, const VARIANT& value)
{
    if (!m_forward)
    {
        if (!m_gathered.Add(time, tag, value)) return false;
        Count(time);
        return true;
    }
    VARIANT copy;
    const HRESULT copied = OpcHdaCopyVariant(copy, value);
    if (copied == E_OUTOFMEMORY) throw std::bad_alloc();
    if (FAILED(copied)) return false;
    if (IsHeld(time))
    {
        // The series holds it already: the rest of a repeated run counts down.
        if (time == m_seam) --m_repeated;
        OpcHdaClearVariant(copy);
    }
    else
    {
        try
        {
            m_series.AddTaking(time, tag, copy);
        }
        catch (...)
        {
            OpcHdaClearVariant(copy);
            throw;
        }
        ++m_joined;
    }
    Count(time);
    return true;
}

size_t COpcHdaRecordPage::Join()
{
    return m_forward ? m_joined : m_series.JoinBefore(m_gathered);
}
