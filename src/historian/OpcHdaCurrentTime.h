#pragma once

#include <windows.h>

// The current UTC time as an absolute tick count.
inline ULONGLONG OpcHdaCurrentTime()
{
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}
