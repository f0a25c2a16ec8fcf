// What the asynchronous benchmarks share between the benchmark and its
// client processes: one client's session on the benchmark host with a sink
// advised, the requests they time, and the named objects they meet at.
#pragma once

#include "remote/OpcBenchRemoteShared.h"

#include "OpcCallbackConnection.h"
#include "OpcDataCallbackSink.h"
#include "foundation/OpcTaskArray.h"

namespace OpcBenchAsync {

using namespace OpcBenchRemote;

const WCHAR kAsyncReadyName[] = L"OpcBenchAsync.Ready";  // semaphore: one release per connected client
const WCHAR kAsyncGoName[] = L"OpcBenchAsync.Go";       // manual-reset event: every client starts

// Long enough for any loaded machine: a request that waits this long has failed.
const DWORD kPatience = 60000;

// A client's server object on the benchmark host, with the synchronous and
// asynchronous read interfaces and a sink that keeps only the callbacks'
// summaries (as a client that hands each result on).
class CAsyncSession
{
public:
    CAsyncSession() : m_sink(COpcDataCallbackSink::Create(false)) {}
    ~CAsyncSession() { m_connection.Unadvise(); }
    CAsyncSession(const CAsyncSession&) = delete;
    CAsyncSession& operator=(const CAsyncSession&) = delete;

    HRESULT Connect()
    {
        HRESULT hr = CoCreateInstance(CLSID_BenchHost, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCHDA_Server,
                                      reinterpret_cast<void**>(m_server.ReleaseAndGetAddressOf()));
        if (SUCCEEDED(hr)) hr = m_server.As(IID_IOPCHDA_AsyncRead, m_read);
        if (SUCCEEDED(hr)) hr = m_server.As(IID_IOPCHDA_SyncRead, m_syncRead);
        if (SUCCEEDED(hr)) hr = m_connection.Advise(m_server.Get(), static_cast<IOPCHDA_DataCallback*>(m_sink.Get()));
        return hr;
    }

    OPCHANDLE Handle(const WCHAR* item)
    {
        LPWSTR names[] = {const_cast<LPWSTR>(item)};
        OPCHANDLE client = 1;
        COpcTaskArray<OPCHANDLE> handles;
        COpcTaskArray<HRESULT> errors;
        const HRESULT hr = m_server->GetItemHandles(1, names, &client, handles.Out(), errors.Out());
        handles.SetCount(1);
        errors.SetCount(1);
        return SUCCEEDED(hr) && handles && SUCCEEDED(errors[0]) ? handles[0] : 0;
    }

    // The raw read of the benchmark's range, at most limit values (0: all
    // 10^4); false when the server refused it.
    bool Request(DWORD transactionId, OPCHANDLE handle, DWORD limit)
    {
        OPCHDA_TIME start = At(kStart + kSecond), end = At(kStart + (kRawValues + 1) * kSecond);
        DWORD cancelId = 0;
        COpcTaskArray<HRESULT> errors;
        const HRESULT hr =
            m_read->ReadRaw(transactionId, &start, &end, limit, FALSE, 1, &handle, &cancelId, errors.Out());
        errors.SetCount(1);
        return SUCCEEDED(hr) && cancelId != 0;
    }

    // The same read made synchronously: the number of values it returned, -1 on failure.
    LONG ReadNow(OPCHANDLE handle, DWORD limit)
    {
        OPCHDA_TIME start = At(kStart + kSecond), end = At(kStart + (kRawValues + 1) * kSecond);
        COpcTaskArray<OPCHDA_ITEM> items;
        COpcTaskArray<HRESULT> errors;
        const HRESULT hr = m_syncRead->ReadRaw(&start, &end, limit, FALSE, 1, &handle, items.Out(), errors.Out());
        items.SetCount(1);
        errors.SetCount(1);
        return SUCCEEDED(hr) && items && SUCCEEDED(errors[0]) ? static_cast<LONG>(items[0].dwCount) : -1;
    }

    // Waits until the sink holds count callbacks; false after kPatience.
    bool WaitForCallbacks(ULONG count)
    {
        return m_sink->WaitUntil([&](const COpcDataCallbackSink::Records& records) { return records.size() >= count; },
                                 kPatience);
    }

    // The values the callbacks carried in all.
    ULONGLONG ValuesReceived() const
    {
        ULONGLONG values = 0;
        for (const COpcCallbackSummary& summary : m_sink->Timeline()) values += summary.values;
        return values;
    }

private:
    COpcComPtr<COpcDataCallbackSink> m_sink;
    COpcComPtr<IOPCHDA_Server> m_server;
    COpcComPtr<IOPCHDA_AsyncRead> m_read;
    COpcComPtr<IOPCHDA_SyncRead> m_syncRead;
    COpcCallbackConnection m_connection;
};

} // namespace OpcBenchAsync
