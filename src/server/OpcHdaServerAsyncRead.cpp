// IOPCHDA_AsyncRead of the server object: each request is checked as its
// synchronous counterpart is, under the object's lock, and becomes a
// transaction that the historian executes with the same per-item reads.
#include "server/OpcHdaServer.h"

#include "foundation/OpcBoundaryGuard.h"
#include "historian/OpcHdaReadTransaction.h"
#include "processing/OpcHdaItemValues.h"
#include "server/OpcHdaReplyBound.h"

namespace
{

// What every request clears before its checks: no cancel id, no errors.
void ClearOutputs(DWORD* cancelId, HRESULT** errors)
{
    *cancelId = 0;
    *errors = nullptr;
}

} // namespace

STDMETHODIMP COpcHdaServer::ReadRaw(DWORD transactionId, OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD numValues,
                                    BOOL bounds, DWORD count, OPCHANDLE* serverHandles, DWORD* cancelId,
                                    HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        COpcLock lock(*this);
        if (count == 0 || !AllGiven(start, end, serverHandles, cancelId, errors)) return E_INVALIDARG;
        return QueueRangedRequest<COpcHdaRawReadTransaction>(
            start, end, RawRangeRule(numValues), count, serverHandles, cancelId, errors,
            [&](IOpcMessageCallback* relay, const OpcHdaRequestRange& range) {
                return std::make_unique<COpcHdaRawReadTransaction>(relay, transactionId, range.start, range.end,
                                                                   numValues, bounds != FALSE);
            });
    });
}

STDMETHODIMP COpcHdaServer::ReadProcessed(DWORD transactionId, OPCHDA_TIME* start, OPCHDA_TIME* end,
                                          FILETIME resampleInterval, DWORD count, OPCHANDLE* serverHandles,
                                          DWORD* aggregates, DWORD* cancelId, HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        COpcLock lock(*this);
        if (count == 0 || !AllGiven(start, end, serverHandles, aggregates, cancelId, errors)) return E_INVALIDARG;
        ClearOutputs(cancelId, errors);

        // Aligned first in fixed mode, then held to the synchronous read's rule and bound.
        const LONGLONG interval = DurationTicks(resampleInterval);
        OpcHdaRequestRange range;
        ResolveRequestTimes(start, end, range);
        if (COpcHdaItemValues::IsProcessedFixedMode())
        {
            const HRESULT aligned = AlignProcessedRange(range.start, range.end, interval);
            if (FAILED(aligned)) return aligned;
        }
        const HRESULT valid = CheckProcessedRange(range.start, range.end, interval);
        if (FAILED(valid)) return valid;
        COpcHdaReplyBudget budget;
        if (!budget.Admits(count, ProcessedIntervalCount(range.start, range.end, interval))) return OPC_E_MAXEXCEEDED;

        return QueueRequest<COpcHdaProcessedReadTransaction>(
            count, serverHandles, cancelId, errors,
            [&](IOpcMessageCallback* relay) {
                return std::unique_ptr<COpcHdaProcessedReadTransaction>(new COpcHdaProcessedReadTransaction(
                    relay, transactionId, range.start, range.end, interval));
            },
            [&](COpcHdaProcessedReadTransaction& read, const COpcHdaItemHandle& handle, DWORD i) {
                read.AddItem(handle.GetItem(), handle.GetClientHandle(), aggregates[i]);
            });
    });
}

STDMETHODIMP COpcHdaServer::ReadAtTime(DWORD transactionId, DWORD timestampCount, FILETIME* timestamps,
                                       DWORD count, OPCHANDLE* serverHandles, DWORD* cancelId, HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        COpcLock lock(*this);
        if (timestampCount == 0 || count == 0 || !AllGiven(timestamps, serverHandles, cancelId, errors))
        {
            return E_INVALIDARG;
        }
        ClearOutputs(cancelId, errors);
        // One value per timestamp and item, within the bound the synchronous read keeps.
        COpcHdaReplyBudget budget;
        if (!budget.Admits(count, timestampCount)) return OPC_E_MAXEXCEEDED;

        return QueueRequest<COpcHdaAtTimeReadTransaction>(
            count, serverHandles, cancelId, errors,
            [&](IOpcMessageCallback* relay) {
                return std::unique_ptr<COpcHdaAtTimeReadTransaction>(
                    new COpcHdaAtTimeReadTransaction(relay, transactionId, timestampCount, timestamps));
            },
            [](COpcHdaAtTimeReadTransaction& read, const COpcHdaItemHandle& handle, DWORD) {
                read.AddItem(handle.GetItem(), handle.GetClientHandle());
            });
    });
}

STDMETHODIMP COpcHdaServer::ReadModified(DWORD transactionId, OPCHDA_TIME* start, OPCHDA_TIME* end,
                                         DWORD numValues, DWORD count, OPCHANDLE* serverHandles, DWORD* cancelId,
                                         HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        COpcLock lock(*this);
        if (count == 0 || !AllGiven(start, end, serverHandles, cancelId, errors)) return E_INVALIDARG;
        return QueueRangedRequest<COpcHdaModifiedTransaction>(
            start, end, RawRangeRule(numValues), count, serverHandles, cancelId, errors,
            [&](IOpcMessageCallback* relay, const OpcHdaRequestRange& range) {
                return std::make_unique<COpcHdaModifiedTransaction>(relay, transactionId, range.start, range.end,
                                                                    numValues);
            });
    });
}

STDMETHODIMP COpcHdaServer::ReadAttribute(DWORD transactionId, OPCHDA_TIME* start, OPCHDA_TIME* end,
                                          OPCHANDLE serverHandle, DWORD count, DWORD* attributeIds,
                                          DWORD* cancelId, HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        COpcLock lock(*this);
        if (count == 0 || !AllGiven(start, end, attributeIds, cancelId, errors)) return E_INVALIDARG;
        ClearOutputs(cancelId, errors);

        OpcHdaRequestRange range;
        const HRESULT valid = ResolveRequestRange(start, end, CheckAnyTime, range);
        if (FAILED(valid)) return valid;
        // One handle for the whole call: an unknown one fails it.
        const COpcHdaItemHandle* handle = m_handles.Find(serverHandle);
        if (handle == nullptr) return OPC_E_INVALIDHANDLE;
        if (count > OPCHDA_MAX_REPLY_ENTRIES) return OPC_E_MAXEXCEEDED;
        if (Relay() == nullptr) return E_FAIL;

        // The attribute IDs are judged when the request runs: each has its
        // code in the callback, and the call's codes are all S_OK.
        COpcTaskArray<HRESULT> codes(count);
        std::unique_ptr<COpcHdaTransaction> read(new COpcHdaAttributeTransaction(
            Relay(), transactionId, range.start, range.end, handle->GetItem(), handle->GetClientHandle(), count,
            attributeIds));
        const HRESULT submitted = SubmitTransaction(std::move(read), cancelId);
        if (FAILED(submitted)) return submitted;
        *errors = codes.Detach();
        return S_OK;
    });
}
