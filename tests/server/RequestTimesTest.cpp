/*
 * Checks that both ends of one request are resolved from a single reading of the clock, using a
 * fake clock that moves on at each reading, so that a second reading would show in the length of
 * the range.
 */
#include "server/OpcHdaRequestChecks.h"

#include "processing/OpcHdaTime.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

// A clock that moves on by one millisecond at every reading, as a busy
// machine's clock does between two reads.
ULONGLONG g_ticks = 0;

void WINAPI AdvancingClock(LPSYSTEMTIME now)
{
    const FILETIME time = UInt64ToFileTime(g_ticks);
    FileTimeToSystemTime(&time, now);
    // FILETIME ticks are 100 ns long, so 10000 of them make one millisecond.
    g_ticks += 10000;
}

OPCHDA_TIME StringTime(const WCHAR* text)
{
    OPCHDA_TIME time = {};
    time.bString = TRUE;
    const size_t bytes = (wcslen(text) + 1) * sizeof(WCHAR);
    time.szTime = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    memcpy(time.szTime, text, bytes);
    return time;
}

} // namespace

TEST(RequestTimes, BothEndsOfOneRequestReadTheSameNow)
{
    SYSTEMTIME start = {2024, 5, 0, 1, 10, 0, 0, 0};
    FILETIME startTime;
    ASSERT_TRUE(SystemTimeToFileTime(&start, &startTime));
    g_ticks = FileTimeToUInt64(startTime);
    const OpcHdaClock previous = SetHdaTimeClock(&AdvancingClock);

    OPCHDA_TIME from = StringTime(L"NOW-1D");
    OPCHDA_TIME to = StringTime(L"NOW");
    OpcHdaRequestRange range = {};
    ResolveRequestTimes(&from, &to, range);
    SetHdaTimeClock(previous);

    // A day is 86400 seconds of 10,000,000 ticks; one more reading in between would give
    // 864000010000.
    EXPECT_EQ(864000000000ull, range.end - range.start) << "a day, not a day and a millisecond";
    EXPECT_EQ(range.start, FileTimeToUInt64(from.ftTime));
    EXPECT_EQ(range.end, FileTimeToUInt64(to.ftTime));
}
