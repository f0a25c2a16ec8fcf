// The test side of the asynchronous tests: the host registered and launched
// for a suite, a client session on it with a recording sink advised, and the
// waits on that sink. Every wait has a generous bound; tests assert order and
// content, never how long something took.
#pragma once

#include "AsyncTestShared.h"
#include "OpcCallbackConnection.h"
#include "OpcDataCallbackSink.h"
#include "support/ProcessSupport.h"

#include "foundation/OpcComPtr.h"
#include "foundation/OpcTaskArray.h"

#include <windows.h>

#include <string>
#include <vector>

namespace OpcAsyncTest {

// Long enough for a loaded machine; a test that waits this long has failed.
const DWORD kPatience = 30000;

using Records = COpcDataCallbackSink::Records;
using Kind = COpcCallbackSummary::Kind;

inline std::wstring JournalPath() { return OpcTestProcess::BinaryDirectory() + L"async_host.annotations.journal"; }

// The proxy/stub of the build tree and the host, registered in the prefix; the host's
// annotations start empty. False when either could not be registered.
inline bool RegisterHost()
{
    HMODULE proxy = LoadLibraryW((OpcTestProcess::BinaryDirectory() + L"opchda_ps.dll").c_str());
    if (proxy == nullptr) return false;
    using Entry = HRESULT(STDAPICALLTYPE*)();
    auto registerProxy = reinterpret_cast<Entry>(GetProcAddress(proxy, "DllRegisterServer"));
    const bool proxyRegistered = registerProxy != nullptr && SUCCEEDED(registerProxy());
    FreeLibrary(proxy);
    DeleteFileW(JournalPath().c_str());
    return proxyRegistered && OpcTestProcess::RunToEnd(L"async_host", L"-regserver") == 0;
}

// The launched host ends with the suite (a local server outlives its clients).
inline void EndHost()
{
    OpcTestProcess::COpcOwnedHandle host = OpcTestProcess::OpenProcessByImage(L"async_host.exe");
    if (host) TerminateProcess(host.get(), 0);
    if (host) WaitForSingleObject(host.get(), 10000);
}

inline void UnregisterHost()
{
    EndHost();
    OpcTestProcess::RunToEnd(L"async_host", L"-unregserver");
    DeleteFileW(JournalPath().c_str());
}

// Whether the test environment registered the proxy and the host.
bool HostRegistered();

inline bool HostIsRunning() { return static_cast<bool>(OpcTestProcess::OpenProcessByImage(L"async_host.exe")); }

// One client's server object with its asynchronous interfaces and a
// recording sink, advised unless the test says otherwise.
class CAsyncSession
{
public:
    explicit CAsyncSession(bool advise = true, bool keepResults = true)
        : m_sink(COpcDataCallbackSink::Create(keepResults))
    {
        m_connected = CoCreateInstance(CLSID_AsyncHost, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCHDA_Server,
                                       reinterpret_cast<void**>(m_server.ReleaseAndGetAddressOf()));
        if (SUCCEEDED(m_connected)) m_connected = m_server.As(IID_IOPCHDA_AsyncRead, m_read);
        if (SUCCEEDED(m_connected)) m_connected = m_server.As(IID_IOPCHDA_SyncRead, m_syncRead);
        if (SUCCEEDED(m_connected) && advise) m_connected = Advise();
    }
    ~CAsyncSession()
    {
        m_connection.Unadvise();
        if (!m_handles.empty())
        {
            COpcTaskArray<HRESULT> errors;
            m_server->ReleaseItemHandles(static_cast<DWORD>(m_handles.size()), m_handles.data(), errors.Out());
            errors.SetCount(static_cast<DWORD>(m_handles.size()));
        }
    }
    CAsyncSession(const CAsyncSession&) = delete;
    CAsyncSession& operator=(const CAsyncSession&) = delete;

    HRESULT Connected() const { return m_connected; }
    HRESULT Advise() { return m_connection.Advise(m_server.Get(), static_cast<IOPCHDA_DataCallback*>(m_sink.Get())); }
    HRESULT Unadvise() { return m_connection.Unadvise(); }

    IOPCHDA_Server* Server() const { return m_server.Get(); }
    IOPCHDA_AsyncRead* Read() const { return m_read.Get(); }
    IOPCHDA_SyncRead* SyncRead() const { return m_syncRead.Get(); }
    COpcDataCallbackSink& Sink() const { return *m_sink.Get(); }

    // Another interface of the server object (null when it refuses it).
    template <class T>
    COpcComPtr<T> Query(REFIID iid) const
    {
        COpcComPtr<T> result;
        m_server.As(iid, result);
        return result;
    }

    // A server handle for the item with the given client handle (0 when unknown); released with the session.
    OPCHANDLE Handle(const WCHAR* itemId, OPCHANDLE client)
    {
        LPWSTR ids[] = {const_cast<LPWSTR>(itemId)};
        COpcTaskArray<OPCHANDLE> handles;
        COpcTaskArray<HRESULT> errors;
        const HRESULT result = m_server->GetItemHandles(1, ids, &client, handles.Out(), errors.Out());
        handles.SetCount(1);
        errors.SetCount(1);
        const OPCHANDLE handle = SUCCEEDED(result) && handles && SUCCEEDED(errors[0]) ? handles[0] : 0;
        if (handle != 0) m_handles.push_back(handle);
        return handle;
    }

    // Waits until the request's last callback (or its cancellation) is in; false after kPatience.
    bool WaitForEnd(DWORD transactionId, DWORD cancelId = 0, DWORD milliseconds = kPatience) const
    {
        return m_sink->WaitUntil(
            [&](const Records& records) {
                for (const auto& record : records)
                {
                    const COpcCallbackSummary& s = record->summary;
                    if (s.kind == Kind::CancelComplete ? cancelId != 0 && s.cancelId == cancelId
                                                       : s.transactionId == transactionId && s.EndsRequest())
                        return true;
                }
                return false;
            },
            milliseconds);
    }

    // Waits until the sink has at least count callbacks.
    bool WaitForCount(ULONG count, DWORD milliseconds = kPatience) const
    {
        return m_sink->WaitUntil([&](const Records& records) { return records.size() >= count; }, milliseconds);
    }

    // The summaries of every callback so far, in order of arrival.
    std::vector<COpcCallbackSummary> Timeline() const { return m_sink->Timeline(); }

private:
    HRESULT m_connected = E_FAIL;
    COpcComPtr<COpcDataCallbackSink> m_sink;
    COpcComPtr<IOPCHDA_Server> m_server;
    COpcComPtr<IOPCHDA_AsyncRead> m_read;
    COpcComPtr<IOPCHDA_SyncRead> m_syncRead;
    COpcCallbackConnection m_connection;
    std::vector<OPCHANDLE> m_handles;
};

// Processed reads in flight that keep the historian's message thread busy
// for seconds while its lock is free: each asks the host once for Async.Busy
// and then calculates thousands of aggregates over its 25,000 values without
// the lock (a host call holds it, and the lock is not handed over fairly
// between host calls, so a slow host would shut other calls out). Requests
// made meanwhile wait in the thread's queue. A test checks with StillBusy
// that its calls were made well inside the first read, and otherwise runs
// its case again (RepeatWhileBusy), or skips it when no run made them.
class CBusyMessageThread
{
public:
    static const DWORD kReads = 4;
    static const DWORD kSlots = 4000;

    CBusyMessageThread() : m_called(CreateEventW(nullptr, FALSE, FALSE, kBusyCalled)) {}
    ~CBusyMessageThread() { CloseHandle(m_called); }
    CBusyMessageThread(const CBusyMessageThread&) = delete;
    CBusyMessageThread& operator=(const CBusyMessageThread&) = delete;

    // Makes the reads on the session under transaction ids first, first + 1,
    // ... and waits until the host serves the first; its cancel id, 0 on failure.
    DWORD Start(CAsyncSession& session, DWORD first)
    {
        ResetEvent(m_called);
        const OPCHANDLE busy = session.Handle(L"Async.Busy", first);
        std::vector<OPCHANDLE> handles(kSlots, busy);
        std::vector<DWORD> aggregates(kSlots);
        const DWORD kinds[] = {OPCHDA_STDEV, OPCHDA_REGSLOPE, OPCHDA_TIMEAVERAGE};
        for (DWORD i = 0; i < kSlots; ++i) aggregates[i] = kinds[i % 3];
        DWORD firstCancelId = 0;
        for (DWORD r = 0; r < kReads; ++r)
        {
            OPCHDA_TIME start = At(T0), end = At(T0 + kLongCount * kSecond);
            DWORD cancelId = 0;
            COpcTaskArray<HRESULT> errors;
            const HRESULT result = session.Read()->ReadProcessed(first + r, &start, &end, Ft(0), kSlots, handles.data(),
                                                                 aggregates.data(), &cancelId, errors.Out());
            errors.SetCount(kSlots);
            if (FAILED(result)) return 0;
            if (r == 0) firstCancelId = cancelId;
        }
        if (WaitForSingleObject(m_called, kPatience) != WAIT_OBJECT_0) return 0;
        m_started = GetTickCount();
        return firstCancelId;
    }

    // Well inside the first read: it certainly still runs.
    bool StillBusy() const { return GetTickCount() - m_started < 300; }

private:
    HANDLE m_called;
    DWORD m_started = 0;
};

// Runs a case that needs the message thread busy during its calls until one
// run made them in time (a few tries); false when none did.
template <class TCase>
bool RepeatWhileBusy(TCase runCase)
{
    for (int attempt = 0; attempt < 3; ++attempt)
        if (runCase()) return true;
    return false;
}

} // namespace OpcAsyncTest
