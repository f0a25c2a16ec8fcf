#include "historian/OpcHdaReadRange.h"

namespace
{

// A FILETIME beyond the latest representable time still means "later than
// everything"; read as a signed tick count it would sort before everything.
ULONGLONG Representable(ULONGLONG time)
{
    return time > COpcHdaReadRange::MAX_TIME ? COpcHdaReadRange::MAX_TIME : time;
}

} // namespace

COpcHdaReadRange::COpcHdaReadRange(ULONGLONG start, ULONGLONG end)
{
    start = Representable(start);
    end = Representable(end);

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
