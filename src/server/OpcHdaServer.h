#pragma once

#include "com/OpcCPContainer.h"
#include "com/OpcCommon.h"
#include "foundation/OpcSynchObject.h"
#include "historian/OpcHdaTaskArray.h"
#include "server/OpcHdaItemHandleMap.h"
#include "server/OpcMessage.h"

#include "OpcHdaDefs.h"
#include "opchda.h"

#include <list>

class COpcHdaHistorian;

// COpcHdaServer
//
// One client's OPC HDA server object: its locale and name (COpcCommon), its
// connection points, its item handles, the cancel ids of its outstanding
// asynchronous requests and the relay through which finished requests find
// their way back to it. All server objects share the process-wide historian,
// whose lock is always taken inside this object's lock.
//
// The IUnknown slots come from the COM object that contains it
// (COpcHdaServerImpl), which also runs Initialize after creation and
// Uninitialize at the final release.
class COpcHdaServer : public COpcCommon,
                      public COpcCPContainer,
                      public IOPCHDA_Server,
                      public IOPCHDA_SyncRead,
                      public IOPCHDA_SyncUpdate,
                      public IOPCHDA_SyncAnnotations,
                      public COpcSynchObject
{
public:
    // COpcCommon: texts of the OPC HDA codes from the proxy/stub module's message table.
    HRESULT GetErrorText(HRESULT error, LCID locale, LPWSTR* text) override;

    // Adds the shutdown and data-callback connection points and creates the relay.
    virtual HRESULT Initialize();

    // Closes every item handle, cancels the outstanding requests and drops the
    // object's reference on the relay, outside the lock. True when no relay
    // was set, so nothing else will ever delete the object and the caller must;
    // false when the relay owns the object's end from here on, which may
    // already have come: the object must not be touched afterwards.
    virtual bool Uninitialize();

    // A message executed for this object, through the relay. The asynchronous
    // requests complete here; a message this object does not know is ignored.
    virtual void OnMessage(COpcMessage& message);

    // A new reference on the relay for a request that calls back later; null
    // after Uninitialize.
    IOpcMessageCallback* GetRelay();

    // IOPCHDA_Server
    STDMETHODIMP GetItemAttributes(DWORD* count, DWORD** attributeIds, LPWSTR** names, LPWSTR** descriptions,
                                   VARTYPE** dataTypes) override;
    STDMETHODIMP GetAggregates(DWORD* count, DWORD** aggregateIds, LPWSTR** names, LPWSTR** descriptions) override;
    STDMETHODIMP GetHistorianStatus(OPCHDA_SERVERSTATUS* status, FILETIME** currentTime, FILETIME** startTime,
                                    WORD* majorVersion, WORD* minorVersion, WORD* buildNumber,
                                    DWORD* maxReturnValues, LPWSTR* statusString, LPWSTR* vendorInfo) override;
    STDMETHODIMP GetItemHandles(DWORD count, LPWSTR* itemIds, OPCHANDLE* clientHandles, OPCHANDLE** serverHandles,
                                HRESULT** errors) override;
    STDMETHODIMP ReleaseItemHandles(DWORD count, OPCHANDLE* serverHandles, HRESULT** errors) override;
    STDMETHODIMP ValidateItemIDs(DWORD count, LPWSTR* itemIds, HRESULT** errors) override;
    STDMETHODIMP CreateBrowse(DWORD count, DWORD* attributeIds, OPCHDA_OPERATORCODES* operators, VARIANT* filters,
                              IOPCHDA_Browser** browser, HRESULT** errors) override;

    // IOPCHDA_SyncRead
    STDMETHODIMP ReadRaw(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD numValues, BOOL bounds, DWORD count,
                         OPCHANDLE* serverHandles, OPCHDA_ITEM** results, HRESULT** errors) override;
    STDMETHODIMP ReadProcessed(OPCHDA_TIME* start, OPCHDA_TIME* end, FILETIME resampleInterval, DWORD count,
                               OPCHANDLE* serverHandles, DWORD* aggregates, OPCHDA_ITEM** results,
                               HRESULT** errors) override;
    STDMETHODIMP ReadAtTime(DWORD timestampCount, FILETIME* timestamps, DWORD count, OPCHANDLE* serverHandles,
                            OPCHDA_ITEM** results, HRESULT** errors) override;
    STDMETHODIMP ReadModified(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD numValues, DWORD count,
                              OPCHANDLE* serverHandles, OPCHDA_MODIFIEDITEM** results, HRESULT** errors) override;
    STDMETHODIMP ReadAttribute(OPCHDA_TIME* start, OPCHDA_TIME* end, OPCHANDLE serverHandle, DWORD count,
                               DWORD* attributeIds, OPCHDA_ATTRIBUTE** results, HRESULT** errors) override;

    // IOPCHDA_SyncUpdate
    STDMETHODIMP QueryCapabilities(OPCHDA_UPDATECAPABILITIES* capabilities) override;
    STDMETHODIMP Insert(DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps, VARIANT* values,
                        DWORD* qualities, HRESULT** errors) override;
    STDMETHODIMP Replace(DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps, VARIANT* values,
                         DWORD* qualities, HRESULT** errors) override;
    STDMETHODIMP InsertReplace(DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps, VARIANT* values,
                               DWORD* qualities, HRESULT** errors) override;
    STDMETHODIMP DeleteRaw(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD count, OPCHANDLE* serverHandles,
                           HRESULT** errors) override;
    STDMETHODIMP DeleteAtTime(DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps,
                              HRESULT** errors) override;

    // IOPCHDA_SyncAnnotations
    STDMETHODIMP QueryCapabilities(OPCHDA_ANNOTATIONCAPABILITIES* capabilities) override;
    STDMETHODIMP Read(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD count, OPCHANDLE* serverHandles,
                      OPCHDA_ANNOTATION** results, HRESULT** errors) override;
    STDMETHODIMP Insert(DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps, OPCHDA_ANNOTATION* annotations,
                        HRESULT** errors) override;

protected:
    COpcHdaServer();
    ~COpcHdaServer() override;

    COpcHdaServer(const COpcHdaServer&) = delete;
    COpcHdaServer& operator=(const COpcHdaServer&) = delete;

    // Cancel ids of the object's outstanding asynchronous requests, in order of creation.
    std::list<DWORD> m_cancelIds;

private:
    class COpcHdaCallback;

    // The historian every server object is a user of; null only if it went away.
    static COpcHdaHistorian* Historian();

    // Per-item loop of the reads and of DeleteRaw, run under the lock: a fresh
    // error array, OPC_E_INVALIDHANDLE for an unknown handle, the operation's
    // code for a known one. S_FALSE when any code is not S_OK.
    template <class TOperation>
    HRESULT ForEachHandle(DWORD count, const OPCHANDLE* serverHandles, HRESULT** errors, TOperation operation);

    // ForEachHandle with a fresh result array: the read fills the entry of
    // its index (item, entry, index), which then carries the client handle.
    template <class TResult, class TRead>
    HRESULT ReadEachHandle(DWORD count, const OPCHANDLE* serverHandles, TResult** results, HRESULT** errors,
                           TRead read);

    // The items behind the handles, in request order, null for unknown ones.
    void MapHandles(DWORD count, const OPCHANDLE* serverHandles, COpcHdaItem** items) const;

    // Insert, Replace, InsertReplace and DeleteAtTime: one historian batch.
    HRESULT UpdateEachHandle(DWORD kind, DWORD count, const OPCHANDLE* serverHandles, const FILETIME* timestamps,
                             const VARIANT* values, const DWORD* qualities, HRESULT** errors);

    // Leaves subscription entries of a released handle without a client
    // handle, so that its item no longer reaches the client through them.
    void DisableSubscriptionEntries(const COpcHdaItemHandle& released);

    COpcHdaItemHandleMap m_handles;
    COpcHdaCallback* m_relay;
};

template <class TOperation>
HRESULT COpcHdaServer::ForEachHandle(DWORD count, const OPCHANDLE* serverHandles, HRESULT** errors,
                                     TOperation operation)
{
    COpcTaskArray<HRESULT> codes(count);
    if (!codes.IsValid()) return E_OUTOFMEMORY;

    bool anyNotOk = false;
    for (DWORD i = 0; i < count; ++i)
    {
        const COpcHdaItemHandle* handle = m_handles.Find(serverHandles[i]);
        codes[i] = handle != nullptr ? operation(*handle, i) : OPC_E_INVALIDHANDLE;
        anyNotOk = anyNotOk || codes[i] != S_OK;
    }
    *errors = codes.Detach();
    return anyNotOk ? S_FALSE : S_OK;
}

template <class TResult, class TRead>
HRESULT COpcHdaServer::ReadEachHandle(DWORD count, const OPCHANDLE* serverHandles, TResult** results,
                                      HRESULT** errors, TRead read)
{
    COpcTaskArray<TResult> entries(count);
    if (!entries.IsValid()) return E_OUTOFMEMORY;

    // ForEachHandle fails only before the first read, so a failure leaves
    // nothing inside the entries to free.
    HRESULT result = ForEachHandle(count, serverHandles, errors, [&](const COpcHdaItemHandle& handle, DWORD i) {
        HRESULT code = read(handle.GetItem(), entries[i], i);
        entries[i].hClient = handle.GetClientHandle();
        return code;
    });
    if (SUCCEEDED(result)) *results = entries.Detach();
    return result;
}
