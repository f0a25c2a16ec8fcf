#pragma once

// The history requests the commands make, with the arguments and results of
// the synchronous interfaces. Made synchronously, they are those interfaces'
// calls; made asynchronously (--async), each is the asynchronous request
// whose callbacks are awaited and joined into the same results, so every
// command prints the same tables either way.

#include "OpcClientRequest.h"
#include "OpcDataCallbackSink.h"
#include "opchda.h"

#include <memory>
#include <vector>

class COpcClientSession;

class IOpcHistoryCalls
{
public:
    virtual ~IOpcHistoryCalls() = default;

    virtual HRESULT ReadRaw(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD maxValues, BOOL bounds, DWORD count,
                            OPCHANDLE* handles, OPCHDA_ITEM** values, HRESULT** errors) = 0;
    virtual HRESULT ReadProcessed(OPCHDA_TIME* start, OPCHDA_TIME* end, FILETIME interval, DWORD count,
                                  OPCHANDLE* handles, DWORD* aggregates, OPCHDA_ITEM** values, HRESULT** errors) = 0;
    virtual HRESULT ReadAtTime(DWORD timeCount, FILETIME* times, DWORD count, OPCHANDLE* handles,
                               OPCHDA_ITEM** values, HRESULT** errors) = 0;
    virtual HRESULT ReadModified(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD maxValues, DWORD count,
                                 OPCHANDLE* handles, OPCHDA_MODIFIEDITEM** values, HRESULT** errors) = 0;
    virtual HRESULT ReadAttribute(OPCHDA_TIME* start, OPCHDA_TIME* end, OPCHANDLE handle, DWORD count, DWORD* ids,
                                  OPCHDA_ATTRIBUTE** values, HRESULT** errors) = 0;
    virtual HRESULT ReadAnnotations(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD count, OPCHANDLE* handles,
                                    OPCHDA_ANNOTATION** annotations, HRESULT** errors) = 0;
    virtual HRESULT InsertAnnotations(DWORD count, OPCHANDLE* handles, FILETIME* times,
                                      OPCHDA_ANNOTATION* annotations, HRESULT** errors) = 0;
    // Insert, Replace or InsertReplace.
    virtual HRESULT Write(COpcClientRequest::Edit edit, DWORD count, OPCHANDLE* handles, FILETIME* times,
                          VARIANT* values, DWORD* qualities, HRESULT** errors) = 0;
    virtual HRESULT DeleteRaw(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD count, OPCHANDLE* handles,
                              HRESULT** errors) = 0;
    virtual HRESULT DeleteAtTime(DWORD count, OPCHANDLE* handles, FILETIME* times, HRESULT** errors) = 0;

    // Every callback the requests brought, in order of arrival (none for synchronous calls).
    virtual std::vector<COpcCallbackSummary> Timeline() const { return {}; }

    // Asynchronous requests wait at most waitMilliseconds for their last callback.
    static std::unique_ptr<IOpcHistoryCalls> Create(COpcClientSession& session, bool async, DWORD waitMilliseconds);
};
