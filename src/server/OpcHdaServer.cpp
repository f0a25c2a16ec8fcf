// The server object's own state (connection points, relay, item handles) and
// IOPCHDA_Server. The synchronous interfaces are in OpcHdaServerSync*.cpp.
#include "server/OpcHdaServer.h"

#include "historian/OpcHdaAttributeCatalogue.h"
#include "historian/OpcHdaBrowser.h"
#include "historian/OpcHdaHistorian.h"
#include "historian/OpcHdaHistorianUsers.h"
#include "processing/OpcHdaAggregates.h"

#include <memory>
#include <new>

namespace
{

struct TaskMemFree
{
    void operator()(void* memory) const { ::CoTaskMemFree(memory); }
};

// The historian's look-up array of item pointers, freed with the task allocator.
typedef std::unique_ptr<COpcHdaItem*[], TaskMemFree> COpcItemLookup;

} // namespace

// ---- relay -----------------------------------------------------------------------

// COpcHdaServer::COpcHdaCallback
//
// The relay between the object and the requests it queued. The object holds
// one reference and every transaction of the object another, so the object
// stays in memory until the last request that may still call it has gone; the
// last Release destroys the object and then the relay.
class COpcHdaServer::COpcHdaCallback final : public IOpcMessageCallback
{
public:
    explicit COpcHdaCallback(COpcHdaServer* server) : m_server(server) {}

    COpcHdaCallback(const COpcHdaCallback&) = delete;
    COpcHdaCallback& operator=(const COpcHdaCallback&) = delete;

    // Reached only through pointers the library holds; never handed out.
    STDMETHODIMP QueryInterface(REFIID, void** out) override
    {
        if (out != nullptr) *out = nullptr;
        return E_NOINTERFACE;
    }

    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&m_references)); }

    STDMETHODIMP_(ULONG) Release() override
    {
        LONG remaining = ::InterlockedDecrement(&m_references);
        if (remaining == 0)
        {
            delete m_server;
            delete this;
        }
        return static_cast<ULONG>(remaining);
    }

    // A failing delivery must never take a worker thread down with it.
    HRESULT STDMETHODCALLTYPE OnMessage(COpcMessage& message) override
    {
        if (m_server == nullptr) return S_OK;
        try
        {
            m_server->OnMessage(message);
        }
        catch (...)
        {
        }
        return S_OK;
    }

private:
    ~COpcHdaCallback() = default;

    COpcHdaServer* m_server;
    LONG volatile m_references = 1;
};

// ---- life --------------------------------------------------------------------------

COpcHdaServer::COpcHdaServer() : m_relay(nullptr) {}

COpcHdaServer::~COpcHdaServer() = default;

HRESULT COpcHdaServer::Initialize()
{
    COpcLock lock(*this);
    HRESULT result = AddConnectionPoint(IID_IOPCShutdown);
    if (SUCCEEDED(result)) result = AddConnectionPoint(IID_IOPCHDA_DataCallback);
    if (FAILED(result)) return result;

    m_relay = new (std::nothrow) COpcHdaCallback(this);
    return m_relay != nullptr ? S_OK : E_OUTOFMEMORY;
}

bool COpcHdaServer::Uninitialize()
{
    COpcHdaCallback* relay = nullptr;
    {
        COpcLock lock(*this);
        m_handles.Clear();
        // Each outstanding request is cancelled through the historian's
        // request pipeline, which the asynchronous interfaces bring; a request
        // id is only ever listed once its transaction was queued.
        m_cancelIds.clear();
        relay = m_relay;
        m_relay = nullptr;
    }

    // Outside the lock: this may be the relay's last reference, and then the
    // object is gone when Release returns.
    if (relay == nullptr) return true;
    relay->Release();
    return false;
}

void COpcHdaServer::OnMessage(COpcMessage&)
{
    // The synchronous interfaces queue nothing; the asynchronous requests bring
    // the messages this object completes.
}

IOpcMessageCallback* COpcHdaServer::GetRelay()
{
    COpcLock lock(*this);
    if (m_relay != nullptr) m_relay->AddRef();
    return m_relay;
}

COpcHdaHistorian* COpcHdaServer::Historian()
{
    return GetHistorian();
}

HRESULT COpcHdaServer::GetErrorText(HRESULT error, LCID locale, LPWSTR* text)
{
    return FormatErrorText(L"opchda_ps", static_cast<DWORD>(error), locale, text);
}

// ---- IOPCHDA_Server ------------------------------------------------------------------

STDMETHODIMP COpcHdaServer::GetItemAttributes(DWORD* count, DWORD** attributeIds, LPWSTR** names,
                                              LPWSTR** descriptions, VARTYPE** dataTypes)
{
    if (count == nullptr || attributeIds == nullptr || names == nullptr || descriptions == nullptr ||
        dataTypes == nullptr)
    {
        return E_INVALIDARG;
    }
    COpcLock lock(*this);
    return COpcHdaAttributeCatalogue::Instance().Copy(*count, *attributeIds, *names, *descriptions, *dataTypes);
}

STDMETHODIMP COpcHdaServer::GetAggregates(DWORD* count, DWORD** aggregateIds, LPWSTR** names,
                                          LPWSTR** descriptions)
{
    if (count == nullptr || aggregateIds == nullptr || names == nullptr || descriptions == nullptr)
    {
        return E_INVALIDARG;
    }
    COpcLock lock(*this);
    return COpcHdaAggregates::Copy(count, aggregateIds, names, descriptions);
}

STDMETHODIMP COpcHdaServer::GetHistorianStatus(OPCHDA_SERVERSTATUS* status, FILETIME** currentTime,
                                               FILETIME** startTime, WORD* majorVersion, WORD* minorVersion,
                                               WORD* buildNumber, DWORD* maxReturnValues, LPWSTR* statusString,
                                               LPWSTR* vendorInfo)
{
    // No lock of this object: the status is the historian's alone. It rejects
    // a missing out-parameter with E_INVALIDARG and writes nothing then.
    COpcHdaHistorian* historian = Historian();
    if (historian == nullptr) return E_FAIL;
    return historian->GetStatus(status, currentTime, startTime, majorVersion, minorVersion, buildNumber,
                                maxReturnValues, statusString, vendorInfo);
}

STDMETHODIMP COpcHdaServer::GetItemHandles(DWORD count, LPWSTR* itemIds, OPCHANDLE* clientHandles,
                                           OPCHANDLE** serverHandles, HRESULT** errors)
{
    if (count == 0 || itemIds == nullptr || clientHandles == nullptr || serverHandles == nullptr ||
        errors == nullptr)
    {
        return E_INVALIDARG;
    }
    COpcLock lock(*this);
    *serverHandles = nullptr;
    *errors = nullptr;

    COpcHdaHistorian* historian = Historian();
    if (historian == nullptr) return E_FAIL;
    COpcItemLookup items(historian->LookupItems(count, itemIds));
    COpcTaskArray<OPCHANDLE> handles(count);
    COpcTaskArray<HRESULT> codes(count);
    if (!items || !handles.IsValid() || !codes.IsValid()) return E_OUTOFMEMORY;

    bool anyUnknown = false;
    for (DWORD i = 0; i < count; ++i)
    {
        if (items[i] == nullptr)
        {
            codes[i] = OPC_E_UNKNOWNITEMID;
            anyUnknown = true;
            continue;
        }
        handles[i] = m_handles.Add(clientHandles[i], items[i]);
        if (handles[i] == 0)
        {
            // All or nothing: close what this call opened.
            for (DWORD j = 0; j < i; ++j) m_handles.Remove(handles[j]);
            return E_OUTOFMEMORY;
        }
    }
    *serverHandles = handles.Detach();
    *errors = codes.Detach();
    return anyUnknown ? S_FALSE : S_OK;
}

STDMETHODIMP COpcHdaServer::ReleaseItemHandles(DWORD count, OPCHANDLE* serverHandles, HRESULT** errors)
{
    if (count == 0 || serverHandles == nullptr || errors == nullptr) return E_INVALIDARG;
    COpcLock lock(*this);
    *errors = nullptr;

    COpcTaskArray<HRESULT> codes(count);
    if (!codes.IsValid()) return E_OUTOFMEMORY;

    bool anyNotOpen = false;
    for (DWORD i = 0; i < count; ++i)
    {
        std::unique_ptr<COpcHdaItemHandle> released = m_handles.Remove(serverHandles[i]);
        if (!released)
        {
            codes[i] = OPC_E_INVALIDHANDLE;
            anyNotOpen = true;
            continue;
        }
        DisableSubscriptionEntries(*released);
    }
    *errors = codes.Detach();
    return anyNotOpen ? S_FALSE : S_OK;
}

void COpcHdaServer::DisableSubscriptionEntries(const COpcHdaItemHandle& released)
{
    // A subscription is one of this object's own advise or playback requests
    // (listed in m_cancelIds); only its entries with the released handle's
    // item and client handle are disabled, so neither the object's other
    // handles for the same item nor other clients' subscriptions change. Those
    // requests arrive with the asynchronous interfaces; until then no request
    // of the object holds an entry.
    (void)released;
}

STDMETHODIMP COpcHdaServer::ValidateItemIDs(DWORD count, LPWSTR* itemIds, HRESULT** errors)
{
    if (count == 0 || itemIds == nullptr || errors == nullptr) return E_INVALIDARG;
    COpcLock lock(*this);
    *errors = nullptr;

    COpcHdaHistorian* historian = Historian();
    if (historian == nullptr) return E_FAIL;
    COpcItemLookup items(historian->LookupItems(count, itemIds));
    COpcTaskArray<HRESULT> codes(count);
    if (!items || !codes.IsValid()) return E_OUTOFMEMORY;

    bool anyUnknown = false;
    for (DWORD i = 0; i < count; ++i)
    {
        codes[i] = items[i] != nullptr ? S_OK : OPC_E_UNKNOWNITEMID;
        anyUnknown = anyUnknown || items[i] == nullptr;
    }
    *errors = codes.Detach();
    return anyUnknown ? S_FALSE : S_OK;
}

STDMETHODIMP COpcHdaServer::CreateBrowse(DWORD count, DWORD* attributeIds, OPCHDA_OPERATORCODES* operators,
                                         VARIANT* filters, IOPCHDA_Browser** browser, HRESULT** errors)
{
    if (browser == nullptr || errors == nullptr) return E_INVALIDARG;
    if (count != 0 && (attributeIds == nullptr || operators == nullptr || filters == nullptr)) return E_INVALIDARG;
    *browser = nullptr;
    *errors = nullptr;

    // The browser is a historian user of its own, and a new user takes the
    // global user lock, which is never taken inside an object's lock. Nothing
    // of this object is read here, so the call needs no lock of it.
    COpcHdaBrowseFilterList list;
    try
    {
        HRESULT built = COpcHdaHistorian::BuildBrowseFilters(count, attributeIds, operators, filters, list);
        if (FAILED(built)) return built;
    }
    catch (const std::bad_alloc&)
    {
        return E_OUTOFMEMORY;
    }
    if (list.size() != count) return E_FAIL;

    COpcTaskArray<HRESULT> codes(count);
    if (count != 0 && !codes.IsValid()) return E_OUTOFMEMORY;
    bool anyRejected = false;
    for (DWORD i = 0; i < count; ++i)
    {
        codes[i] = list[i]->GetResult();
        anyRejected = anyRejected || codes[i] != S_OK;
    }

    // A client must never be told S_OK without a browser to use.
    HRESULT created = COpcHdaBrowser::Create(std::move(list), browser);
    if (FAILED(created)) return created;
    *errors = codes.Detach();
    return anyRejected ? S_FALSE : S_OK;
}
