// The clients' side of asynchronous requests out of process: a sink advised
// after the request, no sink at all, a client process killed with requests in
// flight, several client processes stressing the host at once (each counts
// its own callbacks against the rules), and the command-line client, whose
// --async prints what its synchronous commands print.
#include "AsyncTestSupport.h"
#include "tools/ClientProcessSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

using namespace OpcAsyncTest;
using OpcTestProcess::CChildProcess;

namespace {

class AsyncClientsTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(HostRegistered()) << "the proxy or the host could not be registered"; }
};

DWORD ReadSmall(CAsyncSession& session, DWORD transactionId, OPCHANDLE handle)
{
    OPCHDA_TIME start = At(T0), end = At(T0 + kSmallCount * kSmallStep);
    DWORD cancelId = 0;
    COpcTaskArray<HRESULT> errors;
    const HRESULT result =
        session.Read()->ReadRaw(transactionId, &start, &end, 0, FALSE, 1, &handle, &cancelId, errors.Out());
    errors.SetCount(1);
    return SUCCEEDED(result) ? cancelId : 0;
}

// The host still serves: a new client's asynchronous and synchronous reads answer in full.
void ExpectServing()
{
    CAsyncSession session;
    ASSERT_EQ(S_OK, session.Connected());
    OPCHANDLE handle = session.Handle(L"Async.Small.1", 1);
    ASSERT_NE(0u, ReadSmall(session, 1, handle));
    ASSERT_TRUE(session.WaitForEnd(1)) << "a pool thread is still blocked";
    Records records = session.Sink().Take(1);
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(static_cast<DWORD>(kSmallCount), records[0]->items[0].dwCount);

    OPCHDA_TIME start = At(T0), end = At(T0 + kSmallCount * kSmallStep);
    COpcTaskArray<OPCHDA_ITEM> items;
    COpcTaskArray<HRESULT> errors;
    ASSERT_EQ(S_OK, session.SyncRead()->ReadRaw(&start, &end, 0, FALSE, 1, &handle, items.Out(), errors.Out()));
    items.SetCount(1);
    errors.SetCount(1);
    EXPECT_EQ(static_cast<DWORD>(kSmallCount), items[0].dwCount);
}

std::string ReadText(const std::wstring& path)
{
    std::ifstream file(path.c_str());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

size_t Occurrences(const std::string& text, const std::string& word)
{
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

const wchar_t kServer[] = L"--server {C6C42E1A-EA80-4D89-9167-20073262820B} ";

} // namespace

TEST_F(AsyncClientsTest, ASinkAdvisedAfterTheRequestButBeforeItsDeliveryReceivesIt)
{
    const bool ran = RepeatWhileBusy([] {
        CAsyncSession session(false);
        CBusyMessageThread busy;
        const DWORD held = busy.Start(session, 1);
        const DWORD queued = ReadSmall(session, 50, session.Handle(L"Async.Small.1", 2));
        const HRESULT advised = session.Advise();
        if (!busy.StillBusy())
        {
            Sleep(10000);  // the reads, advised too late or not, have ended
            return false;
        }
        EXPECT_NE(0u, held);
        EXPECT_NE(0u, queued);
        EXPECT_EQ(S_OK, advised);
        EXPECT_TRUE(session.WaitForEnd(1));
        EXPECT_TRUE(session.WaitForEnd(50));
        EXPECT_EQ(1u, session.Sink().Take(50).size());
        return true;
    });
    // Without such a run the stage cannot be reached on this machine now; nothing is wrong with the server.
    if (!ran) GTEST_SKIP() << "no sink was advised while the message thread was busy";
}

TEST_F(AsyncClientsTest, WithoutASinkARequestIsAcceptedAndItsResultDropped)
{
    CAsyncSession session(false);
    CAsyncSession other;
    ASSERT_EQ(S_OK, session.Connected());
    ASSERT_EQ(S_OK, other.Connected());
    const OPCHANDLE handle = session.Handle(L"Async.Small.1", 1);
    const DWORD dropped = ReadSmall(session, 1, handle);
    ASSERT_NE(0u, dropped) << "accepted while no sink is advised";

    // A later request has been answered, and the pool has had ample time for
    // the earlier one: its result was dropped and its request has ended.
    ASSERT_NE(0u, ReadSmall(other, 9, other.Handle(L"Async.Small.1", 9)));
    ASSERT_TRUE(other.WaitForEnd(9));
    Sleep(500);
    EXPECT_EQ(E_FAIL, session.Read()->Cancel(dropped));

    ASSERT_EQ(S_OK, session.Advise());
    ASSERT_NE(0u, ReadSmall(session, 2, handle));
    ASSERT_TRUE(session.WaitForEnd(2));
    for (const COpcCallbackSummary& s : session.Timeline())
    {
        EXPECT_EQ(2u, s.transactionId) << "the dropped result never arrives";
        EXPECT_NE(Kind::CancelComplete, s.kind);
    }
}

TEST_F(AsyncClientsTest, AClientKilledWithRequestsInFlightLeavesTheHostServingTheNext)
{
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, L"OpcHdaAsyncTest.FloodReady");
    ResetEvent(ready);
    {
        CChildProcess flood(L"async_client", L"flood OpcHdaAsyncTest.FloodReady");
        ASSERT_TRUE(flood.Started());
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready, kPatience)) << "its first callback hangs in its sink";
        flood.Kill();
    }
    CloseHandle(ready);
    EXPECT_TRUE(HostIsRunning());
    ExpectServing();
}

TEST_F(AsyncClientsTest, SeveralClientProcessesGetExactlyTheCallbacksTheRulesGive)
{
    const int kClients = 4;
    const int kRequests = 60;
    std::vector<std::unique_ptr<CChildProcess>> clients;
    std::vector<std::wstring> reports;
    for (int i = 0; i < kClients; ++i)
    {
        reports.push_back(OpcTestProcess::BinaryDirectory() + L"async_stress_" + std::to_wstring(i) + L".txt");
        DeleteFileW(reports.back().c_str());
        clients.emplace_back(new CChildProcess(L"async_client", L"stress " + std::to_wstring(i + 1) + L" " +
                                                                    std::to_wstring(kRequests) + L" \"" +
                                                                    reports.back() + L"\""));
        ASSERT_TRUE(clients.back()->Started());
    }
    for (int i = 0; i < kClients; ++i)
    {
        const DWORD exitCode = clients[i]->Wait(240000);
        const std::string report = ReadText(reports[i]);
        std::printf("stress client %d: %s", i + 1, report.c_str());
        EXPECT_EQ(0u, exitCode) << report;
        DeleteFileW(reports[i].c_str());
    }
    ExpectServing();
}

TEST_F(AsyncClientsTest, TheCommandLineClientPrintsAsynchronousAnswersAsItsSynchronousOnes)
{
    const std::wstring commands[] = {
        L"read-raw Async.Long Async.Small.1 --start 2020-01-01T00:00:00Z --end 2020-01-01T02:00:00Z --csv",
        L"read-processed Async.Small.1 --aggregate Average,Maximum --interval 20s --start 2020-01-01T00:00:00Z "
        L"--end 2020-01-01T00:01:00Z --csv",
        L"read-at-time Async.Small.2 --at 2020-01-01T00:00:05Z --at 2020-01-01T00:00:30Z --json",
        L"annotations Async.Small.2 --start 2020-01-01T00:00:00Z --end 2020-01-01T00:01:00Z --json",
        L"update replace Async.Small.1 --value 7 --at 2020-01-01T00:00:10Z --csv",
    };
    for (const std::wstring& command : commands)
    {
        SCOPED_TRACE(std::string(command.begin(), command.end()));
        const auto synchronous = OpcClientProcessTest::RunClient(kServer + command);
        const auto asynchronous = OpcClientProcessTest::RunClient(kServer + command + L" --async");
        EXPECT_EQ(0u, synchronous.status) << synchronous.err;
        EXPECT_EQ(0u, asynchronous.status) << asynchronous.err;
        // Not EXPECT_EQ: a difference of thousands of lines would be diffed line by line.
        EXPECT_TRUE(synchronous.out == asynchronous.out) << asynchronous.out.substr(0, 2000);
        EXPECT_FALSE(asynchronous.out.empty());
    }

    // --verbose adds the callbacks: the long read came in three chunks (where
    // the synchronous read stops at one reply's 10000 values).
    const auto verbose = OpcClientProcessTest::RunClient(
        std::wstring(kServer) + L"read-raw Async.Long --start 2020-01-01T00:00:00Z --end 2020-01-02 --async --verbose");
    EXPECT_EQ(0u, verbose.status) << verbose.err;
    EXPECT_EQ(3u, Occurrences(verbose.out, "OnReadComplete")) << verbose.out;
}
