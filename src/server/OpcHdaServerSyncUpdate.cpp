// IOPCHDA_SyncUpdate of the server object: value updates and deletions go to
// the host's update handler through the historian, on the calling thread.
#include "server/OpcHdaServer.h"

#include "historian/OpcHdaHistorian.h"
#include "server/OpcHdaRequestChecks.h"

namespace
{

// Every edit the synchronous interface offers; all of them reach the host.
const DWORD ALL_UPDATE_CAPABILITIES = OPCHDA_INSERTCAP | OPCHDA_REPLACECAP | OPCHDA_INSERTREPLACECAP |
                                      OPCHDA_DELETERAWCAP | OPCHDA_DELETEATTIMECAP;

} // namespace

STDMETHODIMP COpcHdaServer::QueryCapabilities(OPCHDA_UPDATECAPABILITIES* capabilities)
{
    COpcLock lock(*this);
    if (capabilities == nullptr) return E_INVALIDARG;

    // Without the host's update handler every edit would fail: offer none then.
    COpcHdaHistorian* historian = Historian();
    const bool canUpdate = historian != nullptr && historian->CanUpdate();
    *capabilities = static_cast<OPCHDA_UPDATECAPABILITIES>(canUpdate ? ALL_UPDATE_CAPABILITIES : 0);
    return S_OK;
}

STDMETHODIMP COpcHdaServer::Insert(DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps, VARIANT* values,
                                   DWORD* qualities, HRESULT** errors)
{
    return UpdateEachHandle(OPCHDA_INSERT, count, serverHandles, timestamps, values, qualities, errors);
}

STDMETHODIMP COpcHdaServer::Replace(DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps, VARIANT* values,
                                    DWORD* qualities, HRESULT** errors)
{
    return UpdateEachHandle(OPCHDA_REPLACE, count, serverHandles, timestamps, values, qualities, errors);
}

STDMETHODIMP COpcHdaServer::InsertReplace(DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps,
                                          VARIANT* values, DWORD* qualities, HRESULT** errors)
{
    return UpdateEachHandle(OPCHDA_INSERTREPLACE, count, serverHandles, timestamps, values, qualities, errors);
}

STDMETHODIMP COpcHdaServer::DeleteAtTime(DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps,
                                         HRESULT** errors)
{
    return UpdateEachHandle(OPCHDA_DELETE, count, serverHandles, timestamps, nullptr, nullptr, errors);
}

STDMETHODIMP COpcHdaServer::DeleteRaw(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD count, OPCHANDLE* serverHandles,
                                      HRESULT** errors)
{
    COpcLock lock(*this);
    if (start == nullptr || end == nullptr || count == 0 || serverHandles == nullptr || errors == nullptr)
    {
        return E_INVALIDARG;
    }
    *errors = nullptr;

    ULONGLONG startTime, endTime;
    ResolveRequestTimes(start, end, startTime, endTime);
    HRESULT valid = CheckBothTimes(startTime, endTime);
    if (FAILED(valid)) return valid;

    COpcHdaHistorian* historian = Historian();
    if (historian == nullptr) return E_FAIL;
    return ForEachHandle(count, serverHandles, errors, [&](const COpcHdaItemHandle& handle, DWORD) {
        return historian->DeleteRaw(startTime, endTime, handle.GetItem());
    });
}

void COpcHdaServer::MapHandles(DWORD count, const OPCHANDLE* serverHandles, COpcHdaItem** items) const
{
    for (DWORD i = 0; i < count; ++i)
    {
        const COpcHdaItemHandle* handle = m_handles.Find(serverHandles[i]);
        items[i] = handle != nullptr ? handle->GetItem() : nullptr;
    }
}

HRESULT COpcHdaServer::UpdateEachHandle(DWORD kind, DWORD count, const OPCHANDLE* serverHandles,
                                        const FILETIME* timestamps, const VARIANT* values, const DWORD* qualities,
                                        HRESULT** errors)
{
    COpcLock lock(*this);
    const bool needsValues = kind != OPCHDA_DELETE;
    if (count == 0 || serverHandles == nullptr || timestamps == nullptr || errors == nullptr ||
        (needsValues && (values == nullptr || qualities == nullptr)))
    {
        return E_INVALIDARG;
    }
    *errors = nullptr;

    COpcHdaHistorian* historian = Historian();
    if (historian == nullptr) return E_FAIL;
    COpcTaskArray<COpcHdaItem*> items(count);
    if (!items.IsValid()) return E_OUTOFMEMORY;
    MapHandles(count, serverHandles, items.Get());
    return historian->UpdateValues(kind, count, items.Get(), timestamps, values, qualities, errors);
}
