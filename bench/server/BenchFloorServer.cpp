// The floor of the out-of-process reads: a COM local server whose object
// answers GetItemHandles and the raw and processed reads of the benchmark with
// prepared values, copied out as they are, without any computation. What a
// client waits for here is activation, the proxy, marshalling and the copy:
// everything the library's path has besides its own work. It ends when its
// last object is gone, or after ten minutes.
#include "remote/OpcBenchRemoteShared.h"

#include <new>

using namespace OpcBenchRemote;

namespace {

// Created in main before the class is registered, so every Release that a client can cause finds a
// valid handle.
HANDLE g_lastObjectGone = nullptr;
// Counts live server objects, not references to them, across all clients of this process.
LONG g_objects = 0;

// One item's answer, prepared once: kRawValues values one a second.
struct PreparedItem
{
    std::vector<FILETIME> times;
    std::vector<DWORD> qualities;
    std::vector<double> values;

    // The step is in 100 ns ticks and sets the spacing, so the same constructor builds raw values
    // 1 s apart and processed ones 40 s apart.
    PreparedItem(LONG first, ULONGLONG step, DWORD flag)
    {
        for (LONG i = 0; i < kRawValues; ++i)
        {
            const ULONGLONG t = kStart + static_cast<ULONGLONG>(first + i) * step;
            times.push_back({static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)});
            // The flag occupies the high word and the quality the low one, so OR keeps both. In
            // the raw answer, which starts at index 1, slot 6 holds index 7 and is the first bad
            // value.
            qualities.push_back(flag | QualityAt(first + i));
            values.push_back(ValueAt(first + i));
        }
    }

    // Allocates fresh COM memory on each call, because the receiver of an out parameter frees it;
    // the prepared vectors stay untouched and can serve concurrent reads.
    void CopyTo(OPCHDA_ITEM& item) const
    {
        const DWORD count = static_cast<DWORD>(values.size());
        item.pftTimeStamps = static_cast<FILETIME*>(CoTaskMemAlloc(count * sizeof(FILETIME)));
        item.pdwQualities = static_cast<DWORD*>(CoTaskMemAlloc(count * sizeof(DWORD)));
        item.pvDataValues = static_cast<VARIANT*>(CoTaskMemAlloc(count * sizeof(VARIANT)));
        if (item.pftTimeStamps == nullptr || item.pdwQualities == nullptr || item.pvDataValues == nullptr) return;
        memcpy(item.pftTimeStamps, times.data(), count * sizeof(FILETIME));
        memcpy(item.pdwQualities, qualities.data(), count * sizeof(DWORD));
        for (DWORD i = 0; i < count; ++i)
        {
            // The memory is uninitialised, so type and value are written directly; VariantClear
            // here would act on a random type.
            V_VT(&item.pvDataValues[i]) = VT_R8;
            V_R8(&item.pvDataValues[i]) = values[i];
        }
        // Set last: after a failed allocation the count keeps the 0 from the memset in Answer.
        item.dwCount = count;
    }
};

const PreparedItem& RawAnswer()
{
    // Starting at index 1 puts the first value at kStart + 1 s, the start of the range that
    // CSession::ReadRaw asks for.
    static const PreparedItem answer(1, kSecond, OPCHDA_RAW);
    return answer;
}

const PreparedItem& ProcessedAnswer()
{
    // 400000 / 10000 gives a step of 40 s, so the last of the 10000 entries lies at 9999 * 40 =
    // 399960 s. The values are simply series entries 0 to 9999, not averages.
    static const PreparedItem answer(0, kSecond * (kDenseValues / kIntervals), OPCHDA_CALCULATED);
    return answer;
}

HRESULT Answer(const PreparedItem& prepared, DWORD count, OPCHANDLE* handles, OPCHDA_ITEM** items, HRESULT** errors)
{
    *items = static_cast<OPCHDA_ITEM*>(CoTaskMemAlloc(count * sizeof(OPCHDA_ITEM)));
    *errors = static_cast<HRESULT*>(CoTaskMemAlloc(count * sizeof(HRESULT)));
    if (*items == nullptr || *errors == nullptr) return E_OUTOFMEMORY;
    for (DWORD i = 0; i < count; ++i)
    {
        OPCHDA_ITEM& item = (*items)[i];
        memset(&item, 0, sizeof(item));
        // The handle passed in is already the client's own, since GetItemHandles hands the client
        // handles back as server handles.
        item.hClient = handles[i];
        prepared.CopyTo(item);
        (*errors)[i] = S_OK;
    }
    return S_OK;
}

class CFloorServer final : public IOPCHDA_Server, public IOPCHDA_SyncRead
{
public:
    CFloorServer() { InterlockedIncrement(&g_objects); }

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override
    {
        if (object == nullptr) return E_POINTER;
        // Both bases derive from IUnknown, so the cast must name one. Using the same base every
        // time also keeps the IUnknown pointer constant, which COM uses as the object's identity.
        if (iid == IID_IUnknown || iid == IID_IOPCHDA_Server) *object = static_cast<IOPCHDA_Server*>(this);
        else if (iid == IID_IOPCHDA_SyncRead) *object = static_cast<IOPCHDA_SyncRead*>(this);
        else
        {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_references); }
    STDMETHODIMP_(ULONG) Release() override
    {
        // Kept in a local because m_references no longer exists after the delete.
        const LONG remaining = InterlockedDecrement(&m_references);
        if (remaining == 0)
        {
            delete this;
            // Counted down only after the delete, so main is not woken while the last object is
            // still being destroyed.
            if (InterlockedDecrement(&g_objects) == 0) SetEvent(g_lastObjectGone);
        }
        return remaining;
    }

    // IOPCHDA_Server: item handles are the client handles; nothing else is served.
    STDMETHODIMP GetItemHandles(DWORD count, LPWSTR*, OPCHANDLE* clients, OPCHANDLE** handles,
                                HRESULT** errors) override
    {
        *handles = static_cast<OPCHANDLE*>(CoTaskMemAlloc(count * sizeof(OPCHANDLE)));
        *errors = static_cast<HRESULT*>(CoTaskMemAlloc(count * sizeof(HRESULT)));
        if (*handles == nullptr || *errors == nullptr) return E_OUTOFMEMORY;
        for (DWORD i = 0; i < count; ++i) (*handles)[i] = clients[i], (*errors)[i] = S_OK;
        return S_OK;
    }
    STDMETHODIMP GetItemAttributes(DWORD*, DWORD**, LPWSTR**, LPWSTR**, VARTYPE**) override { return E_NOTIMPL; }
    STDMETHODIMP GetAggregates(DWORD*, DWORD**, LPWSTR**, LPWSTR**) override { return E_NOTIMPL; }
    STDMETHODIMP GetHistorianStatus(OPCHDA_SERVERSTATUS*, FILETIME**, FILETIME**, WORD*, WORD*, WORD*, DWORD*,
                                    LPWSTR*, LPWSTR*) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP ReleaseItemHandles(DWORD, OPCHANDLE*, HRESULT**) override { return E_NOTIMPL; }
    STDMETHODIMP ValidateItemIDs(DWORD, LPWSTR*, HRESULT**) override { return E_NOTIMPL; }
    STDMETHODIMP CreateBrowse(DWORD, DWORD*, OPCHDA_OPERATORCODES*, VARIANT*, IOPCHDA_Browser**, HRESULT**) override
    {
        return E_NOTIMPL;
    }

    // IOPCHDA_SyncRead: the prepared answers, whatever was asked.
    STDMETHODIMP ReadRaw(OPCHDA_TIME*, OPCHDA_TIME*, DWORD, BOOL, DWORD count, OPCHANDLE* handles,
                         OPCHDA_ITEM** items, HRESULT** errors) override
    {
        return Answer(RawAnswer(), count, handles, items, errors);
    }
    STDMETHODIMP ReadProcessed(OPCHDA_TIME*, OPCHDA_TIME*, FILETIME, DWORD count, OPCHANDLE* handles, DWORD*,
                               OPCHDA_ITEM** items, HRESULT** errors) override
    {
        return Answer(ProcessedAnswer(), count, handles, items, errors);
    }
    STDMETHODIMP ReadAtTime(DWORD, FILETIME*, DWORD, OPCHANDLE*, OPCHDA_ITEM**, HRESULT**) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP ReadModified(OPCHDA_TIME*, OPCHDA_TIME*, DWORD, DWORD, OPCHANDLE*, OPCHDA_MODIFIEDITEM**,
                              HRESULT**) override
    {
        return E_NOTIMPL;
    }
    STDMETHODIMP ReadAttribute(OPCHDA_TIME*, OPCHDA_TIME*, OPCHANDLE, DWORD, DWORD*, OPCHDA_ATTRIBUTE**,
                               HRESULT**) override
    {
        return E_NOTIMPL;
    }

private:
    // Starts with the creator's reference, which CreateInstance gives up.
    LONG m_references = 1;
};

class CFloorFactory final : public IClassFactory
{
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override
    {
        if (object == nullptr) return E_POINTER;
        if (iid != IID_IUnknown && iid != IID_IClassFactory)
        {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    // The factory is a static in main and is never deleted, so the counts are constants.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }  // static object
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        CFloorServer* server = new (std::nothrow) CFloorServer();
        if (server == nullptr) return E_OUTOFMEMORY;
        // QueryInterface adds the client's reference and the Release below drops the creator's: 1,
        // 2, then 1 on success.
        const HRESULT hr = server->QueryInterface(iid, object);
        server->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

} // namespace

int main()
{
    // In the multithreaded apartment, calls arrive on RPC threads. Main can therefore block
    // without a message loop, and the counters have to be interlocked.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Builds both answers before any client can connect, so that no measured read includes the
    // preparation.
    RawAnswer();
    ProcessedAnswer();
    g_lastObjectGone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    static CFloorFactory factory;
    DWORD cookie = 0;
    // Multiple use lets this one process serve all clients, so the object count spans all of them.
    if (FAILED(CoRegisterClassObject(CLSID_BenchFloor, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
        return 1;
    // The timeout also ends a process that no client ever used; both outcomes lead to the same
    // shutdown, with the class revoked before COM is closed.
    WaitForSingleObject(g_lastObjectGone, 600000);
    CoRevokeClassObject(cookie);
    CoUninitialize();
    return 0;
}
