// The server object's own state (connection points, relay, item handles) and
// IOPCHDA_Server. The synchronous interfaces are in OpcHdaServerSync*.cpp,
// the asynchronous ones in OpcHdaServerAsync*.cpp and their delivery in
// OpcHdaServerDelivery.cpp.
#include "server/OpcHdaServer.h"

#include "foundation/OpcBoundaryGuard.h"
#include "historian/OpcHdaAttributeCatalogue.h"
#include "historian/OpcHdaBrowser.h"
#include "historian/OpcHdaHistorian.h"
#include "historian/OpcHdaHistorianUsers.h"
#include "processing/OpcHdaAggregates.h"

#include <memory>
#include <new>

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
        if (m_server != nullptr) OpcRunWorkItem([&] { m_server->OnMessage(message); });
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
        // Requests on their way end without a callback: OnMessage finds no relay.
        CancelOutstandingRequests();
        relay = m_relay;
        m_relay = nullptr;
    }

    // Outside the lock: this may be the relay's last reference, and then the
    // object is gone when Release returns.
    if (relay == nullptr) return true;
    relay->Release();
    return false;
}

IOpcMessageCallback* COpcHdaServer::GetRelay()
{
    COpcLock lock(*this);
    if (m_relay != nullptr) m_relay->AddRef();
    return m_relay;
}

IOpcMessageCallback* COpcHdaServer::Relay() const
{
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
    return OpcGuardedHResult([&]() -> HRESULT {
        if (!AllGiven(count, attributeIds, names, descriptions, dataTypes)) return E_INVALIDARG;
        COpcLock lock(*this);
        return COpcHdaAttributeCatalogue::Instance().Copy(*count, *attributeIds, *names, *descriptions, *dataTypes);
    });
}

STDMETHODIMP COpcHdaServer::GetAggregates(DWORD* count, DWORD** aggregateIds, LPWSTR** names,
                                          LPWSTR** descriptions)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        if (!AllGiven(count, aggregateIds, names, descriptions)) return E_INVALIDARG;
        COpcLock lock(*this);
        return COpcHdaAggregates::Copy(count, aggregateIds, names, descriptions);
    });
}

STDMETHODIMP COpcHdaServer::GetHistorianStatus(OPCHDA_SERVERSTATUS* status, FILETIME** currentTime,
                                               FILETIME** startTime, WORD* majorVersion, WORD* minorVersion,
                                               WORD* buildNumber, DWORD* maxReturnValues, LPWSTR* statusString,
                                               LPWSTR* vendorInfo)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        // No lock of this object: the status is the historian's alone. It rejects
        // a missing out-parameter with E_INVALIDARG and writes nothing then.
        COpcHdaHistorian* historian = Historian();
        if (historian == nullptr) return E_FAIL;
        return historian->GetStatus(status, currentTime, startTime, majorVersion, minorVersion, buildNumber,
                                    maxReturnValues, statusString, vendorInfo);
    });
}

HRESULT COpcHdaServer::LookupItems(DWORD count, LPWSTR* itemIds, COpcHdaItem**& items)
{
    items = nullptr;
    COpcHdaHistorian* historian = Historian();
    if (historian == nullptr) return E_FAIL;
    items = historian->LookupItems(count, itemIds);
    return S_OK;
}

STDMETHODIMP COpcHdaServer::GetItemHandles(DWORD count, LPWSTR* itemIds, OPCHANDLE* clientHandles,
                                           OPCHANDLE** serverHandles, HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        if (count == 0 || !AllGiven(itemIds, clientHandles, serverHandles, errors)) return E_INVALIDARG;
        COpcLock lock(*this);
        *serverHandles = nullptr;
        *errors = nullptr;

        COpcTaskArray<COpcHdaItem*> items;
        HRESULT looked = LookupItems(count, itemIds, *items.Out());
        if (FAILED(looked)) return looked;
        COpcTaskArray<OPCHANDLE> handles(count);

        // A handle that cannot be opened is that item's failure alone.
        HRESULT result = ForEachIndex(count, PartialRule::AnyCode, errors, [&](DWORD i) -> HRESULT {
            if (items[i] == nullptr) return OPC_E_UNKNOWNITEMID;
            handles[i] = m_handles.Add(clientHandles[i], items[i]);
            return S_OK;
        });
        if (FAILED(result)) return result;
        *serverHandles = handles.Detach();
        return result;
    });
}

STDMETHODIMP COpcHdaServer::ReleaseItemHandles(DWORD count, OPCHANDLE* serverHandles, HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        if (count == 0 || !AllGiven(serverHandles, errors)) return E_INVALIDARG;
        COpcLock lock(*this);
        *errors = nullptr;

        return ForEachIndex(count, PartialRule::AnyCode, errors, [&](DWORD i) -> HRESULT {
            std::unique_ptr<COpcHdaItemHandle> released = m_handles.Remove(serverHandles[i]);
            if (!released) return OPC_E_INVALIDHANDLE;
            DisableSubscriptionEntries(serverHandles[i]);
            return S_OK;
        });
    });
}

void COpcHdaServer::DisableSubscriptionEntries(OPCHANDLE serverHandle)
{
    // Only the object's own requests: a subscription is one of its cancel ids.
    COpcHdaHistorian* historian = Historian();
    if (historian == nullptr) return;
    for (DWORD id : m_cancelIds) historian->DisableSubscriptionEntries(id, serverHandle);
}

STDMETHODIMP COpcHdaServer::ValidateItemIDs(DWORD count, LPWSTR* itemIds, HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        if (count == 0 || !AllGiven(itemIds, errors)) return E_INVALIDARG;
        COpcLock lock(*this);
        *errors = nullptr;

        COpcTaskArray<COpcHdaItem*> items;
        HRESULT looked = LookupItems(count, itemIds, *items.Out());
        if (FAILED(looked)) return looked;
        return ForEachIndex(count, PartialRule::AnyCode, errors,
                            [&](DWORD i) { return items[i] != nullptr ? S_OK : OPC_E_UNKNOWNITEMID; });
    });
}

STDMETHODIMP COpcHdaServer::CreateBrowse(DWORD count, DWORD* attributeIds, OPCHDA_OPERATORCODES* operators,
                                         VARIANT* filters, IOPCHDA_Browser** browser, HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        if (!AllGiven(browser, errors) || (count != 0 && !AllGiven(attributeIds, operators, filters)))
        {
            return E_INVALIDARG;
        }
        *browser = nullptr;
        *errors = nullptr;

        // The browser is a historian user of its own, and a new user takes the
        // global user lock, which is never taken inside an object's lock. Nothing
        // of this object is read here, so the call needs no lock of it.
        COpcHdaBrowseFilterList list;
        HRESULT built = COpcHdaHistorian::BuildBrowseFilters(count, attributeIds, operators, filters, list);
        if (FAILED(built)) return built;
        if (list.size() != count) return E_FAIL;

        COpcTaskArray<HRESULT> codes(count);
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
    });
}
