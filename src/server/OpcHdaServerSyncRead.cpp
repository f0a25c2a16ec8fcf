// IOPCHDA_SyncRead of the server object: every read runs the historian's
// operation for each handle on the calling thread, under the object's lock.
#include "server/OpcHdaServer.h"

#include "historian/OpcHdaHistorian.h"
#include "processing/OpcHdaAggregates.h"
#include "server/OpcHdaRequestChecks.h"

STDMETHODIMP COpcHdaServer::ReadRaw(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD numValues, BOOL bounds,
                                    DWORD count, OPCHANDLE* serverHandles, OPCHDA_ITEM** results,
                                    HRESULT** errors)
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
    HRESULT valid = CheckRawRange(startTime, endTime, numValues);
    if (FAILED(valid)) return valid;

    COpcHdaHistorian* historian = Historian();
    if (historian == nullptr) return E_FAIL;
    return ReadEachHandle(count, serverHandles, results, errors, [&](COpcHdaItem* item, OPCHDA_ITEM& result, DWORD) {
        return historian->ReadRaw(startTime, endTime, numValues, bounds != FALSE, 0, item, result);
    });
}

STDMETHODIMP COpcHdaServer::ReadProcessed(OPCHDA_TIME* start, OPCHDA_TIME* end, FILETIME resampleInterval,
                                          DWORD count, OPCHANDLE* serverHandles, DWORD* aggregates,
                                          OPCHDA_ITEM** results, HRESULT** errors)
{
    COpcLock lock(*this);
    if (start == nullptr || end == nullptr || count == 0 || serverHandles == nullptr || aggregates == nullptr ||
        results == nullptr || errors == nullptr)
    {
        return E_INVALIDARG;
    }
    *results = nullptr;
    *errors = nullptr;

    // The synchronous read takes its times as given: no fixed-mode alignment.
    ULONGLONG startTime, endTime;
    ResolveRequestTimes(start, end, startTime, endTime);
    const LONGLONG interval = DurationTicks(resampleInterval);
    HRESULT valid = CheckProcessedRange(startTime, endTime, interval);
    if (FAILED(valid)) return valid;

    COpcHdaHistorian* historian = Historian();
    if (historian == nullptr) return E_FAIL;
    return ReadEachHandle(count, serverHandles, results, errors,
                          [&](COpcHdaItem* item, OPCHDA_ITEM& result, DWORD index) {
                              // The catalogue is all this server computes: no made-up values for other ids.
                              if (COpcHdaAggregates::Find(aggregates[index]) == nullptr)
                              {
                                  return OPC_E_INVALIDAGGREGATE;
                              }
                              return historian->ReadProcessed(startTime, endTime, interval, aggregates[index], item,
                                                              result);
                          });
}

STDMETHODIMP COpcHdaServer::ReadAtTime(DWORD timestampCount, FILETIME* timestamps, DWORD count,
                                       OPCHANDLE* serverHandles, OPCHDA_ITEM** results, HRESULT** errors)
{
    COpcLock lock(*this);
    if (timestampCount == 0 || timestamps == nullptr || count == 0 || serverHandles == nullptr ||
        results == nullptr || errors == nullptr)
    {
        return E_INVALIDARG;
    }
    *results = nullptr;
    *errors = nullptr;

    COpcHdaHistorian* historian = Historian();
    if (historian == nullptr) return E_FAIL;
    return ReadEachHandle(count, serverHandles, results, errors, [&](COpcHdaItem* item, OPCHDA_ITEM& result, DWORD) {
        return historian->ReadAtTime(timestampCount, timestamps, item, result);
    });
}

STDMETHODIMP COpcHdaServer::ReadModified(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD numValues, DWORD count,
                                         OPCHANDLE* serverHandles, OPCHDA_MODIFIEDITEM** results,
                                         HRESULT** errors)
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
    HRESULT valid = CheckRawRange(startTime, endTime, numValues);
    if (FAILED(valid)) return valid;

    COpcHdaHistorian* historian = Historian();
    if (historian == nullptr) return E_FAIL;
    return ReadEachHandle(count, serverHandles, results, errors,
                          [&](COpcHdaItem* item, OPCHDA_MODIFIEDITEM& result, DWORD) {
                              return historian->ReadModified(startTime, endTime, numValues, item, result);
                          });
}

STDMETHODIMP COpcHdaServer::ReadAttribute(OPCHDA_TIME* start, OPCHDA_TIME* end, OPCHANDLE serverHandle,
                                          DWORD count, DWORD* attributeIds, OPCHDA_ATTRIBUTE** results,
                                          HRESULT** errors)
{
    COpcLock lock(*this);
    if (start == nullptr || end == nullptr || count == 0 || attributeIds == nullptr || results == nullptr ||
        errors == nullptr)
    {
        return E_INVALIDARG;
    }
    *results = nullptr;
    *errors = nullptr;

    ULONGLONG startTime, endTime;
    ResolveRequestTimes(start, end, startTime, endTime);
    HRESULT valid = CheckAnyTime(startTime, endTime);
    if (FAILED(valid)) return valid;

    // One handle for the whole call: an unknown one fails it.
    const COpcHdaItemHandle* handle = m_handles.Find(serverHandle);
    if (handle == nullptr) return OPC_E_INVALIDHANDLE;
    COpcHdaHistorian* historian = Historian();
    if (historian == nullptr) return E_FAIL;

    COpcTaskArray<OPCHDA_ATTRIBUTE> entries(count);
    COpcTaskArray<HRESULT> codes(count);
    if (!entries.IsValid() || !codes.IsValid()) return E_OUTOFMEMORY;

    bool anyNotOk = false;
    for (DWORD i = 0; i < count; ++i)
    {
        codes[i] = historian->ReadAttribute(startTime, endTime, handle->GetItem(), attributeIds[i], entries[i]);
        entries[i].hClient = handle->GetClientHandle();
        anyNotOk = anyNotOk || codes[i] != S_OK;
    }
    *results = entries.Detach();
    *errors = codes.Detach();
    return anyNotOk ? S_FALSE : S_OK;
}
