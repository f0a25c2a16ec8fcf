#pragma once

#include "processing/OpcHdaTime.h"

// COpcHdaReadRange
//
// The inclusive span [lo, hi] and direction of an annotation or attribute read
// from the request's start and end (0 = not given). Backward when the end is
// given and the start is not, or the end lies before the start; an open end
// reaches to MAX_TIME, and so does any time beyond it.
class COpcHdaReadRange
{
public:
    static constexpr ULONGLONG MAX_TIME = OPCHDA_TIME_OPEN_END;

    COpcHdaReadRange(ULONGLONG start, ULONGLONG end);

    ULONGLONG Low() const { return m_lo; }
    ULONGLONG High() const { return m_hi; }
    bool IsBackward() const { return m_backward; }
    bool IsOpenEnded() const { return m_hi == MAX_TIME; }

    // Opens the range to MAX_TIME when it reaches now or later.
    void OpenAtOrAfter(ULONGLONG now);

private:
    ULONGLONG m_lo;
    ULONGLONG m_hi;
    bool m_backward;
};
