// IOPCHDA_SyncRead of the server object: every read runs the historian's
// operation for each handle on the calling thread, under the object's lock.
#include "server/OpcHdaServer.h"

#include "foundation/OpcBoundaryGuard.h"
#include "historian/OpcHdaHistorian.h"
#include "processing/OpcHdaAttributeValues.h"
#include "server/OpcHdaReplyBound.h"

// Answers the synchronous history reads: raw, processed, at given times, modified and attribute
// values. Each method takes the lock inside OpcGuardedHResult and refuses a zero count or a
// missing pointer first. ReadRaw and ReadModified go through ReadContinuableEachHandle, which
// gives each item a limit so that a long answer can be cut. ReadProcessed, ReadAtTime and
// ReadAttribute instead share one COpcHdaReplyBudget per call and end in OpcHdaRefuseOverflow.
// ReadProcessed resolves its handles itself and makes one historian call for the batch; the others
// call item by item or, for attributes, ID by ID.
STDMETHODIMP COpcHdaServer::ReadRaw(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD numValues, BOOL bounds,
                                    DWORD count, OPCHANDLE* serverHandles, OPCHDA_ITEM** results,
                                    HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        COpcLock lock(*this);
        if (count == 0 || !AllGiven(start, end, serverHandles, results, errors)) return E_INVALIDARG;

        // The client continues a cut item from its last timestamp.
        return ReadContinuableEachHandle(start, end, numValues, count, serverHandles, results, errors,
                                         [&](COpcHdaHistorian& historian, const OpcHdaRequestRange& range,
                                             COpcHdaItem* item, DWORD limit, OPCHDA_ITEM& entry) {
                                             // The limit passed on is the one the helper gives for
                                             // this item, not numValues itself. BOOL is an integer
                                             // type, so any nonzero bounds counts as true.
                                             return historian.ReadRaw(range.start, range.end, limit,
                                                                      bounds != FALSE, 0, item, entry);
                                         });
    });
}

STDMETHODIMP COpcHdaServer::ReadProcessed(OPCHDA_TIME* start, OPCHDA_TIME* end, FILETIME resampleInterval,
                                          DWORD count, OPCHANDLE* serverHandles, DWORD* aggregates,
                                          OPCHDA_ITEM** results, HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        COpcLock lock(*this);
        if (count == 0 || !AllGiven(start, end, serverHandles, aggregates, results, errors)) return E_INVALIDARG;
        *results = nullptr;
        *errors = nullptr;

        // The synchronous read takes its times as given: no fixed-mode alignment.
        const LONGLONG interval = DurationTicks(resampleInterval);
        // One value per interval and item: a reply past the bound is refused before the host is asked.
        COpcHdaReplyBudget budget;
        auto rule = [&](ULONGLONG from, ULONGLONG to) {
            const HRESULT valid = CheckProcessedRange(from, to, interval);
            if (FAILED(valid)) return valid;
            return budget.Admits(count, ProcessedIntervalCount(from, to, interval)) ? valid : OPC_E_MAXEXCEEDED;
        };
        OpcHdaRequestRange range;
        COpcHdaHistorian* historian = nullptr;
        HRESULT begun = BeginRange(start, end, rule, range, historian);
        if (FAILED(begun)) return begun;

        COpcTaskArray<OPCHDA_ITEM> entries(count);
        COpcTaskArray<HRESULT> codes(count);
        COpcTaskArray<COpcHdaItem*> items(count);
        for (DWORD i = 0; i < count; ++i)
        {
            const COpcHdaItemHandle* handle = m_handles.Find(serverHandles[i]);
            items[i] = handle != nullptr ? handle->GetItem() : nullptr;
        }

        // The whole request goes down at once, so that the host is asked once per
        // distinct item however many aggregates name it.
        HRESULT read = historian->ReadProcessed(range.start, range.end, interval, count, items.Get(), aggregates,
                                                entries.Get(), codes.Get());
        if (FAILED(read)) return read;

        bool partial = false;
        for (DWORD i = 0; i < count; ++i)
        {
            const COpcHdaItemHandle* handle = m_handles.Find(serverHandles[i]);
            if (handle != nullptr) entries[i].hClient = handle->GetClientHandle();
            if (!budget.Keep(entries[i])) codes[i] = OPC_E_MAXEXCEEDED;
            partial = partial || codes[i] != S_OK;
        }
        *results = entries.Detach();
        *errors = codes.Detach();
        return OpcHdaRefuseOverflow(budget, partial ? S_FALSE : S_OK, count, results, errors);
    });
}

// Takes explicit timestamps, so there is no range to resolve. The full list goes to the historian
// once for each handle, and each entry is read against the shared budget.
STDMETHODIMP COpcHdaServer::ReadAtTime(DWORD timestampCount, FILETIME* timestamps, DWORD count,
                                       OPCHANDLE* serverHandles, OPCHDA_ITEM** results, HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        COpcLock lock(*this);
        if (timestampCount == 0 || count == 0 || !AllGiven(timestamps, serverHandles, results, errors))
        {
            return E_INVALIDARG;
        }
        *results = nullptr;
        *errors = nullptr;
        // One value per timestamp and item: a reply past the bound is refused before the host is asked.
        COpcHdaReplyBudget budget;
        // The size follows from the arguments alone: 20 handles and 100 timestamps are asked for
        // as 20 items of 100 values.
        if (!budget.Admits(count, timestampCount)) return OPC_E_MAXEXCEEDED;

        HRESULT read = ReadEachHandle(count, serverHandles, results, errors,
                              [&](COpcHdaHistorian& historian, COpcHdaItem* item, OPCHDA_ITEM& entry, DWORD) {
                                  return OpcHdaReadWhole(budget, entry, [&] {
                                      return historian.ReadAtTime(timestampCount, timestamps, item, entry);
                                  });
                              });
        return OpcHdaRefuseOverflow(budget, read, count, results, errors);
    });
}

// Takes the same path as ReadRaw, with OPCHDA_MODIFIEDITEM entries and no bounds flag.
STDMETHODIMP COpcHdaServer::ReadModified(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD numValues, DWORD count,
                                         OPCHANDLE* serverHandles, OPCHDA_MODIFIEDITEM** results,
                                         HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        COpcLock lock(*this);
        if (count == 0 || !AllGiven(start, end, serverHandles, results, errors)) return E_INVALIDARG;

        return ReadContinuableEachHandle(start, end, numValues, count, serverHandles, results, errors,
                                         [&](COpcHdaHistorian& historian, const OpcHdaRequestRange& range,
                                             COpcHdaItem* item, DWORD limit, OPCHDA_MODIFIEDITEM& entry) {
                                             return historian.ReadModified(range.start, range.end, limit, item,
                                                                           entry);
                                         });
    });
}

// Here count is the number of attribute IDs, so results and errors are indexed by attribute and
// not by handle.
STDMETHODIMP COpcHdaServer::ReadAttribute(OPCHDA_TIME* start, OPCHDA_TIME* end, OPCHANDLE serverHandle,
                                          DWORD count, DWORD* attributeIds, OPCHDA_ATTRIBUTE** results,
                                          HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        COpcLock lock(*this);
        if (count == 0 || !AllGiven(start, end, attributeIds, results, errors)) return E_INVALIDARG;
        *results = nullptr;
        *errors = nullptr;

        OpcHdaRequestRange range;
        COpcHdaHistorian* historian = nullptr;
        HRESULT begun = BeginRange(start, end, CheckAnyTime, range, historian);
        if (FAILED(begun)) return begun;

        // One handle for the whole call: an unknown one fails it.
        const COpcHdaItemHandle* handle = m_handles.Find(serverHandle);
        if (handle == nullptr) return OPC_E_INVALIDHANDLE;

        // An attribute read cannot be continued: past the bound it fails whole.
        // The host is asked once for the records of every ID (again after an ID
        // whose fetch ran out of memory).
        COpcHdaReplyBudget budget;
        std::unique_ptr<COpcHdaAttributeValues> history;
        HRESULT read = ReadEachIndex(count, results, errors, [&](OPCHDA_ATTRIBUTE& entry, DWORD i) {
            // Three layers per ID: ReadInto ties the entry to the one handle, OpcHdaReadWhole
            // charges it to the budget, and the innermost step reads attributeIds[i].
            return ReadInto(*handle, entry, [&] {
                return OpcHdaReadWhole(budget, entry, [&] {
                    // Fetched on the first ID and kept for the rest. If the fetch throws, the
                    // assignment never happens and history stays null, which is what lets the next
                    // ID try again.
                    if (history == nullptr)
                        history = historian->FetchAttributeHistory(range.start, range.end, handle->GetItem());
                    // The historian only borrows the records; history owns them until the call
                    // ends.
                    return historian->ReadAttribute(range.start, range.end, handle->GetItem(), attributeIds[i], entry,
                                                    history.get());
                });
            });
        });
        return OpcHdaRefuseOverflow(budget, read, count, results, errors);
    });
}
