/*
 * Carries out history reads and updates through the server's asynchronous interfaces, yet hands
 * back result and error arrays as a blocking call would. Each operation wraps its server call in a
 * lambda and gives it to Exchange, which connects the callback sink, numbers the transaction,
 * sends the request and waits for its last callback. Deliver, or DeliverCodes where only codes
 * come back, then spreads the compacted callback entries over the positions of the original
 * request. One sink and one connection serve all the requests of an object, and the transaction
 * and cancel IDs tell the callbacks apart.
 */
#include "OpcAsyncHistoryCalls.h"

#include "OpcCallbackCopies.h"
#include "OpcClientError.h"
#include "OpcClientSession.h"
#include "OpcClientText.h"
#include "OpcClientTime.h"

#include <algorithm>

#include <new>

namespace
{
    using Records = COpcDataCallbackSink::Records;
    using Edit = COpcClientRequest::Edit;

    // The request's callbacks are in: its last one, or its cancellation.
    bool Ended(const Records& records, DWORD transactionId, DWORD cancelId)
    {
        for (const auto& record : records)
        {
            const COpcCallbackSummary& summary = record->summary;
            // A cancellation is matched by its cancel ID, every other callback by its transaction
            // ID. The latter must also end the request, so an early chunk of a continued read does
            // not stop the wait.
            if (summary.kind == COpcCallbackSummary::Kind::CancelComplete ? summary.cancelId == cancelId
                                                                          : summary.transactionId == transactionId &&
                                                                                summary.EndsRequest())
                return true;
        }
        return false;
    }

    // Tells a cancellation from a normal end, which Ended does not distinguish.
    bool Cancelled(const COpcDataCallbackSink& sink, DWORD cancelId)
    {
        bool cancelled = false;
        // The lambda reports through the captured flag, which stays true once a match is found.
        sink.Inspect([&](const Records& records) {
            for (const auto& record : records)
                cancelled = cancelled || (record->summary.kind == COpcCallbackSummary::Kind::CancelComplete &&
                                          record->summary.cancelId == cancelId);
        });
        return cancelled;
    }

    // The zeroed entries matter: a slot that never receives a result reaches the caller as an
    // empty structure and not as random memory.
    template <class T>
    void AllocateZeroed(COpcTaskArray<T>& array, DWORD count)
    {
        *array.Out() = AllocateZeroedArray<T>(count);
        array.SetCount(count);
    }

    // The indices of the entries the server accepted, in request order: the
    // callbacks carry exactly these, compacted.
    std::vector<DWORD> AcceptedEntries(const COpcTaskArray<HRESULT>& requestErrors, DWORD count)
    {
        // With request codes S_OK, E_FAIL, S_OK this gives {0, 2}: callback entry 0 belongs to
        // slot 0 and callback entry 1 to slot 2.
        std::vector<DWORD> accepted;
        // Without an error array the loop ends at once and nothing counts as accepted. Success
        // codes other than S_OK count as accepted too.
        for (DWORD i = 0; requestErrors && i < count; ++i)
            if (SUCCEEDED(requestErrors[i])) accepted.push_back(i);
        return accepted;
    }

    // The codes in request order: accepted entries start as "no result came",
    // the others keep the request's code.
    void StartingCodes(COpcTaskArray<HRESULT>& codes, const COpcTaskArray<HRESULT>& requestErrors, DWORD count)
    {
        AllocateZeroed(codes, count);
        // A missing error array gives E_FAIL throughout. Accepted entries also start at E_FAIL, so
        // one that no callback answers cannot pass for a success.
        for (DWORD i = 0; i < count; ++i)
            codes[i] = !requestErrors ? E_FAIL : SUCCEEDED(requestErrors[i]) ? E_FAIL : requestErrors[i];
    }

    // Sums up the codes as S_FALSE when at least one entry is not exactly S_OK; another success
    // code is enough for that. A count of 0 gives S_OK.
    HRESULT Outcome(const COpcTaskArray<HRESULT>& codes, DWORD count)
    {
        for (DWORD i = 0; i < count; ++i)
            if (codes[i] != S_OK) return S_FALSE;
        return S_OK;
    }

    // Later chunks of a continued read name their item by its client handle.
    template <class T>
    void AppendChunk(COpcTaskArray<T>& chunk, DWORD chunkCount, const COpcTaskArray<HRESULT>& chunkErrors,
                     const std::vector<DWORD>& accepted, COpcTaskArray<T>& results, COpcTaskArray<HRESULT>& codes)
    {
        // Only value and modified-value items are continued here. For other types the body is
        // discarded at compile time and the call changes nothing.
        if constexpr (std::is_same<T, OPCHDA_ITEM>::value || std::is_same<T, OPCHDA_MODIFIEDITEM>::value)
        {
            for (DWORD j = 0; chunk && j < chunkCount; ++j)
                for (DWORD slot : accepted)
                {
                    // Position says nothing in a later chunk, since it may hold fewer items than
                    // the first. The client handles of the accepted entries must therefore differ:
                    // the first slot that matches takes the data.
                    if (results[slot].hClient != chunk[j].hClient) continue;
                    OpcCallbackCopies::Append(results[slot], chunk[j]);
                    // The code of the latest chunk replaces the earlier one, so an item ends with
                    // the code of the last chunk that held it.
                    codes[slot] = chunkErrors ? chunkErrors[j] : E_FAIL;
                    break;
                }
        }
    }
}

// Creates the sink but does not connect it; that waits for the first request.
COpcAsyncHistoryCalls::COpcAsyncHistoryCalls(COpcClientSession& session, DWORD waitMilliseconds)
    : m_session(session), m_wait(waitMilliseconds), m_sink(COpcDataCallbackSink::Create())
{
}

COpcAsyncHistoryCalls::~COpcAsyncHistoryCalls()
{
    // Ends the connection to the server's callbacks; it runs even if no request ever connected.
    m_connection.Unadvise();
}

std::vector<COpcCallbackSummary> COpcAsyncHistoryCalls::Timeline() const
{
    return m_sink->Timeline();
}

void COpcAsyncHistoryCalls::Connect()
{
    // Later requests reuse the connection made by the first one.
    if (m_connection.IsAdvised()) return;
    const HRESULT advised = m_connection.Advise(m_session.Server(), static_cast<IOPCHDA_DataCallback*>(m_sink.Get()));
    m_session.Check(advised, "the server takes no callback sink (IOPCHDA_DataCallback connection point), so it "
                             "cannot answer asynchronous requests; leave out --async");
}

// Sends one request and blocks until it is answered. It returns normally in three cases: the call
// failed, nothing was queued, or the callbacks are in. In the first two the records stay empty,
// and the Deliver functions work from the result and the request's codes. A timeout, a
// cancellation or lost results end in an exception.
void COpcAsyncHistoryCalls::Exchange(const std::string& what, DWORD count, const Request& request,
                                     CExchange& exchange)
{
    // The sink must be connected before the request goes out, or an early callback would have
    // nowhere to arrive.
    Connect();
    // A fresh number for each request keeps a late callback of an earlier, timed-out request from
    // being taken for an answer to this one.
    exchange.transactionId = ++m_lastTransaction;
    exchange.result = request(exchange.transactionId, &exchange.cancelId, exchange.errors.Out());
    exchange.errors.SetCount(count);
    // Without a cancel ID nothing was queued: no callback follows.
    if (FAILED(exchange.result) || exchange.cancelId == 0) return;

    const DWORD id = exchange.transactionId;
    const DWORD cancelId = exchange.cancelId;
    // The wait is held in milliseconds, while the message formats units of 100 ns, hence the
    // factor: 60000 ms times 10000 is 600,000,000, one minute.
    if (!m_sink->WaitUntil([&](const Records& records) { return Ended(records, id, cancelId); }, m_wait))
        throw COpcClientError::Failed("the server accepted the " + what + " (transaction " + std::to_string(id) +
                                      ", cancel ID " + std::to_string(cancelId) + ") but its last callback did not "
                                      "arrive within " + COpcClientTime::FormatDuration(m_wait * 10000ULL) +
                                      "; give it longer with --wait");
    // The wait also ends on a cancellation, so this must be ruled out before the records are taken
    // as an answer.
    if (Cancelled(*m_sink.Get(), cancelId))
        throw COpcClientError::Failed("the server cancelled the " + what + " (transaction " + std::to_string(id) +
                                      ") before it answered");
    exchange.records = m_sink->Take(id);
    // One record marked as having lost results fails the whole request as out of memory, so
    // incomplete data is not passed on as complete.
    for (const auto& record : exchange.records)
        if (record->summary.resultsLost) throw std::bad_alloc();
}

// Rebuilds arrays in request order from the callbacks; field selects the record's array for the
// result type. Example: of three items the second is refused, so accepted is {0, 2} and the
// callback carries two entries. Entry 0 goes to slot 0 and entry 1 to slot 2, while slot 1 stays
// zeroed and keeps its refusal code. The caller takes ownership of both arrays.
template <class T>
HRESULT COpcAsyncHistoryCalls::Deliver(CExchange& exchange, DWORD count, COpcTaskArray<T> COpcCallbackRecord::*field,
                                       T** results, HRESULT** errors)
{
    // The request itself failed: *results and *errors are left untouched.
    if (FAILED(exchange.result)) return exchange.result;
    COpcTaskArray<T> joined;
    AllocateZeroed(joined, count);
    COpcTaskArray<HRESULT> codes;
    StartingCodes(codes, exchange.errors, count);
    const std::vector<DWORD> accepted = AcceptedEntries(exchange.errors, count);

    // The first callback carries every accepted entry in request order; the
    // chunks after it (continued reads) only the items with more to come.
    for (size_t r = 0; r < exchange.records.size(); ++r)
    {
        COpcCallbackRecord& record = *exchange.records[r];
        COpcTaskArray<T>& delivered = record.*field;
        // The announced count and the length of the array may differ, so the smaller one limits
        // the reading.
        const DWORD deliveredCount = std::min<DWORD>(record.summary.count, delivered.Count());
        if (r > 0)
        {
            AppendChunk(delivered, deliveredCount, record.errors, accepted, joined, codes);
            continue;
        }
        // Stops at the shorter side. Surplus callback entries are ignored, and accepted slots
        // without an entry stay zeroed with E_FAIL.
        for (DWORD j = 0; j < deliveredCount && j < accepted.size(); ++j)
        {
            // A plain structure copy: pointers inside the entry are shared until the next line
            // clears the source. Without that clearing two arrays would own the same memory.
            joined[accepted[j]] = delivered[j];
            delivered[j] = T();  // moved: the record no longer owns it
            codes[accepted[j]] = record.errors ? record.errors[j] : E_FAIL;
        }
    }
    // Must be worked out before Detach, which gives the codes away.
    const HRESULT outcome = Outcome(codes, count);
    *results = joined.Detach();
    *errors = codes.Detach();
    return outcome;
}

// The counterpart of Deliver for edits, which return one code per entry and no data. It reads only
// the first record. With no record, or one without errors, the accepted entries keep E_FAIL. On a
// failed request *errors is left untouched.
HRESULT COpcAsyncHistoryCalls::DeliverCodes(CExchange& exchange, DWORD count, HRESULT** errors)
{
    if (FAILED(exchange.result)) return exchange.result;
    COpcTaskArray<HRESULT> codes;
    StartingCodes(codes, exchange.errors, count);
    const std::vector<DWORD> accepted = AcceptedEntries(exchange.errors, count);
    if (!exchange.records.empty())
    {
        const COpcCallbackRecord& record = *exchange.records.front();
        for (DWORD j = 0; j < record.summary.count && j < accepted.size() && record.errors; ++j)
            codes[accepted[j]] = record.errors[j];
    }
    const HRESULT outcome = Outcome(codes, count);
    *errors = codes.Detach();
    return outcome;
}

// The pattern the other operations follow. The lambda holds the arguments by reference, which
// works because Exchange calls it once, before it returns. The count given to Exchange and Deliver
// must be the one the server uses for its error array.
HRESULT COpcAsyncHistoryCalls::ReadRaw(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD maxValues, BOOL bounds,
                                       DWORD count, OPCHANDLE* handles, OPCHDA_ITEM** values, HRESULT** errors)
{
    IOPCHDA_AsyncRead* read = m_session.AsyncRead();
    CExchange exchange;
    Exchange("raw read", count,
             [&](DWORD id, DWORD* cancelId, HRESULT** codes) {
                 return read->ReadRaw(id, start, end, maxValues, bounds, count, handles, cancelId, codes);
             },
             exchange);
    return Deliver(exchange, count, &COpcCallbackRecord::items, values, errors);
}

// Handles and aggregates run in parallel, one aggregate per item. The results arrive in the same
// record field as those of a raw read.
HRESULT COpcAsyncHistoryCalls::ReadProcessed(OPCHDA_TIME* start, OPCHDA_TIME* end, FILETIME interval, DWORD count,
                                             OPCHANDLE* handles, DWORD* aggregates, OPCHDA_ITEM** values,
                                             HRESULT** errors)
{
    IOPCHDA_AsyncRead* read = m_session.AsyncRead();
    CExchange exchange;
    Exchange("processed read", count,
             [&](DWORD id, DWORD* cancelId, HRESULT** codes) {
                 return read->ReadProcessed(id, start, end, interval, count, handles, aggregates, cancelId, codes);
             },
             exchange);
    return Deliver(exchange, count, &COpcCallbackRecord::items, values, errors);
}

// Two lengths are in play: results and errors are per item, so count and not timeCount goes to
// Exchange and Deliver.
HRESULT COpcAsyncHistoryCalls::ReadAtTime(DWORD timeCount, FILETIME* times, DWORD count, OPCHANDLE* handles,
                                          OPCHDA_ITEM** values, HRESULT** errors)
{
    IOPCHDA_AsyncRead* read = m_session.AsyncRead();
    CExchange exchange;
    Exchange("at-time read", count,
             [&](DWORD id, DWORD* cancelId, HRESULT** codes) {
                 return read->ReadAtTime(id, timeCount, times, count, handles, cancelId, codes);
             },
             exchange);
    return Deliver(exchange, count, &COpcCallbackRecord::items, values, errors);
}

// Uses a result type and a record field of its own; like raw values, its later chunks are joined
// to the first.
HRESULT COpcAsyncHistoryCalls::ReadModified(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD maxValues, DWORD count,
                                            OPCHANDLE* handles, OPCHDA_MODIFIEDITEM** values, HRESULT** errors)
{
    IOPCHDA_AsyncRead* read = m_session.AsyncRead();
    CExchange exchange;
    Exchange("modified read", count,
             [&](DWORD id, DWORD* cancelId, HRESULT** codes) {
                 return read->ReadModified(id, start, end, maxValues, count, handles, cancelId, codes);
             },
             exchange);
    return Deliver(exchange, count, &COpcCallbackRecord::modified, values, errors);
}

// Reads one item, so count is the number of attribute IDs, and results and errors follow the order
// of ids.
HRESULT COpcAsyncHistoryCalls::ReadAttribute(OPCHDA_TIME* start, OPCHDA_TIME* end, OPCHANDLE handle, DWORD count,
                                             DWORD* ids, OPCHDA_ATTRIBUTE** values, HRESULT** errors)
{
    IOPCHDA_AsyncRead* read = m_session.AsyncRead();
    CExchange exchange;
    Exchange("attribute read", count,
             [&](DWORD id, DWORD* cancelId, HRESULT** codes) {
                 return read->ReadAttribute(id, start, end, handle, count, ids, cancelId, codes);
             },
             exchange);
    return Deliver(exchange, count, &COpcCallbackRecord::attributes, values, errors);
}

HRESULT COpcAsyncHistoryCalls::ReadAnnotations(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD count, OPCHANDLE* handles,
                                               OPCHDA_ANNOTATION** annotations, HRESULT** errors)
{
    IOPCHDA_AsyncAnnotations* store = m_session.AsyncAnnotations();
    CExchange exchange;
    Exchange("annotation read", count,
             [&](DWORD id, DWORD* cancelId, HRESULT** codes) {
                 return store->Read(id, start, end, count, handles, cancelId, codes);
             },
             exchange);
    return Deliver(exchange, count, &COpcCallbackRecord::annotations, annotations, errors);
}

// Handles, times and annotations are parallel arrays of count entries, and each entry gets its own
// code.
HRESULT COpcAsyncHistoryCalls::InsertAnnotations(DWORD count, OPCHANDLE* handles, FILETIME* times,
                                                 OPCHDA_ANNOTATION* annotations, HRESULT** errors)
{
    IOPCHDA_AsyncAnnotations* store = m_session.AsyncAnnotations();
    CExchange exchange;
    Exchange("annotation insert", count,
             [&](DWORD id, DWORD* cancelId, HRESULT** codes) {
                 return store->Insert(id, count, handles, times, annotations, cancelId, codes);
             },
             exchange);
    return DeliverCodes(exchange, count, errors);
}

// Serves the edits that write values, which take the same arguments and differ only in the method
// called. Entry i of handles, times, values and qualities describes one value, and code i tells
// its fate.
HRESULT COpcAsyncHistoryCalls::Write(Edit edit, DWORD count, OPCHANDLE* handles, FILETIME* times, VARIANT* values,
                                     DWORD* qualities, HRESULT** errors)
{
    IOPCHDA_AsyncUpdate* update = m_session.AsyncUpdate();
    CExchange exchange;
    Exchange("update", count,
             [&](DWORD id, DWORD* cancelId, HRESULT** codes) {
                 switch (edit)
                 {
                 case Edit::Insert:  return update->Insert(id, count, handles, times, values, qualities, cancelId, codes);
                 case Edit::Replace: return update->Replace(id, count, handles, times, values, qualities, cancelId, codes);
                 // Everything but Insert and Replace lands here, so callers must send deletions to
                 // DeleteRaw or DeleteAtTime and not to this method.
                 default:
                     return update->InsertReplace(id, count, handles, times, values, qualities, cancelId, codes);
                 }
             },
             exchange);
    return DeliverCodes(exchange, count, errors);
}

// One time range applies to all the items, so there is one code per item and not per deleted
// value.
HRESULT COpcAsyncHistoryCalls::DeleteRaw(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD count, OPCHANDLE* handles,
                                         HRESULT** errors)
{
    IOPCHDA_AsyncUpdate* update = m_session.AsyncUpdate();
    CExchange exchange;
    Exchange("raw delete", count,
             [&](DWORD id, DWORD* cancelId, HRESULT** codes) {
                 return update->DeleteRaw(id, start, end, count, handles, cancelId, codes);
             },
             exchange);
    return DeliverCodes(exchange, count, errors);
}

// Handles and times form pairs: entry i removes the value of one item at one time. Deleting at two
// times from one item therefore takes two entries with the same handle, and each gets its own
// code.
HRESULT COpcAsyncHistoryCalls::DeleteAtTime(DWORD count, OPCHANDLE* handles, FILETIME* times, HRESULT** errors)
{
    IOPCHDA_AsyncUpdate* update = m_session.AsyncUpdate();
    CExchange exchange;
    Exchange("delete", count,
             [&](DWORD id, DWORD* cancelId, HRESULT** codes) {
                 return update->DeleteAtTime(id, count, handles, times, cancelId, codes);
             },
             exchange);
    return DeliverCodes(exchange, count, errors);
}
