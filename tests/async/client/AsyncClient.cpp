// A client process of the asynchronous tests, against the test host:
//   async_client flood <ready event>
//     advises a sink whose callbacks never return, makes reads that need many
//     callbacks, sets the ready event once the first callback hangs in it,
//     and waits to be killed.
//   async_client stress <seed> <requests> <report file>
//     makes the requests from four threads at once (raw, continued, processed
//     and at-time reads, and updates when the server offers them), cancels
//     some at random moments, answers callbacks slowly or with a failure at
//     random, waits until every request has ended, and checks that each got
//     exactly the callbacks the rules give. It writes one summary line (and
//     each violation) to the report; exit code 0 when there was none.
#include "AsyncTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace OpcAsyncTest;

namespace {

// Runs one of two client modes against the test host, chosen by wmain. The flood mode blocks its
// own callbacks for ever, signals the event its launcher created, and then stays alive until
// killed, which keeps the session and the events its callback refers to valid. The stress mode
// makes random requests from four threads, records each with the answer to its cancel, waits until
// all have ended, and only then compares the sink's timeline with the records. Its threads and
// callbacks share a random generator and result lists under one lock, and the exit code carries
// the verdict.
int Flood(const wchar_t* readyName)
{
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, readyName);
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ready == nullptr) return 2;
    CAsyncSession session;
    if (FAILED(session.Connected())) return 3;
    session.Sink().SetBehaviour([&](const COpcCallbackSummary&) {
        SetEvent(ready);
        WaitForSingleObject(never, INFINITE);  // until the process is killed
        return S_OK;
    });
    OPCHANDLE handles[] = {session.Handle(L"Async.Long", 1), session.Handle(L"Async.Small.1", 2)};
    for (DWORD t = 1; t <= 16; ++t)
    {
        OPCHDA_TIME start = At(T0), end = At(T0 + kLongCount * kSecond);
        DWORD cancelId = 0;
        COpcTaskArray<HRESULT> errors;
        session.Read()->ReadRaw(t, &start, &end, 0, FALSE, 2, handles, &cancelId, errors.Out());
        errors.SetCount(2);
    }
    Sleep(INFINITE);
    return 0;
}

// One request as the client made it and what its cancel answered.
struct CRequest
{
    DWORD transactionId = 0;
    DWORD cancelId = 0;
    bool continued = false;       // a read that may come in several chunks
    LONG expectedValues = -1;     // the values its chunks carry in all (-1: not checked)
    HRESULT cancelled = S_FALSE;  // S_FALSE: not cancelled; else what Cancel answered
};

// One run of the stress mode. m_lock guards m_random, m_made and m_violations while the request
// threads run. After they are joined only callbacks still run beside the main thread, and these
// touch just the generator and the failure counter.
class CStress
{
public:
    // The seed fixes the sequence of random numbers but not the run: threads and callbacks draw
    // from the same generator in whatever order they get the lock.
    CStress(unsigned seed, int requests) : m_random(seed), m_requests(requests) {}

    int Run(const wchar_t* reportPath)
    {
        if (FAILED(m_session.Connected())) return Report(reportPath, "cannot connect");
        // Null when the server does not offer updates; Make then leaves them out of its choice.
        m_update = m_session.Query<IOPCHDA_AsyncUpdate>(IID_IOPCHDA_AsyncUpdate);
        // All handles are fetched before the threads start, because Handle appends to the
        // session's list without a lock; afterwards the threads only read them.
        m_small = {m_session.Handle(L"Async.Small.1", 1), m_session.Handle(L"Async.Small.2", 2)};
        m_long = m_session.Handle(L"Async.Long", 3);
        m_slow = m_session.Handle(L"Async.Slow", 4);
        m_readOnly = m_session.Handle(L"Async.ReadOnly", 5);
        // Set before the first request, so that no callback is answered without it.
        m_session.Sink().SetBehaviour([this](const COpcCallbackSummary&) { return Answer(); });

        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) threads.emplace_back([this, t] { MakeRequests(t); });
        // The joins come before the waiting and checking, which read m_made without the lock.
        for (std::thread& thread : threads) thread.join();
        WaitForTheEnd();
        Check();
        return Report(reportPath, nullptr);
    }

private:
    // Gives a number from 0 to below - 1; below must be at least 1, since 0 would wrap the upper
    // bound. The lock is not recursive, so a caller must not hold it already.
    unsigned Random(unsigned below)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::uniform_int_distribution<unsigned>(0, below - 1)(m_random);
    }

    // Most callbacks answer at once; some slowly, some with a failure.
    HRESULT Answer()
    {
        // Of 20 equally likely results, 0 to 2 delay the answer by up to 29 ms and 17 to 19 fail
        // it. The ranges do not overlap, so a callback is never both slow and failing.
        const unsigned dice = Random(20);
        if (dice < 3) Sleep(Random(30));
        if (dice >= 17)
        {
            // Callbacks can run on several threads at once and m_lock is not held here, hence the
            // interlocked count.
            InterlockedIncrement(&m_failedCallbacks);
            return E_FAIL;
        }
        return S_OK;
    }

    void MakeRequests(int thread)
    {
        // Each thread takes every fourth number, so transaction ids are unique without a shared
        // counter: thread 1 makes requests 2, 6, 10 and so on.
        for (int i = thread; i < m_requests; i += 4)
        {
            CRequest request;
            request.transactionId = static_cast<DWORD>(i + 1);
            const HRESULT made = Make(request);
            if (FAILED(made) || request.cancelId == 0)
            {
                Violation("request " + std::to_string(request.transactionId) + " refused: " + std::to_string(made));
                // A refused request is not recorded, so the later phases neither wait for it nor
                // expect callbacks from it.
                continue;
            }
            if (Random(10) < 3)
            {
                Sleep(Random(25));
                // About three in ten requests are cancelled, after 0 to 24 ms, so the cancel may
                // meet the request waiting, running or already ended. The answer decides which
                // rules Check applies.
                request.cancelled = m_session.Read()->Cancel(request.cancelId);
            }
            // Recorded only after the cancel, so the entry is complete; its callbacks may have
            // arrived long before.
            std::lock_guard<std::mutex> guard(m_lock);
            m_made.push_back(request);
        }
    }

    HRESULT Make(CRequest& request)
    {
        const DWORD id = request.transactionId;
        OPCHDA_TIME start = At(T0), end = At(T0 + kLongCount * kSecond);
        COpcTaskArray<HRESULT> errors;
        // The sixth choice, the update, can be drawn only when the server offers the interface.
        switch (Random(m_update ? 6 : 5))
        {
        // The number of values is left unchecked, because the updates below write to Async.Small.1
        // and may change what this read finds.
        case 0:
            return m_session.Read()->ReadRaw(id, &start, &end, 0, FALSE, 2, m_small.data(), &request.cancelId,
                                             errors.Out());
        case 1:
        {
            const DWORD limits[] = {0, 4000, 10000};
            const DWORD limit = limits[Random(3)];
            request.continued = true;
            // The series ends one second before the end of the range, so a read without a limit
            // must carry all 25,000 values. With a limit of 4,000 exactly that many are expected,
            // added up over the chunks.
            request.expectedValues = limit == 0 ? kLongCount : static_cast<LONG>(limit);
            return m_session.Read()->ReadRaw(id, &start, &end, limit, FALSE, 1, &m_long, &request.cancelId,
                                             errors.Out());
        }
        case 2:
        {
            DWORD aggregates[] = {OPCHDA_AVERAGE, OPCHDA_MAXIMUM};
            OPCHDA_TIME to = At(T0 + 50 * kSecond);
            return m_session.Read()->ReadProcessed(id, &start, &to, Ft(10 * kSecond), 2, m_small.data(), aggregates,
                                                   &request.cancelId, errors.Out());
        }
        case 3:
        {
            // Both times fall between stored values, 5 s between those at 0 and 10 s, and 25 s
            // between those at 20 and 30 s.
            FILETIME times[] = {Ft(T0 + 5 * kSecond), Ft(T0 + 25 * kSecond)};
            return m_session.Read()->ReadAtTime(id, 2, times, 1, &m_slow, &request.cancelId, errors.Out());
        }
        case 4:
        {
            OPCHDA_TIME to = At(T0 + 40 * kSecond);
            return m_session.Read()->ReadRaw(id, &start, &to, 0, FALSE, 1, &m_slow, &request.cancelId, errors.Out());
        }
        default:
        {
            // One item takes edits and the other refuses each of them. The request must still be
            // accepted as a whole and answered by one callback.
            OPCHANDLE handles[] = {m_small[0], m_readOnly};
            FILETIME times[] = {Ft(T0 + 7 * kSecond), Ft(T0 + 7 * kSecond)};
            VARIANT values[2];
            for (VARIANT& value : values)
            {
                VariantInit(&value);
                V_VT(&value) = VT_R8;
                V_R8(&value) = 1.5;
            }
            DWORD qualities[] = {OPC_QUALITY_GOOD, OPC_QUALITY_GOOD};
            return m_update->InsertReplace(id, 2, handles, times, values, qualities, &request.cancelId, errors.Out());
        }
        }
    }

    // A request has ended when its last callback or its OnCancelComplete is
    // in; one cancelled while it waited ends with nothing, so the wait for
    // those ends with a marker request made after every other.
    void WaitForTheEnd()
    {
        for (const CRequest& request : m_made)
        {
            // Only a cancel that returned S_OK may leave a request without any callback, so
            // waiting for it here could run into the full minute for nothing.
            const bool mayEndSilently = request.cancelled == S_OK;
            if (!mayEndSilently && !m_session.WaitForEnd(request.transactionId, request.cancelId, 60000))
                Violation("request " + std::to_string(request.transactionId) + " never ended");
        }
        // Request ids run from 1 to m_requests, so the marker cannot clash: 200 requests give
        // 1200. It is not added to m_made, so Check does not judge its callback.
        const DWORD marker = static_cast<DWORD>(m_requests + 1000);
        OPCHDA_TIME start = At(T0), end = At(T0 + 40 * kSecond);
        DWORD cancelId = 0;
        COpcTaskArray<HRESULT> errors;
        m_session.Read()->ReadRaw(marker, &start, &end, 0, FALSE, 2, m_small.data(), &cancelId, errors.Out());
        if (!m_session.WaitForEnd(marker, 0, 60000)) Violation("the marker request never ended");
        Sleep(500);  // an OnCancelComplete already sent may still be on the wire
    }

    void Check()
    {
        const std::vector<COpcCallbackSummary> timeline = m_session.Timeline();
        m_callbacks = timeline.size();
        std::map<DWORD, const CRequest*> byCancelId;
        // The map keeps pointers into m_made, which holds because nothing is appended after the
        // threads are joined. emplace does not replace an existing entry, and that is how a
        // repeated cancel id shows.
        for (const CRequest& request : m_made)
            if (!byCancelId.emplace(request.cancelId, &request).second)
                Violation("cancel id " + std::to_string(request.cancelId) + " handed out twice");
        std::map<DWORD, std::vector<COpcCallbackSummary>> data;
        std::map<DWORD, int> cancels;
        for (const COpcCallbackSummary& s : timeline)
        {
            if (s.kind != Kind::CancelComplete)
            {
                data[s.transactionId].push_back(s);
                continue;
            }
            ++m_cancelCompletes;
            if (!byCancelId.count(s.cancelId))
                Violation("OnCancelComplete for an id of no request: " + std::to_string(s.cancelId));
            ++cancels[s.cancelId];
        }
        for (const CRequest& request : m_made)
        {
            const std::string name = "request " + std::to_string(request.transactionId);
            // Indexing creates an empty list for a request without callbacks, which then counts as
            // zero last callbacks below.
            const std::vector<COpcCallbackSummary>& chunks = data[request.transactionId];
            size_t ends = 0;
            LONG values = 0;
            for (size_t k = 0; k < chunks.size(); ++k)
            {
                values += static_cast<LONG>(chunks[k].values);
                if (!chunks[k].EndsRequest()) continue;
                ++ends;
                // Chunks are in order of arrival, so one that ends the request must also be the
                // last in the list.
                if (k + 1 != chunks.size()) Violation(name + ": a chunk after its last one");
            }
            const int cancelCompletes = cancels[request.cancelId];
            // After a successful cancel, a continued read may already have delivered some chunks
            // but not its last, and a one-shot request nothing. No OnCancelComplete is accepted as
            // well as one, because a request cancelled while it waited ends silently.
            if (request.cancelled == S_OK)
            {
                ++m_cancelled;
                if (ends != 0) Violation(name + ": its last data after its cancel returned S_OK");
                if (!request.continued && !chunks.empty()) Violation(name + ": a one-shot answer after its cancel");
                if (cancelCompletes > 1) Violation(name + ": more than one OnCancelComplete");
                continue;
            }
            // From here the cancel was not made or came too late, so the request must have run to
            // its normal end exactly once.
            if (ends != 1) Violation(name + ": " + std::to_string(ends) + " last callbacks");
            if (cancelCompletes != 0) Violation(name + ": OnCancelComplete without a successful cancel");
            if (!request.continued && chunks.size() != 1)
                Violation(name + ": " + std::to_string(chunks.size()) + " callbacks");
            if (request.expectedValues >= 0 && values != request.expectedValues)
                Violation(name + ": " + std::to_string(values) + " values of " + std::to_string(request.expectedValues));
        }
    }

    // Takes m_lock itself, so it must not be called while the lock is held.
    void Violation(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_violations.push_back(text);
    }

    // Returns 4 when the report cannot be opened, 1 after a failed connection or any violation,
    // and 0 otherwise.
    int Report(const wchar_t* path, const char* failure)
    {
        FILE* file = _wfopen(path, L"w");
        if (file == nullptr) return 4;
        if (failure != nullptr) std::fprintf(file, "failed: %s\n", failure);
        else
            std::fprintf(file,
                         "requests %u, callbacks %u, cancelled %d, OnCancelComplete %d, failing callbacks %ld, "
                         "updates %s, violations %u\n",
                         static_cast<unsigned>(m_made.size()), static_cast<unsigned>(m_callbacks), m_cancelled,
                         m_cancelCompletes, m_failedCallbacks, m_update ? "yes" : "not offered",
                         static_cast<unsigned>(m_violations.size()));
        // Prints the first 20 violations at most; the summary line above gives the full number.
        for (size_t i = 0; i < m_violations.size() && i < 20; ++i) std::fprintf(file, "  %s\n", m_violations[i].c_str());
        std::fclose(file);
        return failure == nullptr && m_violations.empty() ? 0 : 1;
    }

    std::mt19937 m_random;
    const int m_requests;
    std::mutex m_lock;
    // Declared after m_random and m_lock, so it is destroyed before them: its destructor ends the
    // advise, and until then a callback may still need both in Answer.
    CAsyncSession m_session;
    COpcComPtr<IOPCHDA_AsyncUpdate> m_update;
    std::vector<OPCHANDLE> m_small;
    OPCHANDLE m_long = 0;
    OPCHANDLE m_slow = 0;
    OPCHANDLE m_readOnly = 0;
    std::vector<CRequest> m_made;
    std::vector<std::string> m_violations;
    size_t m_callbacks = 0;
    int m_cancelled = 0;
    int m_cancelCompletes = 0;
    LONG m_failedCallbacks = 0;
};

} // namespace

int wmain(int argc, wchar_t** argv)
{
    // In the multithreaded apartment callbacks arrive on COM's own threads, so the main thread can
    // sleep or join without pumping messages, and the request threads can use the same interface
    // pointers.
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 5;
    // Stays 2 when the arguments fit neither mode.
    int result = 2;
    if (argc == 3 && std::wstring(argv[1]) == L"flood") result = Flood(argv[2]);
    else if (argc == 5 && std::wstring(argv[1]) == L"stress")
        result = CStress(static_cast<unsigned>(_wtoi(argv[2])), _wtoi(argv[3])).Run(argv[4]);
    // The session of either mode is already destroyed here, the CStress temporary at the end of
    // its statement, so its interfaces are released before COM shuts down.
    CoUninitialize();
    return result;
}
