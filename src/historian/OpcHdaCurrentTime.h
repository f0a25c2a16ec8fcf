#pragma once

#include "processing/OpcHdaTime.h"

// The current UTC time as an absolute tick count.
inline ULONGLONG OpcHdaCurrentTime()
{
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    return FileTimeToUInt64(now);
}
