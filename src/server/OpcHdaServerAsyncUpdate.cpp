// IOPCHDA_AsyncUpdate of the server object: each edit becomes an update
// transaction with the request's own copies of the client's arrays, executed
// on the historian's message thread exactly as the synchronous edit, and
// answered through OnUpdateComplete.
#include "server/OpcHdaServer.h"

#include "foundation/OpcBoundaryGuard.h"
#include "historian/OpcHdaEditTransactions.h"
#include "historian/OpcHdaHistorian.h"

STDMETHODIMP COpcHdaServer::Insert(DWORD transactionId, DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps,
                                   VARIANT* values, DWORD* qualities, DWORD* cancelId, HRESULT** errors)
{
    // The guard turns an exception into a failed HRESULT, since none may cross a COM call.
    // QueueTimedEdit has no guard of its own and can throw, for instance when make_unique finds no
    // memory, so each public edit calls it from inside one.
    return OpcGuardedHResult([&] {
        return QueueTimedEdit(OpcHdaTransactionType::Insert, transactionId, count, serverHandles, timestamps, values,
                              qualities, cancelId, errors);
    });
}

STDMETHODIMP COpcHdaServer::Replace(DWORD transactionId, DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps,
                                    VARIANT* values, DWORD* qualities, DWORD* cancelId, HRESULT** errors)
{
    return OpcGuardedHResult([&] {
        return QueueTimedEdit(OpcHdaTransactionType::Replace, transactionId, count, serverHandles, timestamps, values,
                              qualities, cancelId, errors);
    });
}

STDMETHODIMP COpcHdaServer::InsertReplace(DWORD transactionId, DWORD count, OPCHANDLE* serverHandles,
                                          FILETIME* timestamps, VARIANT* values, DWORD* qualities, DWORD* cancelId,
                                          HRESULT** errors)
{
    return OpcGuardedHResult([&] {
        return QueueTimedEdit(OpcHdaTransactionType::InsertReplace, transactionId, count, serverHandles, timestamps,
                              values, qualities, cancelId, errors);
    });
}

STDMETHODIMP COpcHdaServer::DeleteAtTime(DWORD transactionId, DWORD count, OPCHANDLE* serverHandles,
                                         FILETIME* timestamps, DWORD* cancelId, HRESULT** errors)
{
    return OpcGuardedHResult([&] {
        // A deletion has no values or qualities to give, so both go in as null; QueueTimedEdit
        // accepts that for this type alone.
        return QueueTimedEdit(OpcHdaTransactionType::DeleteAtTime, transactionId, count, serverHandles, timestamps,
                              nullptr, nullptr, cancelId, errors);
    });
}

STDMETHODIMP COpcHdaServer::DeleteRaw(DWORD transactionId, OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD count,
                                      OPCHANDLE* serverHandles, DWORD* cancelId, HRESULT** errors)
{
    return OpcGuardedHResult([&] {
        // Deletes by range instead of by timestamp, so it bypasses QueueTimedEdit and its checks;
        // start and end go on unresolved, with the same transaction class.
        return QueueRangedRequest<COpcHdaUpdateTransaction>(OpcHdaTransactionType::DeleteRaw, transactionId, start,
                                                            end, count, serverHandles, cancelId, errors);
    });
}

HRESULT COpcHdaServer::QueueTimedEdit(OpcHdaTransactionType type, DWORD transactionId, DWORD count,
                                      const OPCHANDLE* serverHandles, const FILETIME* timestamps, const VARIANT* values,
                                      const DWORD* qualities, DWORD* cancelId, HRESULT** errors)
{
    // OnMessage takes this same lock before it completes a transaction, so an answer that is ready
    // early waits until this method has returned.
    COpcLock lock(*this);
    const bool writesValues = type != OpcHdaTransactionType::DeleteAtTime;
    // The two value arrays are tested only for the types that write. A refusal here leaves
    // *cancelId and *errors unwritten, because either pointer may itself be the missing one.
    if (count == 0 || !AllGiven(serverHandles, timestamps, cancelId, errors) ||
        (writesValues && !AllGiven(values, qualities)))
    {
        return E_INVALIDARG;
    }
    *cancelId = 0;
    *errors = nullptr;

    return QueueRequest<COpcHdaUpdateTransaction>(
        count, serverHandles, cancelId, errors,
        [&](IOpcMessageCallback* relay) {
            return std::make_unique<COpcHdaUpdateTransaction>(type, relay, transactionId);
        },
        [&](COpcHdaUpdateTransaction& edits, const COpcHdaItemHandle& handle, DWORD i) {
            // i is the position in the client's arrays, which run in parallel: the edit for
            // serverHandles[2] takes timestamps[2], values[2] and qualities[2]. A deletion gets a
            // null value and quality 0 instead, so the absent arrays are never indexed.
            edits.AddEdit(handle.GetItem(), handle.GetClientHandle(), timestamps[i],
                          writesValues ? &values[i] : nullptr, writesValues ? qualities[i] : 0);
        });
}
