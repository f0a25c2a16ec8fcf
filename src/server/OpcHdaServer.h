#pragma once

#include "foundation/OpcBoundaryGuard.h"
#include "foundation/OpcCPContainer.h"
#include "foundation/OpcCommon.h"
#include "foundation/OpcContainers.h"
#include "foundation/OpcSynchObject.h"
#include "foundation/OpcTaskArray.h"
#include "server/OpcHdaItemHandleMap.h"
#include "server/OpcHdaReplyBound.h"
#include "server/OpcHdaRequestChecks.h"
#include "foundation/OpcMessage.h"
#include "historian/OpcHdaTransaction.h"

#include "OpcHdaDefs.h"
#include "opchda.h"

#include <memory>

class COpcHdaHistorian;
struct OpcHdaSubscriptionParameters;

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
                      public IOPCHDA_AsyncRead,
                      public IOPCHDA_AsyncUpdate,
                      public IOPCHDA_AsyncAnnotations,
                      public IOPCHDA_Playback,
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

    // A request of this object on its way back, through the relay, on a
    // delivery-pool thread: completed in the historian and handed to the
    // client's data callback (OnCancelComplete instead when it was cancelled
    // on its way), then continued when a read has more to deliver. Nothing is
    // delivered without an advised callback, or once the object has ended.
    // No lock is held while the client is called. A message that is no
    // transaction is ignored.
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

    // IOPCHDA_AsyncRead (OpcHdaServerAsyncRead.cpp). Each request checks its
    // arguments and times as the synchronous one does, queues a transaction
    // for the valid handles and returns its cancel id; the results reach the
    // client's IOPCHDA_DataCallback later. A request the historian refuses
    // fails with E_FAIL and cancel id 0: no cancel id is ever handed out for
    // a request that will not call back.
    STDMETHODIMP ReadRaw(DWORD transactionId, OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD numValues, BOOL bounds,
                         DWORD count, OPCHANDLE* serverHandles, DWORD* cancelId, HRESULT** errors) override;
    STDMETHODIMP AdviseRaw(DWORD transactionId, OPCHDA_TIME* start, FILETIME updateInterval, DWORD count,
                           OPCHANDLE* serverHandles, DWORD* cancelId, HRESULT** errors) override;
    STDMETHODIMP ReadProcessed(DWORD transactionId, OPCHDA_TIME* start, OPCHDA_TIME* end, FILETIME resampleInterval,
                               DWORD count, OPCHANDLE* serverHandles, DWORD* aggregates, DWORD* cancelId,
                               HRESULT** errors) override;
    STDMETHODIMP AdviseProcessed(DWORD transactionId, OPCHDA_TIME* start, FILETIME resampleInterval, DWORD count,
                                 OPCHANDLE* serverHandles, DWORD* aggregates, DWORD numIntervals, DWORD* cancelId,
                                 HRESULT** errors) override;
    STDMETHODIMP ReadAtTime(DWORD transactionId, DWORD timestampCount, FILETIME* timestamps, DWORD count,
                            OPCHANDLE* serverHandles, DWORD* cancelId, HRESULT** errors) override;
    STDMETHODIMP ReadModified(DWORD transactionId, OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD numValues,
                              DWORD count, OPCHANDLE* serverHandles, DWORD* cancelId, HRESULT** errors) override;
    STDMETHODIMP ReadAttribute(DWORD transactionId, OPCHDA_TIME* start, OPCHDA_TIME* end, OPCHANDLE serverHandle,
                               DWORD count, DWORD* attributeIds, DWORD* cancelId, HRESULT** errors) override;

    // One operation for every asynchronous interface: S_OK when the id names
    // a request of this object that was still pending; no data callback of it
    // starts afterwards, and one OnCancelComplete follows when it was on its
    // way to the client. E_FAIL for any other id, with nothing changed.
    STDMETHODIMP Cancel(DWORD cancelId) override;

    // ---- asynchronous edits and annotations (OpcHdaServerAsyncUpdate.cpp,
    // OpcHdaServerAsyncAnnotations.cpp). QueryCapabilities of both interfaces
    // is the synchronous one's: the capabilities cover both forms.

    // IOPCHDA_AsyncUpdate
    STDMETHODIMP Insert(DWORD transactionId, DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps,
                        VARIANT* values, DWORD* qualities, DWORD* cancelId, HRESULT** errors) override;
    STDMETHODIMP Replace(DWORD transactionId, DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps,
                         VARIANT* values, DWORD* qualities, DWORD* cancelId, HRESULT** errors) override;
    STDMETHODIMP InsertReplace(DWORD transactionId, DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps,
                               VARIANT* values, DWORD* qualities, DWORD* cancelId, HRESULT** errors) override;
    STDMETHODIMP DeleteRaw(DWORD transactionId, OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD count,
                           OPCHANDLE* serverHandles, DWORD* cancelId, HRESULT** errors) override;
    STDMETHODIMP DeleteAtTime(DWORD transactionId, DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps,
                              DWORD* cancelId, HRESULT** errors) override;

    // IOPCHDA_AsyncAnnotations
    STDMETHODIMP Read(DWORD transactionId, OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD count,
                      OPCHANDLE* serverHandles, DWORD* cancelId, HRESULT** errors) override;
    STDMETHODIMP Insert(DWORD transactionId, DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps,
                        OPCHDA_ANNOTATION* annotations, DWORD* cancelId, HRESULT** errors) override;

    // ---- subscriptions (OpcHdaServerSubscriptions.cpp): AdviseRaw and
    // AdviseProcessed above and IOPCHDA_Playback. Each becomes a subscription
    // of the historian that calls back window after window until it is
    // cancelled, its playback ends or the object ends. Update intervals are
    // whole seconds: another one is raised to the next and the request
    // answers OPC_S_UNSUPPORTEDRATE.

    // IOPCHDA_Playback
    STDMETHODIMP ReadRawWithUpdate(DWORD transactionId, OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD numValues,
                                   FILETIME updateDuration, FILETIME updateInterval, DWORD count,
                                   OPCHANDLE* serverHandles, DWORD* cancelId, HRESULT** errors) override;
    STDMETHODIMP ReadProcessedWithUpdate(DWORD transactionId, OPCHDA_TIME* start, OPCHDA_TIME* end,
                                         FILETIME resampleInterval, DWORD numIntervals, FILETIME updateInterval,
                                         DWORD count, OPCHANDLE* serverHandles, DWORD* aggregates,
                                         DWORD* cancelId, HRESULT** errors) override;

protected:
    COpcHdaServer();
    ~COpcHdaServer() override;

    COpcHdaServer(const COpcHdaServer&) = delete;
    COpcHdaServer& operator=(const COpcHdaServer&) = delete;

    // Cancel ids of the object's outstanding asynchronous requests, in order of creation.
    COpcList<DWORD> m_cancelIds;

private:
    class COpcHdaCallback;

    // How per-item codes make a call partial (S_FALSE): for reads every code
    // that is not S_OK, success codes such as OPC_S_NODATA included; for edits
    // only failures.
    enum class PartialRule
    {
        AnyCode,
        FailuresOnly
    };

    // The historian every server object is a user of; null only if it went away.
    static COpcHdaHistorian* Historian();

    // One code per index, in order, from operation(index) into a fresh error
    // array; an operation that throws gets the boundary guard's code and the
    // others still run. S_FALSE when any code is partial by the rule.
    template <class TOperation>
    static HRESULT ForEachIndex(DWORD count, PartialRule rule, HRESULT** errors, TOperation operation);

    // ForEachIndex of a read, with a fresh zeroed result array that
    // read(entry, index) fills; both arrays go to the client together.
    template <class TResult, class TRead>
    static HRESULT ReadEachIndex(DWORD count, TResult** results, HRESULT** errors, TRead read);

    // ForEachIndex over the request's server handles: OPC_E_INVALIDHANDLE for
    // a handle this object does not have open, operation(handle, index) otherwise.
    template <class TOperation>
    HRESULT ForEachHandle(DWORD count, const OPCHANDLE* serverHandles, PartialRule rule, HRESULT** errors,
                          TOperation operation);

    // One read into the entry of an open handle, which then carries the
    // handle's client handle, also when the read threw.
    template <class TResult, class TRead>
    static HRESULT ReadInto(const COpcHdaItemHandle& handle, TResult& entry, TRead read);

    // ReadEachIndex over the server handles: an unknown handle leaves its
    // entry zero; read(historian, item, entry, index) fills a known one's,
    // which then carries the handle's client handle.
    template <class TResult, class TRead>
    HRESULT ReadEachHandle(DWORD count, const OPCHANDLE* serverHandles, TResult** results, HRESULT** errors,
                           TRead read);

    // The start of the other ranged requests after their argument check:
    // start, then end, resolved and held to rule(start, end), and the
    // historian to run them.
    template <class TRule>
    static HRESULT BeginRange(OPCHDA_TIME* start, OPCHDA_TIME* end, TRule rule, OpcHdaRequestRange& range,
                              COpcHdaHistorian*& historian);

    // The ranged reads after their argument check: out-pointers cleared, the
    // times resolved and held to the rule, then ReadEachHandle with
    // read(historian, range, item, entry, index).
    template <class TResult, class TRule, class TRead>
    HRESULT ReadRangeEachHandle(OPCHDA_TIME* start, OPCHDA_TIME* end, TRule rule, DWORD count,
                                const OPCHANDLE* serverHandles, TResult** results, HRESULT** errors, TRead read);

    // The continuable reads (raw, modified) after their argument check: the
    // ranged read of each handle within one reply budget, an item that reaches
    // the bound cut for the client to continue; read(historian, range, item,
    // limit, entry) reads one item with the value limit the budget leaves.
    template <class TResult, class TRead>
    HRESULT ReadContinuableEachHandle(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD numValues, DWORD count,
                                      const OPCHANDLE* serverHandles, TResult** results, HRESULT** errors,
                                      TRead read);

    // The batch edits after their argument check: errors cleared, the handles
    // mapped to their items in request order (null for one this object has
    // not open) and batch(historian, items) run over them.
    template <class TBatch>
    HRESULT RunBatch(DWORD count, const OPCHANDLE* serverHandles, HRESULT** errors, TBatch batch);

    // Insert, Replace, InsertReplace and DeleteAtTime: one historian batch.
    HRESULT UpdateEachHandle(DWORD kind, DWORD count, const OPCHANDLE* serverHandles, const FILETIME* timestamps,
                             const VARIANT* values, const DWORD* qualities, HRESULT** errors);

    // The historian's items for the given IDs, null for unknown ones.
    static HRESULT LookupItems(DWORD count, LPWSTR* itemIds, COpcHdaItem**& items);

    // The entries of the object's own subscriptions named by a released
    // server handle are read and delivered no more; other handles of the
    // same item, and other clients' subscriptions, stay as they are.
    void DisableSubscriptionEntries(OPCHANDLE serverHandle);

    // The subscription requests after their own checks: the request of the
    // kind over the valid handles (aggregates: per request index, processed
    // kinds only), queued as QueueRequest does; OPC_S_UNSUPPORTEDRATE in
    // place of S_OK or S_FALSE when the update interval was rounded and a
    // subscription was made.
    HRESULT QueueSubscription(OpcHdaTransactionType type, DWORD transactionId,
                              const OpcHdaSubscriptionParameters& parameters, bool rounded, DWORD count,
                              const OPCHANDLE* serverHandles, const DWORD* aggregates, DWORD* cancelId,
                              HRESULT** errors);

    // ---- asynchronous requests (OpcHdaServerDelivery.cpp) ----------------------

    // The steps every asynchronous request over server handles shares once
    // its own checks have passed, under the object's lock: one code per
    // handle (OPC_E_INVALIDHANDLE for one this object has not open), the
    // transaction that make(relay) creates filled by add(transaction, handle,
    // index) with each valid handle in request order, queued and listed.
    // S_FALSE when a handle was not valid, with cancel id 0 and nothing
    // queued when none was.
    template <class TTransaction, class TMake, class TAdd>
    HRESULT QueueRequest(DWORD count, const OPCHANDLE* serverHandles, DWORD* cancelId, HRESULT** errors,
                         TMake make, TAdd add);

    // Queues a transaction made for this object, with the callback bound,
    // and lists its id as the client's cancel id; E_FAIL, with nothing
    // pending, when the historian refuses it.
    HRESULT SubmitTransaction(std::unique_ptr<COpcHdaTransaction> transaction, DWORD* cancelId);

    // Queues the rest of a delivered read (raw, processed, at-time: the
    // transaction's own continuation; ContinueReadModified is the same for a
    // modified read). A request cancelled meanwhile ends here, with the
    // OnCancelComplete its cancel promised.
    void ContinueRead(const COpcHdaTransaction& delivered, IOPCHDA_DataCallback& callback);

    // A callback's share of the bound one synchronous reply keeps, handed to
    // the read transactions: no callback is larger than a reply may be.
    static std::unique_ptr<IOpcHdaReplyBound> MakeCallbackBound();

    // The relay the object's transactions call back through, without a new
    // reference (each transaction takes its own); null once the object ended.
    IOpcMessageCallback* Relay() const;

    // A request that ended leaves the object's list of cancel ids.
    void ForgetCancelId(DWORD id);

    // Cancels every outstanding request of the object through the historian.
    void CancelOutstandingRequests();

    // After a call on the sink failed because its client has gone: the sink
    // is unadvised and the object's requests end, so no later delivery calls
    // it again.
    void DropDeadClient(IOPCHDA_DataCallback* sink, DWORD deliveredId);

    // ---- asynchronous edits and annotations ---------------------------------------

    // Insert, Replace, InsertReplace and DeleteAtTime (no values, no qualities).
    HRESULT QueueTimedEdit(OpcHdaTransactionType type, DWORD transactionId, DWORD count,
                           const OPCHANDLE* serverHandles, const FILETIME* timestamps, const VARIANT* values,
                           const DWORD* qualities, DWORD* cancelId, HRESULT** errors);

    // The ranged requests after their argument check: the outputs cleared,
    // start, then end, resolved and held to rule(start, end), and a transaction
    // make(relay, range) queued with the item of every valid handle.
    template <class TTransaction, class TRule, class TMake>
    HRESULT QueueRangedRequest(OPCHDA_TIME* start, OPCHDA_TIME* end, TRule rule, DWORD count,
                               const OPCHANDLE* serverHandles, DWORD* cancelId, HRESULT** errors, TMake make);

    // DeleteRaw and the annotation read: both times resolved and required.
    template <class TTransaction>
    HRESULT QueueRangedRequest(OpcHdaTransactionType type, DWORD transactionId, OPCHDA_TIME* start, OPCHDA_TIME* end,
                               DWORD count, const OPCHANDLE* serverHandles, DWORD* cancelId, HRESULT** errors);

    COpcHdaItemHandleMap m_handles;
    COpcHdaCallback* m_relay;
};

template <class TTransaction, class TMake, class TAdd>
HRESULT COpcHdaServer::QueueRequest(DWORD count, const OPCHANDLE* serverHandles, DWORD* cancelId,
                                    HRESULT** errors, TMake make, TAdd add)
{
    // The error array and the callback's arrays cannot be cut.
    if (count > OPCHDA_MAX_REPLY_ENTRIES) return OPC_E_MAXEXCEEDED;
    if (Relay() == nullptr) return E_FAIL;
    COpcTaskArray<HRESULT> codes(count);

    std::unique_ptr<TTransaction> transaction;
    bool allValid = true;
    for (DWORD i = 0; i < count; ++i)
    {
        const COpcHdaItemHandle* handle = m_handles.Find(serverHandles[i]);
        if (handle == nullptr)
        {
            codes[i] = OPC_E_INVALIDHANDLE;
            allValid = false;
            continue;
        }
        if (!transaction) transaction = make(Relay());
        add(*transaction, *handle, i);
    }
    if (transaction)
    {
        const HRESULT submitted = SubmitTransaction(std::move(transaction), cancelId);
        if (FAILED(submitted)) return submitted;
    }
    *errors = codes.Detach();
    return allValid ? S_OK : S_FALSE;
}

template <class TOperation>
HRESULT COpcHdaServer::ForEachIndex(DWORD count, PartialRule rule, HRESULT** errors, TOperation operation)
{
    COpcTaskArray<HRESULT> codes(count);

    bool partial = false;
    for (DWORD i = 0; i < count; ++i)
    {
        codes[i] = OpcGuardedHResult([&] { return operation(i); });
        partial = partial || (rule == PartialRule::AnyCode ? codes[i] != S_OK : FAILED(codes[i]));
    }
    *errors = codes.Detach();
    return partial ? S_FALSE : S_OK;
}

template <class TResult, class TRead>
HRESULT COpcHdaServer::ReadEachIndex(DWORD count, TResult** results, HRESULT** errors, TRead read)
{
    // The entry and error arrays are part of the reply and cannot be cut.
    if (count > OPCHDA_MAX_REPLY_ENTRIES) return OPC_E_MAXEXCEEDED;
    COpcTaskArray<TResult> entries(count);

    // ForEachIndex fails only before the first read, so a failure leaves
    // nothing inside the entries to free.
    HRESULT result = ForEachIndex(count, PartialRule::AnyCode, errors, [&](DWORD i) { return read(entries[i], i); });
    if (SUCCEEDED(result)) *results = entries.Detach();
    return result;
}

template <class TOperation>
HRESULT COpcHdaServer::ForEachHandle(DWORD count, const OPCHANDLE* serverHandles, PartialRule rule,
                                     HRESULT** errors, TOperation operation)
{
    return ForEachIndex(count, rule, errors, [&](DWORD i) {
        const COpcHdaItemHandle* handle = m_handles.Find(serverHandles[i]);
        return handle != nullptr ? operation(*handle, i) : OPC_E_INVALIDHANDLE;
    });
}

template <class TResult, class TRead>
HRESULT COpcHdaServer::ReadEachHandle(DWORD count, const OPCHANDLE* serverHandles, TResult** results,
                                      HRESULT** errors, TRead read)
{
    COpcHdaHistorian* historian = Historian();
    if (historian == nullptr) return E_FAIL;
    return ReadEachIndex(count, results, errors, [&](TResult& entry, DWORD i) -> HRESULT {
        const COpcHdaItemHandle* handle = m_handles.Find(serverHandles[i]);
        if (handle == nullptr) return OPC_E_INVALIDHANDLE;
        return ReadInto(*handle, entry, [&] { return read(*historian, handle->GetItem(), entry, i); });
    });
}

template <class TResult, class TRead>
HRESULT COpcHdaServer::ReadInto(const COpcHdaItemHandle& handle, TResult& entry, TRead read)
{
    HRESULT code = OpcGuardedHResult(read);
    entry.hClient = handle.GetClientHandle();
    return code;
}

template <class TRule>
HRESULT COpcHdaServer::BeginRange(OPCHDA_TIME* start, OPCHDA_TIME* end, TRule rule, OpcHdaRequestRange& range,
                                  COpcHdaHistorian*& historian)
{
    HRESULT valid = ResolveRequestRange(start, end, rule, range);
    if (FAILED(valid)) return valid;
    historian = Historian();
    return historian != nullptr ? S_OK : E_FAIL;
}

template <class TResult, class TRule, class TRead>
HRESULT COpcHdaServer::ReadRangeEachHandle(OPCHDA_TIME* start, OPCHDA_TIME* end, TRule rule, DWORD count,
                                           const OPCHANDLE* serverHandles, TResult** results, HRESULT** errors,
                                           TRead read)
{
    *results = nullptr;
    *errors = nullptr;
    OpcHdaRequestRange range;
    HRESULT valid = ResolveRequestRange(start, end, rule, range);
    if (FAILED(valid)) return valid;
    return ReadEachHandle(count, serverHandles, results, errors,
                          [&](COpcHdaHistorian& on, COpcHdaItem* item, TResult& entry, DWORD i) {
                              return read(on, range, item, entry, i);
                          });
}

template <class TResult, class TRead>
HRESULT COpcHdaServer::ReadContinuableEachHandle(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD numValues,
                                                 DWORD count, const OPCHANDLE* serverHandles, TResult** results,
                                                 HRESULT** errors, TRead read)
{
    COpcHdaReplyBudget budget;
    return ReadRangeEachHandle(start, end, RawRangeRule(numValues), count, serverHandles, results, errors,
                               [&](COpcHdaHistorian& historian, const OpcHdaRequestRange& range, COpcHdaItem* item,
                                   TResult& entry, DWORD) {
                                   return OpcHdaReadContinuable(budget, numValues, OPCHDA_MAX_VALUES_PER_ITEM, entry,
                                                                [&](DWORD limit) {
                                                                    return read(historian, range, item, limit, entry);
                                                                });
                               });
}

template <class TBatch>
HRESULT COpcHdaServer::RunBatch(DWORD count, const OPCHANDLE* serverHandles, HRESULT** errors, TBatch batch)
{
    *errors = nullptr;
    COpcHdaHistorian* historian = Historian();
    if (historian == nullptr) return E_FAIL;

    COpcTaskArray<COpcHdaItem*> items(count);
    for (DWORD i = 0; i < count; ++i)
    {
        const COpcHdaItemHandle* handle = m_handles.Find(serverHandles[i]);
        items[i] = handle != nullptr ? handle->GetItem() : nullptr;
    }
    return OpcGuardedHResult([&] { return batch(*historian, items.Get()); });
}

template <class TTransaction, class TRule, class TMake>
HRESULT COpcHdaServer::QueueRangedRequest(OPCHDA_TIME* start, OPCHDA_TIME* end, TRule rule, DWORD count,
                                          const OPCHANDLE* serverHandles, DWORD* cancelId, HRESULT** errors,
                                          TMake make)
{
    *cancelId = 0;
    *errors = nullptr;
    OpcHdaRequestRange range;
    const HRESULT valid = ResolveRequestRange(start, end, rule, range);
    if (FAILED(valid)) return valid;
    return QueueRequest<TTransaction>(
        count, serverHandles, cancelId, errors, [&](IOpcMessageCallback* relay) { return make(relay, range); },
        [](TTransaction& transaction, const COpcHdaItemHandle& handle, DWORD) {
            transaction.AddItem(handle.GetItem(), handle.GetClientHandle());
        });
}

template <class TTransaction>
HRESULT COpcHdaServer::QueueRangedRequest(OpcHdaTransactionType type, DWORD transactionId, OPCHDA_TIME* start,
                                          OPCHDA_TIME* end, DWORD count, const OPCHANDLE* serverHandles,
                                          DWORD* cancelId, HRESULT** errors)
{
    COpcLock lock(*this);
    if (count == 0 || !AllGiven(start, end, serverHandles, cancelId, errors)) return E_INVALIDARG;
    return QueueRangedRequest<TTransaction>(start, end, CheckBothTimes, count, serverHandles, cancelId, errors,
                                            [&](IOpcMessageCallback* relay, const OpcHdaRequestRange& range) {
                                                auto transaction =
                                                    std::make_unique<TTransaction>(type, relay, transactionId);
                                                transaction->SetRange(range.start, range.end);
                                                return transaction;
                                            });
}
