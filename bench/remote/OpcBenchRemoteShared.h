// What the out-of-process benchmarks share between the benchmark, its client
// processes, the benchmark host (the library serving prepared series) and the
// floor server (the same answers without the library): identities, the
// series, and one client's session.
#pragma once

#include "OpcHdaDefs.h"
#include "opchda.h"

#include <windows.h>

#include <string>
#include <vector>

namespace OpcBenchRemote {

// {1D1827A0-86D4-44CC-9432-0BD30C84B82F}: opc_bench_host.exe, from its configuration file.
const CLSID CLSID_BenchHost = {0x1d1827a0, 0x86d4, 0x44cc, {0x94, 0x32, 0x0b, 0xd3, 0x0c, 0x84, 0xb8, 0x2f}};
// {0071F0DA-B6CD-4579-8091-64BE721835AC}: opc_bench_floor.exe, registered by the benchmark.
const CLSID CLSID_BenchFloor = {0x0071f0da, 0xb6cd, 0x4579, {0x80, 0x91, 0x64, 0xbe, 0x72, 0x18, 0x35, 0xac}};

const ULONGLONG kSecond = 10000000ULL;
const ULONGLONG kStart = 132223104000000000ULL;  // 2020-01-01 00:00:00 UTC, the first value of every series

// Raw items Bench.Raw.0 .. Bench.Raw.7 (host handles 1..8): values at 0 .. kRawSeries - 1 s.
// A raw read of [1 s, kRawValues + 1 s) returns kRawValues of them.
const DWORD kRawItems = 8;
const LONG kRawValues = 10000;
const LONG kRawSeries = kRawValues + 3;
// Bench.Dense (host handle 100): values one a second, read into 10^4 Time Average
// intervals; 4 x 10^5 of them, as a processed read needs at most 500,000 records.
const DWORD kDenseHandle = 100;
const LONG kDenseValues = 400000;
const LONG kIntervals = 10000;

inline std::wstring RawItem(DWORD index) { return L"Bench.Raw." + std::to_wstring(index); }
inline const WCHAR* DenseItem() { return L"Bench.Dense"; }

// The i-th value of every series: a slow wave, one in twenty bad.
inline double ValueAt(LONG i) { return 50.0 + 10.0 * ((i % 2000) - 1000) / 1000.0; }
inline DWORD QualityAt(LONG i) { return (i % 20 == 7) ? OPC_QUALITY_BAD : OPC_QUALITY_GOOD; }

inline OPCHDA_TIME At(ULONGLONG ticks)
{
    OPCHDA_TIME time = {};
    time.ftTime.dwLowDateTime = static_cast<DWORD>(ticks);
    time.ftTime.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

inline void FreeItems(OPCHDA_ITEM* items, DWORD count, HRESULT* errors)
{
    for (DWORD i = 0; items != nullptr && i < count; ++i)
    {
        for (DWORD j = 0; j < items[i].dwCount; ++j) VariantClear(&items[i].pvDataValues[j]);
        CoTaskMemFree(items[i].pvDataValues);
        CoTaskMemFree(items[i].pftTimeStamps);
        CoTaskMemFree(items[i].pdwQualities);
    }
    CoTaskMemFree(items);
    CoTaskMemFree(errors);
}

// One client's server object, in another process, with its read interface.
class CSession
{
public:
    CSession() = default;
    ~CSession() { Reset(); }
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    HRESULT Connect(REFCLSID clsid)
    {
        Reset();
        HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCHDA_Server,
                                      reinterpret_cast<void**>(&m_server));
        if (SUCCEEDED(hr)) hr = m_server->QueryInterface(IID_IOPCHDA_SyncRead, reinterpret_cast<void**>(&m_read));
        return hr;
    }

    // The same over a server object made in this process.
    HRESULT Attach(IUnknown* object)
    {
        Reset();
        HRESULT hr = object->QueryInterface(IID_IOPCHDA_Server, reinterpret_cast<void**>(&m_server));
        if (SUCCEEDED(hr)) hr = m_server->QueryInterface(IID_IOPCHDA_SyncRead, reinterpret_cast<void**>(&m_read));
        return hr;
    }

    void Reset()
    {
        if (m_read != nullptr) m_read->Release();
        if (m_server != nullptr) m_server->Release();
        m_read = nullptr;
        m_server = nullptr;
    }

    // The server handle of the item, 0 when it is unknown.
    OPCHANDLE Handle(const WCHAR* item)
    {
        LPWSTR names[] = {const_cast<LPWSTR>(item)};
        OPCHANDLE client = 1;
        OPCHANDLE* handles = nullptr;
        HRESULT* errors = nullptr;
        OPCHANDLE handle = 0;
        if (SUCCEEDED(m_server->GetItemHandles(1, names, &client, &handles, &errors)) && SUCCEEDED(errors[0]))
            handle = handles[0];
        CoTaskMemFree(handles);
        CoTaskMemFree(errors);
        return handle;
    }

    // The number of values a raw read of the benchmark's range returned; -1 on failure.
    LONG ReadRaw(OPCHANDLE handle)
    {
        OPCHDA_TIME start = At(kStart + kSecond), end = At(kStart + (kRawValues + 1) * kSecond);
        OPCHDA_ITEM* items = nullptr;
        HRESULT* errors = nullptr;
        const HRESULT hr = m_read->ReadRaw(&start, &end, 0, FALSE, 1, &handle, &items, &errors);
        const LONG count = SUCCEEDED(hr) && SUCCEEDED(errors[0]) ? static_cast<LONG>(items[0].dwCount) : -1;
        FreeItems(items, SUCCEEDED(hr) ? 1 : 0, errors);
        return count;
    }

    // The number of intervals a Time Average read of the whole dense series returned; -1 on failure.
    LONG ReadTimeAverage(OPCHANDLE handle)
    {
        const ULONGLONG span = static_cast<ULONGLONG>(kDenseValues) * kSecond;
        OPCHDA_TIME start = At(kStart), end = At(kStart + span);
        const ULONGLONG interval = span / kIntervals;
        FILETIME resample = {static_cast<DWORD>(interval), static_cast<DWORD>(interval >> 32)};
        DWORD aggregate = OPCHDA_TIMEAVERAGE;
        OPCHDA_ITEM* items = nullptr;
        HRESULT* errors = nullptr;
        const HRESULT hr = m_read->ReadProcessed(&start, &end, resample, 1, &handle, &aggregate, &items, &errors);
        const LONG count = SUCCEEDED(hr) && SUCCEEDED(errors[0]) ? static_cast<LONG>(items[0].dwCount) : -1;
        FreeItems(items, SUCCEEDED(hr) ? 1 : 0, errors);
        return count;
    }

private:
    IOPCHDA_Server* m_server = nullptr;
    IOPCHDA_SyncRead* m_read = nullptr;
};

// Named objects the benchmark and its client processes meet at.
const WCHAR kReadyName[] = L"OpcBenchRemote.Ready";  // semaphore: one release per connected client
const WCHAR kGoName[] = L"OpcBenchRemote.Go";        // manual-reset event: every client starts reading

} // namespace OpcBenchRemote
