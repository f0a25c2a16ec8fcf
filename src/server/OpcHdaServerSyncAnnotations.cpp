// IOPCHDA_SyncAnnotations of the server object: annotations are kept with the
// historian's items, so every client sees the ones any client inserted.
#include "server/OpcHdaServer.h"

#include "historian/OpcHdaHistorian.h"
#include "server/OpcHdaRequestChecks.h"

STDMETHODIMP COpcHdaServer::QueryCapabilities(OPCHDA_ANNOTATIONCAPABILITIES* capabilities)
{
    COpcLock lock(*this);
    if (capabilities == nullptr) return E_INVALIDARG;
    *capabilities = static_cast<OPCHDA_ANNOTATIONCAPABILITIES>(OPCHDA_READANNOTATIONCAP | OPCHDA_INSERTANNOTATIONCAP);
    return S_OK;
}

STDMETHODIMP COpcHdaServer::Read(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD count, OPCHANDLE* serverHandles,
                                 OPCHDA_ANNOTATION** results, HRESULT** errors)
{
    COpcLock lock(*this);
    if (start == nullptr || end == nullptr || count == 0 || serverHandles == nullptr || results == nullptr ||
        errors == nullptr)
    {
        return E_INVALIDARG;
    }
    *results = nullptr;
    *errors = nullptr;

    ULONGLONG startTime, endTime;
    ResolveRequestTimes(start, end, startTime, endTime);
    HRESULT valid = CheckBothTimes(startTime, endTime);
    if (FAILED(valid)) return valid;

    COpcHdaHistorian* historian = Historian();
    if (historian == nullptr) return E_FAIL;
    return ReadEachHandle(count, serverHandles, results, errors,
                          [&](COpcHdaItem* item, OPCHDA_ANNOTATION& result, DWORD) {
                              return historian->ReadAnnotations(startTime, endTime, item, result);
                          });
}

STDMETHODIMP COpcHdaServer::Insert(DWORD count, OPCHANDLE* serverHandles, FILETIME* timestamps,
                                   OPCHDA_ANNOTATION* annotations, HRESULT** errors)
{
    COpcLock lock(*this);
    if (count == 0 || serverHandles == nullptr || timestamps == nullptr || annotations == nullptr ||
        errors == nullptr)
    {
        return E_INVALIDARG;
    }
    *errors = nullptr;

    COpcHdaHistorian* historian = Historian();
    if (historian == nullptr) return E_FAIL;
    COpcTaskArray<COpcHdaItem*> items(count);
    if (!items.IsValid()) return E_OUTOFMEMORY;
    MapHandles(count, serverHandles, items.Get());
    return historian->InsertAnnotations(count, items.Get(), timestamps, annotations, errors);
}
