// Out-of-process test server for the proxy/stub DLL: a COM local server with
// one class whose object answers IOPCHDA_Server, IOPCHDA_SyncRead and
// IOPCCommon with fixed data (MarshalTestData.h). It exits when its last
// object is gone, or after a generous timeout so that it never outlives a
// failed test run.

#include "MarshalTestData.h"

#include <ocidl.h>
#include <olectl.h>

#include <cwchar>
#include <new>

using namespace MarshalTest;

namespace {

// Two minutes in all, counted from the moment the class is registered. main waits once, so calls
// and live objects do not extend it.
const DWORD IdleTimeoutMs = 120000;

// Set by ReleaseModule and waited on by main. It is created as a manual-reset event and nothing
// resets it, so the first time both counters reach zero ends the run.
HANDLE g_lastObjectGone = nullptr;
LONG g_objects = 0;
LONG g_locks = 0;

// Called by the CTestHdaServer constructor. The matching decrement is the ReleaseModule call in
// its Release, not in the destructor, so new code that destroys a server another way must lower
// the count too.
void ObjectCreated() { InterlockedIncrement(&g_objects); }

void ReleaseModule(LONG* counter)
{
    // Takes either g_objects or g_locks down and signals only when both are zero. With one object
    // and one lock, releasing the object leaves g_locks at 1 and nothing happens; the unlock that
    // follows finds 0 and 0 and sets the event.
    if (InterlockedDecrement(counter) == 0 && g_objects == 0 && g_locks == 0)
        SetEvent(g_lastObjectGone);
}


// Calls every method of an advised IOPCHDA_DataCallback sink once, at once,
// with the test data.
class CTestCallbackPoint final : public IConnectionPoint
{
public:
    explicit CTestCallbackPoint(IConnectionPointContainer* container) : m_container(container) {}

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        // The point has a COM identity of its own: asking it for IUnknown gives the point, not the
        // server. The server's interfaces are reached through GetConnectionPointContainer instead.
        if (iid != IID_IUnknown && iid != IID_IConnectionPoint)
        {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }

    // Lives inside its container.
    STDMETHODIMP_(ULONG) AddRef() override { return m_container->AddRef(); }
    // The server holds this point as a member, so a reference to the point is a reference to the
    // server. Releasing the last one deletes the server and this object with it, so nothing here
    // may touch members afterwards.
    STDMETHODIMP_(ULONG) Release() override { return m_container->Release(); }

    STDMETHODIMP GetConnectionInterface(IID* iid) override
    {
        *iid = IID_IOPCHDA_DataCallback;
        return S_OK;
    }

    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** container) override
    {
        *container = m_container;
        // The caller receives its own reference and must release it. m_container itself holds
        // none.
        m_container->AddRef();
        return S_OK;
    }

    // The sink is called back from inside this call, so a client sees all callbacks before Advise
    // returns and must be able to take them while it is still waiting. The sink is not kept
    // afterwards.
    STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override
    {
        IOPCHDA_DataCallback* callback = nullptr;
        if (sink == nullptr || FAILED(sink->QueryInterface(IID_IOPCHDA_DataCallback, reinterpret_cast<void**>(&callback))))
            return CONNECT_E_CANNOTCONNECT;
        const HRESULT result = CallEveryMethod(callback);
        // Gives back the reference QueryInterface took. It happens whatever the callbacks
        // returned, and the result of the first failing one still reaches the client as the result
        // of Advise.
        callback->Release();
        *cookie = 1;
        return result;
    }

    // Every Advise hands out cookie 1 and stores no connection, so there is nothing to drop here;
    // only the number is checked, and a repeated Unadvise succeeds as well.
    STDMETHODIMP Unadvise(DWORD cookie) override { return cookie == 1 ? S_OK : CONNECT_E_NOCONNECTION; }
    STDMETHODIMP EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

private:
    // The first failing callback decides the result.
    static HRESULT CallEveryMethod(IOPCHDA_DataCallback* callback)
    {
        HRESULT errors[ItemCount];
        for (DWORD i = 0; i < ItemCount; ++i)
            errors[i] = ErrorOf(i);

        OPCHDA_ITEM* items = AllocArray<OPCHDA_ITEM>(ItemCount);
        OPCHDA_MODIFIEDITEM* modified = AllocArray<OPCHDA_MODIFIEDITEM>(ItemCount);
        OPCHDA_ATTRIBUTE* attributes = AllocArray<OPCHDA_ATTRIBUTE>(ItemCount);
        OPCHDA_ANNOTATION* annotations = AllocArray<OPCHDA_ANNOTATION>(ItemCount);
        // Holds only pointers into items, so it owns nothing and needs no release of its own.
        // items must stay alive until OnPlayback has returned.
        OPCHDA_ITEM* playback[ItemCount];
        for (DWORD i = 0; i < ItemCount; ++i)
        {
            MakeItem(i, items[i]);
            MakeModifiedItem(i, modified[i]);
            MakeAttribute(i, attributes[i]);
            MakeAnnotation(i, annotations[i]);
            // With three items, playback[0] points to items[2], playback[1] to items[1] and
            // playback[2] to items[0]. The structs are therefore not where a plain walk through
            // one contiguous array would find them.
            playback[i] = &items[ItemCount - 1 - i]; // one struct per pointer, in reverse order
        }
        OPCHANDLE clients[ARRAYSIZE(ConfirmedClients)];
        // Pairs with ConfirmedClients by index: the first is confirmed, the second reports
        // existing data. Were ConfirmedClients longer, the remaining entries would be zero, which
        // is S_OK.
        HRESULT confirmations[ARRAYSIZE(ConfirmedClients)] = { S_OK, OPC_E_DATAEXISTS };
        memcpy(clients, ConfirmedClients, sizeof(clients));
        const DWORD confirmed = ARRAYSIZE(ConfirmedClients);

        // S_FALSE counts as success for SUCCEEDED, here and as a sink's answer, so only a real
        // failure code stops the chain. Each later call is skipped once result holds a failure.
        HRESULT result = callback->OnDataChange(DataChangeTransaction, S_FALSE, ItemCount, items, errors);
        if (SUCCEEDED(result))
            result = callback->OnReadComplete(ReadCompleteTransaction, S_FALSE, ItemCount, items, errors);
        if (SUCCEEDED(result))
            result = callback->OnReadModifiedComplete(ReadModifiedTransaction, S_FALSE, ItemCount, modified, errors);
        if (SUCCEEDED(result))
            result = callback->OnReadAttributeComplete(ReadAttributeTransaction, S_OK, AttributeItemClient, ItemCount,
                                                       attributes, errors);
        if (SUCCEEDED(result))
            result = callback->OnReadAnnotations(ReadAnnotationsTransaction, S_FALSE, ItemCount, annotations, errors);
        if (SUCCEEDED(result))
            result = callback->OnInsertAnnotations(InsertAnnotationsTransaction, S_FALSE, confirmed, clients,
                                                   confirmations);
        if (SUCCEEDED(result))
            result = callback->OnPlayback(PlaybackTransaction, S_FALSE, ItemCount, playback, errors);
        if (SUCCEEDED(result))
            result = callback->OnUpdateComplete(UpdateCompleteTransaction, S_FALSE, confirmed, clients, confirmations);
        if (SUCCEEDED(result))
            result = callback->OnCancelComplete(CancelCompleteId);

        // Runs after success and failure alike. The arrays are input parameters of the callbacks,
        // so they remain this side's property and are freed here, once the last call is over.
        FreeItems(items, ItemCount);
        FreeModifiedItems(modified, ItemCount);
        FreeAttributes(attributes, ItemCount);
        FreeAnnotations(annotations, ItemCount);
        return result;
    }

    // Not counted on purpose: the container holds this object by value, and a counted pointer back
    // to it would keep the server alive for ever.
    IConnectionPointContainer* m_container;
};

// One object with five COM interfaces and a single reference count. It starts with one reference
// for its creator, and its connection point shares that count.
class CTestHdaServer final : public IOPCHDA_Server, public IOPCHDA_SyncRead, public IOPCHDA_SyncAnnotations,
                             public IOPCCommon, public IConnectionPointContainer
{
public:
    CTestHdaServer() { ObjectCreated(); }
    ~CTestHdaServer() = default;

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        // IUnknown is a base of all five interfaces, so a direct cast would be ambiguous. It must
        // go through the same interface each time, because COM compares IUnknown pointers to tell
        // whether two references mean the same object.
        if (iid == IID_IUnknown || iid == IID_IOPCHDA_Server)
            *object = static_cast<IOPCHDA_Server*>(this);
        else if (iid == IID_IOPCHDA_SyncRead)
            *object = static_cast<IOPCHDA_SyncRead*>(this);
        else if (iid == IID_IOPCHDA_SyncAnnotations)
            *object = static_cast<IOPCHDA_SyncAnnotations*>(this);
        else if (iid == IID_IOPCCommon)
            *object = static_cast<IOPCCommon*>(this);
        else if (iid == IID_IConnectionPointContainer)
            *object = static_cast<IConnectionPointContainer*>(this);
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
        const LONG remaining = InterlockedDecrement(&m_references);
        if (remaining == 0)
        {
            delete this;
            // Safe to follow the delete because it touches only globals. Lowering the count last
            // means the event is not set while this object is still being destroyed.
            ReleaseModule(&g_objects);
        }
        return remaining;
    }

    // IOPCHDA_Server
    STDMETHODIMP GetItemAttributes(DWORD* count, DWORD** ids, LPWSTR** names, LPWSTR** descriptions,
                                   VARTYPE** types) override
    {
        *count = AttributeCount;
        *ids = AllocArray<DWORD>(AttributeCount);
        *names = AllocArray<LPWSTR>(AttributeCount);
        *descriptions = AllocArray<LPWSTR>(AttributeCount);
        *types = AllocArray<VARTYPE>(AttributeCount);
        // The four arrays run in parallel: index i describes the same attribute in each. Every
        // string is a separate copy, because the receiver frees each one and then the array that
        // holds it.
        for (DWORD i = 0; i < AttributeCount; ++i)
        {
            (*ids)[i] = Attributes[i].id;
            (*names)[i] = CopyString(Attributes[i].name);
            (*descriptions)[i] = CopyString(Attributes[i].description);
            (*types)[i] = Attributes[i].type;
        }
        return S_OK;
    }

    STDMETHODIMP GetAggregates(DWORD*, DWORD**, LPWSTR**, LPWSTR**) override { return E_NOTIMPL; }

    // Fixed answers. The start time lies 36000000000 ticks of 100 ns, which is one hour, before
    // ResolvedEndTime. The version numbers differ from each other, so a swap of two would show in
    // the client.
    STDMETHODIMP GetHistorianStatus(OPCHDA_SERVERSTATUS* status, FILETIME** currentTime, FILETIME** startTime,
                                    WORD* major, WORD* minor, WORD* build, DWORD* maxValues,
                                    LPWSTR* statusText, LPWSTR* vendor) override
    {
        *status = OPCHDA_INDETERMINATE;
        *currentTime = AllocArray<FILETIME>(1);
        **currentTime = ToFileTime(ResolvedEndTime);
        *startTime = AllocArray<FILETIME>(1);
        **startTime = ToFileTime(ResolvedEndTime - 36000000000ULL);
        *major = 1;
        *minor = 20;
        *build = 7;
        *maxValues = 10000;
        *statusText = CopyString(L"Running");
        *vendor = nullptr; // strings may legitimately be absent
        return S_OK;
    }

    STDMETHODIMP GetItemHandles(DWORD, LPWSTR*, OPCHANDLE*, OPCHANDLE**, HRESULT**) override { return E_NOTIMPL; }
    STDMETHODIMP ReleaseItemHandles(DWORD, OPCHANDLE*, HRESULT**) override { return E_NOTIMPL; }
    STDMETHODIMP ValidateItemIDs(DWORD, LPWSTR*, HRESULT**) override { return E_NOTIMPL; }
    STDMETHODIMP CreateBrowse(DWORD, DWORD*, OPCHDA_OPERATORCODES*, VARIANT*, IOPCHDA_Browser**,
                              HRESULT**) override { return E_NOTIMPL; }

    // IOPCHDA_SyncRead
    STDMETHODIMP ReadRaw(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD numValues, BOOL bounds, DWORD numItems,
                         OPCHANDLE* handles, OPCHDA_ITEM** items, HRESULT** errors) override
    {
        // Checks that the request arrived intact before any output is written; a mismatch comes
        // back to the client as E_INVALIDARG.
        if (!IsExpectedRequest(*start, *end, numValues, bounds, numItems, handles))
            return E_INVALIDARG;

        // In/out times: the end time comes back resolved, the start keeps its text.
        end->ftTime = ToFileTime(ResolvedEndTime);

        *items = AllocArray<OPCHDA_ITEM>(numItems);
        *errors = AllocArray<HRESULT>(numItems);
        for (DWORD i = 0; i < numItems; ++i)
        {
            MakeItem(i, (*items)[i]);
            (*errors)[i] = ErrorOf(i);
        }
        // A success code, so the arrays still travel to the client, which finds the outcome of
        // each item in errors. A caller that compares with S_OK would misread it.
        return S_FALSE;
    }

    STDMETHODIMP ReadProcessed(OPCHDA_TIME*, OPCHDA_TIME*, FILETIME, DWORD, OPCHANDLE*, DWORD*, OPCHDA_ITEM**,
                               HRESULT**) override { return E_NOTIMPL; }
    STDMETHODIMP ReadAtTime(DWORD, FILETIME*, DWORD, OPCHANDLE*, OPCHDA_ITEM**, HRESULT**) override { return E_NOTIMPL; }
    STDMETHODIMP ReadModified(OPCHDA_TIME*, OPCHDA_TIME*, DWORD, DWORD numItems, OPCHANDLE*,
                              OPCHDA_MODIFIEDITEM** items, HRESULT** errors) override
    {
        // Only the item count is checked here; times and handles are ignored. The results depend
        // on the index alone.
        if (numItems != ItemCount)
            return E_INVALIDARG;
        *items = AllocArray<OPCHDA_MODIFIEDITEM>(numItems);
        *errors = AllocArray<HRESULT>(numItems);
        for (DWORD i = 0; i < numItems; ++i)
        {
            MakeModifiedItem(i, (*items)[i]);
            (*errors)[i] = ErrorOf(i);
        }
        return S_FALSE;
    }
    STDMETHODIMP ReadAttribute(OPCHDA_TIME*, OPCHDA_TIME*, OPCHANDLE, DWORD, DWORD*, OPCHDA_ATTRIBUTE**,
                               HRESULT**) override { return E_NOTIMPL; }

    // IOPCHDA_SyncAnnotations
    STDMETHODIMP QueryCapabilities(OPCHDA_ANNOTATIONCAPABILITIES* capabilities) override
    {
        *capabilities = static_cast<OPCHDA_ANNOTATIONCAPABILITIES>(OPCHDA_READANNOTATIONCAP |
                                                                   OPCHDA_INSERTANNOTATIONCAP);
        return S_OK;
    }

    STDMETHODIMP Read(OPCHDA_TIME*, OPCHDA_TIME*, DWORD numItems, OPCHANDLE*, OPCHDA_ANNOTATION** annotations,
                      HRESULT** errors) override
    {
        if (numItems != ItemCount)
            return E_INVALIDARG;
        *annotations = AllocArray<OPCHDA_ANNOTATION>(numItems);
        *errors = AllocArray<HRESULT>(numItems);
        for (DWORD i = 0; i < numItems; ++i)
        {
            MakeAnnotation(i, (*annotations)[i]);
            (*errors)[i] = ErrorOf(i);
        }
        return S_FALSE;
    }

    // Accepts exactly the annotations MakeAnnotation builds for the first item.
    STDMETHODIMP Insert(DWORD numItems, OPCHANDLE* handles, FILETIME* times, OPCHDA_ANNOTATION* annotations,
                        HRESULT** errors) override
    {
        // The count is tested first, so handles[0] and times[0] are read only when exactly one
        // item was sent.
        if (numItems != 1 || handles[0] != ServerHandles[0] || ToTicks(times[0]) != ResolvedEndTime)
            return E_INVALIDARG;
        OPCHDA_ANNOTATION expected = {};
        MakeAnnotation(0, expected);
        // The value counts are compared before the loop, so it never indexes past the entries the
        // client sent. The loop stops at the first difference in text, user or time.
        bool same = expected.dwNumValues == annotations[0].dwNumValues;
        for (DWORD i = 0; same && i < expected.dwNumValues; ++i)
            same = lstrcmpW(expected.szAnnotation[i], annotations[0].szAnnotation[i]) == 0 &&
                   lstrcmpW(expected.szUser[i], annotations[0].szUser[i]) == 0 &&
                   ToTicks(expected.ftAnnotationTime[i]) == ToTicks(annotations[0].ftAnnotationTime[i]);
        // Frees the comparison copy before either return, so a mismatch does not leak it.
        ClearAnnotation(expected);
        if (!same)
            return E_INVALIDARG;
        *errors = AllocArray<HRESULT>(1);
        (*errors)[0] = OPC_S_INSERTED;
        return S_OK;
    }

    // IOPCCommon
    STDMETHODIMP SetLocaleID(LCID locale) override
    {
        // A locale that is not in the list leaves m_locale as it was.
        for (LCID available : AvailableLocales)
        {
            if (available == locale)
            {
                m_locale = locale;
                return S_OK;
            }
        }
        return E_INVALIDARG;
    }

    STDMETHODIMP GetLocaleID(LCID* locale) override
    {
        *locale = m_locale;
        return S_OK;
    }

    STDMETHODIMP QueryAvailableLocaleIDs(DWORD* count, LCID** locales) override
    {
        *count = ARRAYSIZE(AvailableLocales);
        *locales = AllocArray<LCID>(*count);
        memcpy(*locales, AvailableLocales, sizeof(AvailableLocales));
        return S_OK;
    }

    // Texts come from the message table of the proxy/stub DLL, which COM has
    // loaded into this process to unmarshal the call.
    STDMETHODIMP GetErrorString(HRESULT error, LPWSTR* text) override
    {
        *text = nullptr;
        // Adds no reference to the DLL, so there is nothing to free.
        HMODULE proxy = GetModuleHandleW(ProxyDllName);
        if (proxy == nullptr)
            return E_FAIL;
        wchar_t buffer[1025] = {};
        // No arguments are passed, so inserts such as %1 must be left as text. Without the system
        // flag only the DLL's own messages are found, and any other code ends in E_INVALIDARG.
        const DWORD flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
        if (FormatMessageW(flags, proxy, static_cast<DWORD>(error), LANGIDFROMLCID(1033), buffer, 1024,
                           nullptr) == 0)
            return E_INVALIDARG;
        *text = CopyString(buffer);
        return S_OK;
    }

    STDMETHODIMP SetClientName(LPCWSTR name) override
    {
        return name != nullptr && wcscmp(name, ClientName) == 0 ? S_OK : E_INVALIDARG;
    }

    // IConnectionPointContainer
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }

    STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) override
    {
        *point = nullptr;
        if (iid != IID_IOPCHDA_DataCallback)
            return CONNECT_E_NOCONNECTION;
        *point = &m_callbackPoint;
        // The returned pointer carries a reference, which counts on the server and keeps it alive
        // while the client holds only the point.
        m_callbackPoint.AddRef();
        return S_OK;
    }

private:
    static bool IsExpectedRequest(const OPCHDA_TIME& start, const OPCHDA_TIME& end, DWORD numValues, BOOL bounds,
                                  DWORD numItems, const OPCHANDLE* handles)
    {
        // The start must arrive as text and the end as a null string with a zero time, which
        // covers both forms of OPCHDA_TIME in one request.
        if (!start.bString || start.szTime == nullptr || wcscmp(start.szTime, StartTimeText) != 0)
            return false;
        if (end.bString || end.szTime != nullptr || ToTicks(end.ftTime) != 0)
            return false;
        if (numValues != RequestedValues || !bounds || numItems != ItemCount)
            return false;
        // Handles must match in order, not just as a set. The item count has already been checked,
        // so the loop length is fixed.
        for (DWORD i = 0; i < numItems; ++i)
            if (handles[i] != ServerHandles[i])
                return false;
        return true;
    }

    LONG m_references = 1;
    LCID m_locale = 1033;
    // The point only stores this pointer during construction; it must not call the server before
    // the constructor is done.
    CTestCallbackPoint m_callbackPoint{ this };
};

class CTestClassFactory : public IClassFactory
{
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        if (iid != IID_IUnknown && iid != IID_IClassFactory)
        {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        *object = static_cast<IClassFactory*>(this);
        return S_OK;
    }

    // The factory lives on the stack of main for the whole run.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    // Constant results, as no count decides the factory's lifetime. That is also why
    // QueryInterface hands out a pointer without AddRef.
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        // The nothrow form turns a failed allocation into E_OUTOFMEMORY, since a C++ exception
        // must not cross a COM call.
        auto* server = new (std::nothrow) CTestHdaServer();
        if (server == nullptr)
            return E_OUTOFMEMORY;
        const HRESULT result = server->QueryInterface(iid, object);
        // Drops the creator's reference. After a successful QueryInterface the client's reference
        // remains; after a failed one this deletes the object.
        server->Release();
        return result;
    }

    STDMETHODIMP LockServer(BOOL lock) override
    {
        // Locks keep the process running without objects. Unlocking goes through ReleaseModule
        // because it may be the last thing the server was waiting for.
        if (lock)
            InterlockedIncrement(&g_locks);
        else
            ReleaseModule(&g_locks);
        return S_OK;
    }
};

} // namespace

int main()
{
    // In the multithreaded apartment calls arrive on COM's own threads, so main can block in a
    // plain wait without a message loop. It also means the counters can change on several threads,
    // hence the interlocked functions.
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;

    // Must exist before the class is registered, as a client may create and release an object
    // straight away.
    g_lastObjectGone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CTestClassFactory factory;
    DWORD cookie = 0;
    HRESULT result = CoRegisterClassObject(CLSID_MarshalTestServer, &factory, CLSCTX_LOCAL_SERVER,
                                           REGCLS_MULTIPLEUSE, &cookie);
    if (SUCCEEDED(result))
    {
        WaitForSingleObject(g_lastObjectGone, IdleTimeoutMs);
        // Must come before CoUninitialize and before main returns, because COM holds a pointer to
        // the factory on this stack.
        CoRevokeClassObject(cookie);
    }
    CloseHandle(g_lastObjectGone);
    CoUninitialize();
    // Exit code 2 means the class could not be registered, 1 that COM did not start. A run that
    // ends by timeout returns 0 as well.
    return SUCCEEDED(result) ? 0 : 2;
}
