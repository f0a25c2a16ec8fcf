// The client's advise and playback commands: one subscription through a
// callback sink advised on the server object, each callback printed as it
// arrives, until Ctrl-C, --count callbacks or --for; then the subscription is
// cancelled and the sink unadvised before the handles go.
#include "OpcClientCommands.h"

#include "OpcCallbackConnection.h"
#include "OpcClientError.h"
#include "OpcClientText.h"
#include "OpcClientTime.h"
#include "OpcDataCallbackSink.h"
#include "OpcItemHandles.h"
#include "OpcHdaDefs.h"
#include "foundation/OpcTaskArray.h"

namespace
{
    using Cell = COpcResultCell;
    using Command = COpcClientRequest::Command;

    const DWORD kTransactionId = 1;
    // How long the end waits for the OnCancelComplete of a window on its way
    // (one comes only when a window was being delivered).
    const DWORD kCancelWaitMs = 300;

    // Ctrl-C (or Ctrl-Break, or the console closing) asks the watch to stop;
    // the handler only sets the event, the watch cancels cleanly.
    class CStopRequest
    {
    public:
        CStopRequest()
        {
            Event() = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            SetConsoleCtrlHandler(&OnControl, TRUE);
        }
        ~CStopRequest()
        {
            SetConsoleCtrlHandler(&OnControl, FALSE);
            CloseHandle(Event());
            Event() = nullptr;
        }
        CStopRequest(const CStopRequest&) = delete;
        CStopRequest& operator=(const CStopRequest&) = delete;

        bool IsSet() const { return Event() != nullptr && WaitForSingleObject(Event(), 0) == WAIT_OBJECT_0; }

    private:
        static HANDLE& Event()
        {
            static HANDLE event = nullptr;
            return event;
        }
        static BOOL WINAPI OnControl(DWORD)
        {
            if (Event() != nullptr) SetEvent(Event());
            return TRUE;
        }
    };

    const char* CommandName(Command command)
    {
        switch (command)
        {
        case Command::AdviseRaw: return "advise-raw";
        case Command::AdviseProcessed: return "advise-processed";
        case Command::PlaybackRaw: return "playback-raw";
        default: return "playback-processed";
        }
    }

    bool IsProcessed(Command command)
    {
        return command == Command::AdviseProcessed || command == Command::PlaybackProcessed;
    }
}

// One request slot per item, or per item and aggregate for the processed
// kinds: the handle repeats, the aggregate varies; callbacks carry the slots
// in this order.
struct COpcClientCommands::Subscription
{
    std::vector<OPCHANDLE> handles;
    std::vector<DWORD> aggregates;
    std::vector<std::string> items;
    std::vector<std::string> aggregateNames;
};

HRESULT COpcClientCommands::RequestSubscription(Subscription& subscription, DWORD* cancelId, HRESULT** errors)
{
    const DWORD count = static_cast<DWORD>(subscription.handles.size());
    OPCHANDLE* handles = subscription.handles.data();
    DWORD* aggregates = subscription.aggregates.data();
    COpcClientTime::Argument start(m_request.start);
    COpcClientTime::Argument end(m_request.end);
    const FILETIME interval = COpcClientTime::FileTime(m_request.interval);
    const FILETIME update = COpcClientTime::FileTime(m_request.updateInterval);
    switch (m_request.command)
    {
    case Command::AdviseRaw:
        return m_session.AsyncRead()->AdviseRaw(kTransactionId, start.Get(), interval, count, handles, cancelId,
                                                errors);
    case Command::AdviseProcessed:
        return m_session.AsyncRead()->AdviseProcessed(kTransactionId, start.Get(), interval, count, handles,
                                                      aggregates, m_request.intervals, cancelId, errors);
    case Command::PlaybackRaw:
        return m_session.Playback()->ReadRawWithUpdate(kTransactionId, start.Get(), end.Get(), m_request.maxValues,
                                                       COpcClientTime::FileTime(m_request.duration), update, count,
                                                       handles, cancelId, errors);
    default:
        return m_session.Playback()->ReadProcessedWithUpdate(kTransactionId, start.Get(), end.Get(), interval,
                                                             m_request.intervals, update, count, handles,
                                                             aggregates, cancelId, errors);
    }
}

void COpcClientCommands::StreamCallback(const Subscription& subscription, const COpcCallbackRecord& record)
{
    const COpcCallbackSummary& summary = record.summary;
    std::vector<COpcResultTable> tables;
    const std::string heading = "callback " + std::to_string(summary.sequence) + " (" +
                                COpcCallbackSummary::Name(summary.kind) + "), " +
                                COpcClientTime::Format(summary.arrived, false);
    const OPCHDA_ITEM empty = {};
    for (DWORD i = 0; i < summary.count && i < subscription.items.size(); ++i)
    {
        const std::string& item = subscription.items[i];
        const bool processed = !subscription.aggregateNames.empty();
        const std::string subject = processed ? item + ": " + subscription.aggregateNames[i] : item;
        COpcResultTable table = ValueTable(subject + ", " + heading, record.items ? record.items[i] : empty);
        table.AddProperty("Callback", Cell::Integer(summary.sequence))
            .AddProperty("Received", Cell::Time(summary.arrived))
            .AddProperty("Item", Cell::Text(item));
        if (processed) table.AddProperty("Aggregate", Cell::Text(subscription.aggregateNames[i]));
        if (Accept(record.errors ? record.errors[i] : E_FAIL, "item '" + subject + "', " + heading, table))
            tables.push_back(std::move(table));
    }
    if (summary.resultsLost) m_result.problems.push_back(heading + ": too little memory to copy what it carried");
    if (m_stream && !tables.empty()) m_stream(tables);
}

void COpcClientCommands::Subscribe()
{
    COpcItemHandles handles(m_session, m_request.items);
    Subscription subscription;
    const bool processed = IsProcessed(m_request.command);
    std::vector<DWORD> aggregates;
    std::vector<CatalogueEntry> catalogue;
    if (processed)
    {
        catalogue = AggregateCatalogue();
        for (const std::wstring& name : m_request.aggregates)
            aggregates.push_back(Resolve(name, catalogue, "aggregate"));
    }
    for (DWORD i = 0; i < handles.Count(); ++i)
    {
        const std::string item = COpcClientText::Utf8(handles.ItemId(i));
        if (!processed)
        {
            subscription.handles.push_back(handles.Get()[i]);
            subscription.items.push_back(item);
            continue;
        }
        for (DWORD aggregate : aggregates)
        {
            subscription.handles.push_back(handles.Get()[i]);
            subscription.aggregates.push_back(aggregate);
            subscription.items.push_back(item);
            subscription.aggregateNames.push_back(NameOf(aggregate, catalogue));
        }
    }

    COpcComPtr<COpcDataCallbackSink> sink = COpcDataCallbackSink::Create(true);
    COpcCallbackConnection connection;
    m_session.Check(connection.Advise(m_session.Server(), sink.Get()),
                    "cannot advise a callback on the server's connection point");

    CStopRequest stop;
    DWORD cancelId = 0;
    COpcTaskArray<HRESULT> errors;
    const HRESULT result = RequestSubscription(subscription, &cancelId, errors.Out());
    const DWORD slots = static_cast<DWORD>(subscription.handles.size());
    errors.SetCount(slots);
    m_session.Check(result, std::string(CommandName(m_request.command)) + " of " + Requested() + " failed",
                    COpcClientSession::Topic::TimeRange);
    for (DWORD i = 0; errors && i < slots; ++i)
        if (FAILED(errors[i])) m_result.problems.push_back("item '" + subscription.items[i] + "': " + m_session.Describe(errors[i]));
    if (cancelId == 0) return;
    if (result == OPC_S_UNSUPPORTEDRATE && m_stream)
    {
        COpcResultTable note(std::string(CommandName(m_request.command)) + " of " + Requested());
        note.AddProperty("Cancel ID", Cell::Integer(cancelId)).AddProperty("Result", Cell::Text(CodeName(result)));
        note.SetNote("the server serves the update interval rounded up to whole seconds");
        m_stream({note});
    }

    // Each callback as it arrives, until Ctrl-C, --count or --for.
    const ULONGLONG started = GetTickCount64();
    const ULONGLONG limitMs = m_request.runFor / 10000;
    DWORD received = 0;
    for (;;)
    {
        sink->WaitUntil(
            [&](const COpcDataCallbackSink::Records& records) {
                for (const auto& record : records)
                    if (record->summary.transactionId == kTransactionId) return true;
                return false;
            },
            100);
        for (const auto& record : sink->Take(kTransactionId))
        {
            if (m_request.callbackCount != 0 && received >= m_request.callbackCount) break;
            StreamCallback(subscription, *record);
            ++received;
        }
        if (m_request.callbackCount != 0 && received >= m_request.callbackCount) break;
        if (limitMs != 0 && GetTickCount64() - started >= limitMs) break;
        if (stop.IsSet()) break;
    }

    // A playback that ended by itself has nothing left to cancel.
    IOPCHDA_AsyncRead* async = m_session.AsyncRead();
    if (async->Cancel(cancelId) == S_OK)
    {
        sink->WaitUntil(
            [&](const COpcDataCallbackSink::Records& records) {
                for (const auto& record : records)
                    if (record->summary.kind == COpcCallbackSummary::Kind::CancelComplete &&
                        record->summary.cancelId == cancelId)
                        return true;
                return false;
            },
            kCancelWaitMs);
    }
    connection.Unadvise();
}
