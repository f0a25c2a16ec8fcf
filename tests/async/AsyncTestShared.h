// What the asynchronous tests share between the test, its client processes
// and the host they call: the host's identity, its items and their series,
// and the named objects through which a test holds the host's handler.
#pragma once

#include "OpcHdaDefs.h"
#include "opchda.h"

#include <windows.h>

#include <string>

namespace OpcAsyncTest {

// {C6C42E1A-EA80-4D89-9167-20073262820B}: async_host.exe, from its configuration file.
const CLSID CLSID_AsyncHost = {0xc6c42e1a, 0xea80, 0x4d89, {0x91, 0x67, 0x20, 0x07, 0x32, 0x62, 0x82, 0x0b}};

const ULONGLONG kSecond = 10000000ULL;
const ULONGLONG T0 = 132223104000000000ULL;  // 2020-01-01 00:00:00 UTC, the first value of every series

// Items and their host handles.
//   Async.Small.1, .2   five values 10 s apart from T0: handle * 100 + index
//   Async.ReadOnly      the same series; every edit of it fails (E_ACCESSDENIED)
//   Async.Long          25,000 values one a second from T0: the index
//   Async.Busy          the long series again, for the reads that keep the message
//                       thread busy (see CBusyMessageThread); each handler call
//                       sets the named event kBusyCalled
//   Async.Slow          the small series, 20 ms a handler call
const DWORD kSmall1 = 1;
const DWORD kSmall2 = 2;
const DWORD kReadOnly = 3;
const DWORD kLong = 10;
const DWORD kBusy = 20;
const DWORD kSlow = 30;

const LONG kSmallCount = 5;
const ULONGLONG kSmallStep = 10 * kSecond;
const DWORD kSmallQualities[kSmallCount] = {OPC_QUALITY_GOOD, OPC_QUALITY_GOOD, OPC_QUALITY_UNCERTAIN,
                                             OPC_QUALITY_BAD, OPC_QUALITY_GOOD};
const LONG kLongCount = 25000;

inline double SmallValue(DWORD handle, LONG index) { return handle * 100.0 + index; }
inline double LongValue(LONG index) { return static_cast<double>(index); }

// Named event (auto reset) the host sets on every handler call for Async.Busy.
const WCHAR kBusyCalled[] = L"OpcHdaAsyncTest.BusyCalled";

inline FILETIME Ft(ULONGLONG ticks) { return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}; }
inline ULONGLONG Ticks(const FILETIME& time)
{
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

inline OPCHDA_TIME At(ULONGLONG ticks)
{
    OPCHDA_TIME time = {};
    time.ftTime = Ft(ticks);
    return time;
}

} // namespace OpcAsyncTest
