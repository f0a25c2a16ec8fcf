// IOPCHDA_AsyncAnnotations of the server object: reads and inserts become
// annotation transactions, executed on the historian's message thread as the
// synchronous calls and answered through OnReadAnnotations and
// OnInsertAnnotations.
#include "server/OpcHdaServer.h"

#include "foundation/OpcBoundaryGuard.h"
#include "historian/OpcHdaEditTransactions.h"

STDMETHODIMP COpcHdaServer::Read(DWORD transactionId, OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD count,
                                 OPCHANDLE* serverHandles, DWORD* cancelId, HRESULT** errors)
{
    return OpcGuardedHResult([&] {
        return QueueRangedRequest<COpcHdaAnnotationTransaction>(OpcHdaTransactionType::ReadAnnotations,
                                                                transactionId, start, end, count, serverHandles,
                                                                cancelId, errors);
    });
}

STDMETHODIMP COpcHdaServer::Insert(DWORD transactionId, DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps,
                                   OPCHDA_ANNOTATION* annotations, DWORD* cancelId, HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        COpcLock lock(*this);
        if (count == 0 || !AllGiven(serverHandles, timestamps, annotations, cancelId, errors)) return E_INVALIDARG;
        *cancelId = 0;
        *errors = nullptr;

        return QueueRequest<COpcHdaAnnotationTransaction>(
            count, serverHandles, cancelId, errors,
            [&](IOpcMessageCallback* relay) {
                return std::make_unique<COpcHdaAnnotationTransaction>(OpcHdaTransactionType::InsertAnnotations, relay,
                                                                      transactionId);
            },
            [&](COpcHdaAnnotationTransaction& inserts, const COpcHdaItemHandle& handle, DWORD i) {
                inserts.AddInsert(handle.GetItem(), handle.GetClientHandle(), timestamps[i], annotations[i]);
            });
    });
}
