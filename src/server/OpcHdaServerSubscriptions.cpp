// The subscription requests of the server object: AdviseRaw and
// AdviseProcessed of IOPCHDA_AsyncRead, and IOPCHDA_Playback. Each checks
// its arguments under the object's lock and queues a subscription, which the
// historian's tick serves window after window (OnDataChange for an advise,
// OnPlayback for a playback) until it is cancelled, the playback ends or the
// object ends.
#include "server/OpcHdaServer.h"

#include "foundation/OpcBoundaryGuard.h"
#include "historian/OpcHdaSubscription.h"
#include "processing/OpcHdaItemValues.h"
#include "processing/OpcHdaTime.h"
#include "server/OpcHdaReplyBound.h"

namespace
{

const ULONGLONG ONE_SECOND = 10000000;

// The callbacks' interval and value caps.
const DWORD MAX_INTERVALS_PER_CALLBACK = static_cast<DWORD>(OPCHDA_MAX_INTERVALS);

// An advise delivers one window per update interval: an interval of 0 would
// deliver nothing new, so it is served as one second, and said so.
HRESULT AdviseInterval(const FILETIME& requested, ULONGLONG& interval, bool& rounded)
{
    const HRESULT checked = RoundUpdateInterval(DurationTicks(requested), interval, rounded);
    if (FAILED(checked)) return checked;
    if (interval == 0)
    {
        interval = ONE_SECOND;
        rounded = true;
    }
    return S_OK;
}

// A playback's start and end: both valid, the end not before the start.
HRESULT ResolvePlaybackRange(OPCHDA_TIME* start, OPCHDA_TIME* end, OpcHdaRequestRange& range)
{
    ResolveRequestTimes(start, end, range);
    if (range.start == OPCHDA_TIME_INVALID || range.end == OPCHDA_TIME_INVALID) return E_INVALIDARG;
    if (range.start > OPCHDA_TIME_OPEN_END || range.end > OPCHDA_TIME_OPEN_END) return E_INVALIDARG;
    return range.end < range.start ? E_INVALIDARG : S_OK;
}

// The most resample intervals a callback of count entries may carry: 10000,
// or fewer where a reply of that many values would pass the reply bound.
DWORD MostIntervalsThatFit(DWORD count)
{
    const COpcHdaReplyBudget budget;
    DWORD fits = 0, tooMany = MAX_INTERVALS_PER_CALLBACK + 1;
    while (tooMany - fits > 1)
    {
        const DWORD middle = fits + (tooMany - fits) / 2;
        if (budget.Admits(count, middle))
            fits = middle;
        else
            tooMany = middle;
    }
    return fits;
}

// A processed subscription's resample interval and intervals per callback:
// a positive interval, 1 to as many intervals as a callback of count entries
// carries, and their span a representable time.
HRESULT CheckProcessedWindows(LONGLONG resampleInterval, DWORD numIntervals, ULONGLONG start, DWORD count)
{
    if (resampleInterval <= 0 || numIntervals == 0) return E_INVALIDARG;
    if (numIntervals > MostIntervalsThatFit(count)) return OPC_E_MAXEXCEEDED;
    ULONGLONG span = 0;
    ULONGLONG windowEnd = 0;
    HRESULT checked = CheckedSpan(numIntervals, static_cast<ULONGLONG>(resampleInterval), span);
    if (SUCCEEDED(checked)) checked = CheckedTimeAfter(start, span, windowEnd);
    return checked;
}

} // namespace

HRESULT COpcHdaServer::QueueSubscription(OpcHdaTransactionType type, DWORD transactionId,
                                         const OpcHdaSubscriptionParameters& parameters, bool rounded, DWORD count,
                                         const OPCHANDLE* serverHandles, const DWORD* aggregates, DWORD* cancelId,
                                         HRESULT** errors)
{
    const HRESULT queued = QueueRequest<COpcHdaSubscriptionTransaction>(
        count, serverHandles, cancelId, errors,
        [&](IOpcMessageCallback* relay) {
            return std::unique_ptr<COpcHdaSubscriptionTransaction>(
                new COpcHdaSubscriptionTransaction(type, relay, transactionId, parameters));
        },
        [&](COpcHdaSubscriptionTransaction& subscription, const COpcHdaItemHandle& handle, DWORD i) {
            subscription.AddItem(handle.GetItem(), handle.GetClientHandle(), serverHandles[i],
                                 aggregates != nullptr ? aggregates[i] : 0);
        });
    if (FAILED(queued)) return queued;
    return (rounded && *cancelId != 0) ? OPC_S_UNSUPPORTEDRATE : queued;
}

STDMETHODIMP COpcHdaServer::AdviseRaw(DWORD transactionId, OPCHDA_TIME* start, FILETIME updateInterval, DWORD count,
                                      OPCHANDLE* serverHandles, DWORD* cancelId, HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        COpcLock lock(*this);
        if (count == 0 || !AllGiven(start, serverHandles, cancelId, errors)) return E_INVALIDARG;
        *cancelId = 0;
        *errors = nullptr;

        OpcHdaSubscriptionParameters parameters;
        parameters.start = ResolveHdaTime(start);
        if (parameters.start == OPCHDA_TIME_INVALID) return E_INVALIDARG;
        bool rounded = false;
        HRESULT checked = AdviseInterval(updateInterval, parameters.step, rounded);
        ULONGLONG firstEnd = 0;
        if (SUCCEEDED(checked)) checked = CheckedTimeAfter(parameters.start, parameters.step, firstEnd);
        if (FAILED(checked)) return checked;
        parameters.end = OPCHDA_TIME_OPEN_END;

        return QueueSubscription(OpcHdaTransactionType::AdviseRaw, transactionId, parameters, rounded, count,
                                 serverHandles, nullptr, cancelId, errors);
    });
}

STDMETHODIMP COpcHdaServer::AdviseProcessed(DWORD transactionId, OPCHDA_TIME* start, FILETIME resampleInterval,
                                            DWORD count, OPCHANDLE* serverHandles, DWORD* aggregates,
                                            DWORD numIntervals, DWORD* cancelId, HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        COpcLock lock(*this);
        if (count == 0 || !AllGiven(start, serverHandles, aggregates, cancelId, errors)) return E_INVALIDARG;
        *cancelId = 0;
        *errors = nullptr;

        OpcHdaSubscriptionParameters parameters;
        parameters.start = ResolveHdaTime(start);
        const LONGLONG interval = DurationTicks(resampleInterval);
        if (parameters.start == OPCHDA_TIME_INVALID || parameters.start > OPCHDA_TIME_OPEN_END) return E_INVALIDARG;
        // Clients that left the number of intervals 0 got one a callback
        // before it was honoured; they still do.
        if (numIntervals == 0) numIntervals = 1;
        const HRESULT checked = CheckProcessedWindows(interval, numIntervals, parameters.start, count);
        if (FAILED(checked)) return checked;
        // Fixed mode: the grid starts on a whole multiple of the interval.
        if (COpcHdaItemValues::IsProcessedFixedMode())
            parameters.start -= parameters.start % static_cast<ULONGLONG>(interval);

        parameters.end = OPCHDA_TIME_OPEN_END;
        parameters.step = static_cast<ULONGLONG>(interval);
        parameters.intervalsPerWindow = numIntervals;
        parameters.maxIntervalsPerWindow = MostIntervalsThatFit(count);
        return QueueSubscription(OpcHdaTransactionType::AdviseProcessed, transactionId, parameters, false, count,
                                 serverHandles, aggregates, cancelId, errors);
    });
}

STDMETHODIMP COpcHdaServer::ReadRawWithUpdate(DWORD transactionId, OPCHDA_TIME* start, OPCHDA_TIME* end,
                                              DWORD numValues, FILETIME updateDuration, FILETIME updateInterval,
                                              DWORD count, OPCHANDLE* serverHandles, DWORD* cancelId,
                                              HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        COpcLock lock(*this);
        if (count == 0 || !AllGiven(start, end, serverHandles, cancelId, errors)) return E_INVALIDARG;
        *cancelId = 0;
        *errors = nullptr;

        OpcHdaRequestRange range;
        HRESULT checked = ResolvePlaybackRange(start, end, range);
        if (FAILED(checked)) return checked;
        const LONGLONG duration = DurationTicks(updateDuration);
        if (duration <= 0) return E_INVALIDARG;

        OpcHdaSubscriptionParameters parameters;
        bool rounded = false;
        checked = RoundUpdateInterval(DurationTicks(updateInterval), parameters.updateInterval, rounded);
        if (FAILED(checked)) return checked;
        parameters.start = range.start;
        parameters.end = range.end;
        parameters.step = static_cast<ULONGLONG>(duration);
        parameters.numValues = numValues;
        return QueueSubscription(OpcHdaTransactionType::ReadRawWithUpdate, transactionId, parameters, rounded,
                                 count, serverHandles, nullptr, cancelId, errors);
    });
}

STDMETHODIMP COpcHdaServer::ReadProcessedWithUpdate(DWORD transactionId, OPCHDA_TIME* start, OPCHDA_TIME* end,
                                                    FILETIME resampleInterval, DWORD numIntervals,
                                                    FILETIME updateInterval, DWORD count, OPCHANDLE* serverHandles,
                                                    DWORD* aggregates, DWORD* cancelId, HRESULT** errors)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        COpcLock lock(*this);
        if (count == 0 || !AllGiven(start, end, serverHandles, aggregates, cancelId, errors)) return E_INVALIDARG;
        *cancelId = 0;
        *errors = nullptr;

        OpcHdaRequestRange range;
        HRESULT checked = ResolvePlaybackRange(start, end, range);
        if (FAILED(checked)) return checked;
        // A processed read needs a range; the whole of it may hold more than
        // 10000 intervals, as each callback carries at most that many.
        if (range.end == range.start) return E_INVALIDARG;
        const LONGLONG interval = DurationTicks(resampleInterval);
        checked = CheckProcessedWindows(interval, numIntervals, range.start, count);
        if (FAILED(checked)) return checked;

        OpcHdaSubscriptionParameters parameters;
        bool rounded = false;
        checked = RoundUpdateInterval(DurationTicks(updateInterval), parameters.updateInterval, rounded);
        if (FAILED(checked)) return checked;
        parameters.start = range.start;
        parameters.end = range.end;
        parameters.step = static_cast<ULONGLONG>(interval);
        parameters.intervalsPerWindow = numIntervals;
        return QueueSubscription(OpcHdaTransactionType::ReadProcessedWithUpdate, transactionId, parameters, rounded,
                                 count, serverHandles, aggregates, cancelId, errors);
    });
}
