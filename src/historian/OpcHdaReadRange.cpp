#include "historian/OpcHdaReadRange.h"

COpcHdaReadRange::COpcHdaReadRange(ULONGLONG start, ULONGLONG end)
{
    m_backward = end != 0 && (start == 0 || end < start);
    m_lo = m_backward ? end : start;
    m_hi = m_backward ? start : end;

    if (start == 0)
    {
        m_lo = 0;
        m_hi = end;
    }
    if (end == 0)
    {
        m_hi = MAX_TIME;
    }
}

void COpcHdaReadRange::OpenAtOrAfter(ULONGLONG now)
{
    if (m_hi >= now)
    {
        m_hi = MAX_TIME;
    }
}
