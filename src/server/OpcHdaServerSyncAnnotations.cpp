// IOPCHDA_SyncAnnotations of the server object: annotations are kept with the
// historian's items, so every client sees the ones any client inserted.
#include "server/OpcHdaServer.h"

#include "foundation/OpcBoundaryGuard.h"
#include "historian/OpcHdaHistorian.h"
#include "server/OpcHdaReplyBound.h"

STDMETHODIMP COpcHdaServer::QueryCapabilities(OPCHDA_ANNOTATIONCAPABILITIES* capabilities)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        COpcLock lock(*this);
        // The set of flags below is fixed and not asked of the historian, so a null pointer is the
        // one thing refused here.
        if (capabilities == nullptr) return E_INVALIDARG;
        // Both annotation interfaces answer with the capabilities of both.
        *capabilities = static_cast<OPCHDA_ANNOTATIONCAPABILITIES>(
            OPCHDA_READANNOTATIONCAP | OPCHDA_INSERTANNOTATIONCAP | OPCHDA_ASYNCREADANNOTATIONCAP |
            OPCHDA_ASYNCINSERTANNOTATIONCAP);
        return S_OK;
    });
}

STDMETHODIMP COpcHdaServer::Read(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD count, OPCHANDLE* serverHandles,
                                 OPCHDA_ANNOTATION** results, HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        COpcLock lock(*this);
        if (count == 0 || !AllGiven(start, end, serverHandles, results, errors)) return E_INVALIDARG;

        // Annotation reads cannot be continued: past the reply's bound the call fails whole.
        COpcHdaReplyBudget budget;
        // The lambda captures budget by reference, so the entries of one call share it: with three
        // handles, what the first two use is no longer there for the third.
        HRESULT read = ReadRangeEachHandle(start, end, CheckBothTimes, count, serverHandles, results, errors,
                                           [&](COpcHdaHistorian& historian, const OpcHdaRequestRange& range,
                                               COpcHdaItem* item, OPCHDA_ANNOTATION& entry, DWORD) {
                                               return OpcHdaReadWhole(budget, entry, [&] {
                                                   return historian.ReadAnnotations(range.start, range.end, item,
                                                                                    entry);
                                               });
                                           });
        // Runs after the batch, since only then is it known whether the shared budget overflowed;
        // it gets the arrays along with the batch's own result, because an overflow refuses
        // entries already read.
        return OpcHdaRefuseOverflow(budget, read, count, results, errors);
    });
}

// Shares its name with the asynchronous Insert of values; the parameter list alone decides which
// interface's slot this overrides, so it must keep matching the declaration.
STDMETHODIMP COpcHdaServer::Insert(DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps,
                                   OPCHDA_ANNOTATION* annotations, HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        COpcLock lock(*this);
        if (count == 0 || !AllGiven(serverHandles, timestamps, annotations, errors)) return E_INVALIDARG;

        // Unlike Read, which goes to the historian item by item, this passes the items in one
        // call. count is unchanged, so items[i], timestamps[i] and annotations[i] must belong
        // together for each i below count.
        return RunBatch(count, serverHandles, errors, [&](COpcHdaHistorian& historian, COpcHdaItem* const* items) {
            return historian.InsertAnnotations(count, items, timestamps, annotations, errors);
        });
    });
}
