// IOPCHDA_SyncUpdate of the server object: value updates and deletions go to
// the host's update handler through the historian, on the calling thread.
#include "server/OpcHdaServer.h"

#include "foundation/OpcBoundaryGuard.h"
#include "historian/OpcHdaHistorian.h"

namespace
{

// Every edit, synchronous and asynchronous; all of them reach the host. Both
// update interfaces answer with these, as a client may ask either.
const DWORD ALL_UPDATE_CAPABILITIES = OPCHDA_INSERTCAP | OPCHDA_REPLACECAP | OPCHDA_INSERTREPLACECAP |
                                      OPCHDA_DELETERAWCAP | OPCHDA_DELETEATTIMECAP | OPCHDA_ASYNCINSERTCAP |
                                      OPCHDA_ASYNCREPLACECAP | OPCHDA_ASYNCINSERTREPLACECAP |
                                      OPCHDA_ASYNCDELETERAWCAP | OPCHDA_ASYNCDELETEATTIMECAP;

} // namespace

// Answers S_OK even when nothing can be updated: the mask is then 0, so a client must look at the
// bits and not only at the result. A null pointer gives E_INVALIDARG.
STDMETHODIMP COpcHdaServer::QueryCapabilities(OPCHDA_UPDATECAPABILITIES* capabilities)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        COpcLock lock(*this);
        if (capabilities == nullptr) return E_INVALIDARG;

        // Without the host's update handler every edit would fail: offer none then.
        COpcHdaHistorian* historian = Historian();
        // The null test has to come first, as there may be no historian to ask.
        const bool canUpdate = historian != nullptr && historian->CanUpdate();
        *capabilities = static_cast<OPCHDA_UPDATECAPABILITIES>(canUpdate ? ALL_UPDATE_CAPABILITIES : 0);
        return S_OK;
    });
}

// Insert, Replace and InsertReplace differ only in the kind they pass on. Checks and locking are
// left to UpdateEachHandle, which is why no lock is taken here.
STDMETHODIMP COpcHdaServer::Insert(DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps, VARIANT* values,
                                   DWORD* qualities, HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        return UpdateEachHandle(OPCHDA_INSERT, count, serverHandles, timestamps, values, qualities, errors);
    });
}

STDMETHODIMP COpcHdaServer::Replace(DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps, VARIANT* values,
                                    DWORD* qualities, HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        return UpdateEachHandle(OPCHDA_REPLACE, count, serverHandles, timestamps, values, qualities, errors);
    });
}

STDMETHODIMP COpcHdaServer::InsertReplace(DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps,
                                          VARIANT* values, DWORD* qualities, HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        return UpdateEachHandle(OPCHDA_INSERTREPLACE, count, serverHandles, timestamps, values, qualities, errors);
    });
}

// A deletion carries no values or qualities. The two nulls pass the argument check only because
// the kind is OPCHDA_DELETE.
STDMETHODIMP COpcHdaServer::DeleteAtTime(DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps,
                                         HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        return UpdateEachHandle(OPCHDA_DELETE, count, serverHandles, timestamps, nullptr, nullptr, errors);
    });
}

// Applies one time range to every handle, so it cannot use UpdateEachHandle, which pairs each
// handle with its own timestamp. The historian is called per handle here, not with the whole
// batch.
STDMETHODIMP COpcHdaServer::DeleteRaw(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD count, OPCHANDLE* serverHandles,
                                      HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        COpcLock lock(*this);
        if (count == 0 || !AllGiven(start, end, serverHandles, errors)) return E_INVALIDARG;
        *errors = nullptr;

        OpcHdaRequestRange range;
        COpcHdaHistorian* historian = nullptr;
        // Fills both range and historian, which the lambda below uses by reference; neither may be
        // used unless this succeeds. *errors is already null by then, so a refused range leaves
        // the client no stray pointer to free.
        HRESULT begun = BeginRange(start, end, CheckBothTimes, range, historian);
        if (FAILED(begun)) return begun;

        // An edit like the others: a host's success code does not make it partial.
        return ForEachHandle(count, serverHandles, PartialRule::FailuresOnly, errors,
                             [&](const COpcHdaItemHandle& handle, DWORD) {
                                 return historian->DeleteRaw(range.start, range.end, handle.GetItem());
                             });
    });
}

// Common path of the four edits made at given timestamps. The arrays run in parallel: with count
// 3, entry 2 of each describes the third edit. RunBatch supplies items in place of the client's
// handles, and the historian gets them together with the untouched arrays and the kind.
HRESULT COpcHdaServer::UpdateEachHandle(DWORD kind, DWORD count, const OPCHANDLE* serverHandles,
                                        const FILETIME* timestamps, const VARIANT* values, const DWORD* qualities,
                                        HRESULT** errors)
{
    COpcLock lock(*this);
    const bool needsValues = kind != OPCHDA_DELETE;
    // Values and qualities are required for every kind but a deletion: an insert with null
    // qualities is refused, a delete with both null goes on.
    if (count == 0 || !AllGiven(serverHandles, timestamps, errors) || (needsValues && !AllGiven(values, qualities)))
    {
        return E_INVALIDARG;
    }
    return RunBatch(count, serverHandles, errors, [&](COpcHdaHistorian& historian, COpcHdaItem* const* items) {
        return historian.UpdateValues(kind, count, items, timestamps, values, qualities, errors);
    });
}
