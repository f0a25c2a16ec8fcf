#pragma once

// The commands' history requests made asynchronously: each is the server's
// asynchronous request under a transaction id of its own, answered through a
// callback sink advised on the server object. The call waits (with a bound)
// for the request's last callback, joins the chunks of a continued read, and
// returns what the synchronous call would: one result and one code per
// requested item, in request order.

#include "OpcCallbackConnection.h"
#include "OpcHistoryCalls.h"
#include "OpcResultTable.h"

#include <functional>
#include <string>

class COpcAsyncHistoryCalls : public IOpcHistoryCalls
{
public:
    COpcAsyncHistoryCalls(COpcClientSession& session, DWORD waitMilliseconds);
    ~COpcAsyncHistoryCalls() override;
    COpcAsyncHistoryCalls(const COpcAsyncHistoryCalls&) = delete;
    COpcAsyncHistoryCalls& operator=(const COpcAsyncHistoryCalls&) = delete;

    HRESULT ReadRaw(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD maxValues, BOOL bounds, DWORD count,
                    OPCHANDLE* handles, OPCHDA_ITEM** values, HRESULT** errors) override;
    HRESULT ReadProcessed(OPCHDA_TIME* start, OPCHDA_TIME* end, FILETIME interval, DWORD count, OPCHANDLE* handles,
                          DWORD* aggregates, OPCHDA_ITEM** values, HRESULT** errors) override;
    HRESULT ReadAtTime(DWORD timeCount, FILETIME* times, DWORD count, OPCHANDLE* handles, OPCHDA_ITEM** values,
                       HRESULT** errors) override;
    HRESULT ReadModified(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD maxValues, DWORD count, OPCHANDLE* handles,
                         OPCHDA_MODIFIEDITEM** values, HRESULT** errors) override;
    HRESULT ReadAttribute(OPCHDA_TIME* start, OPCHDA_TIME* end, OPCHANDLE handle, DWORD count, DWORD* ids,
                          OPCHDA_ATTRIBUTE** values, HRESULT** errors) override;
    HRESULT ReadAnnotations(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD count, OPCHANDLE* handles,
                            OPCHDA_ANNOTATION** annotations, HRESULT** errors) override;
    HRESULT InsertAnnotations(DWORD count, OPCHANDLE* handles, FILETIME* times, OPCHDA_ANNOTATION* annotations,
                              HRESULT** errors) override;
    HRESULT Write(COpcClientRequest::Edit edit, DWORD count, OPCHANDLE* handles, FILETIME* times, VARIANT* values,
                  DWORD* qualities, HRESULT** errors) override;
    HRESULT DeleteRaw(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD count, OPCHANDLE* handles,
                      HRESULT** errors) override;
    HRESULT DeleteAtTime(DWORD count, OPCHANDLE* handles, FILETIME* times, HRESULT** errors) override;

    std::vector<COpcCallbackSummary> Timeline() const override;

private:
    // One request: what its call answered and the callbacks it brought.
    struct CExchange
    {
        DWORD transactionId = 0;
        HRESULT result = E_FAIL;
        DWORD cancelId = 0;
        COpcTaskArray<HRESULT> errors;  // the request's own codes, one per requested entry
        COpcDataCallbackSink::Records records;
    };

    using Request = std::function<HRESULT(DWORD transactionId, DWORD* cancelId, HRESULT** errors)>;

    // Makes the request and, when the server queued it (a cancel ID came
    // back), waits for its last callback; throws when none came in time.
    void Exchange(const std::string& what, DWORD count, const Request& request, CExchange& exchange);
    void Connect();

    // The request's results in request order: each entry the server
    // accepted gets its result and code from the callbacks, the others keep
    // the request's code. S_OK when every code is S_OK, else S_FALSE.
    template <class T>
    static HRESULT Deliver(CExchange& exchange, DWORD count, COpcTaskArray<T> COpcCallbackRecord::*field, T** results,
                           HRESULT** errors);
    static HRESULT DeliverCodes(CExchange& exchange, DWORD count, HRESULT** errors);

    COpcClientSession& m_session;
    const DWORD m_wait;
    COpcComPtr<COpcDataCallbackSink> m_sink;
    COpcCallbackConnection m_connection;
    DWORD m_lastTransaction = 0;
};
