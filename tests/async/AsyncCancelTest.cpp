// Cancelling asynchronous requests out of process, in each stage a request
// passes: still queued behind another, executing, on
// its way (a continued read between two chunks), and after its last
// callback; ids of another server object or of no request at all. A cancel
// that returns S_OK is followed by no data callback, and by exactly one
// OnCancelComplete when it found the request executed or on its way.
#include "AsyncTestSupport.h"

#include <gtest/gtest.h>

#include <set>

using namespace OpcAsyncTest;

namespace {

class AsyncCancelTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(HostRegistered()) << "the proxy or the host could not be registered"; }
};

// A raw read of the whole item; its cancel id (0 when it was not queued).
DWORD ReadAll(CAsyncSession& session, DWORD transactionId, OPCHANDLE handle, DWORD limit = 0)
{
    OPCHDA_TIME start = At(T0), end = At(T0 + kLongCount * kSecond);
    DWORD cancelId = 0;
    COpcTaskArray<HRESULT> errors;
    const HRESULT result =
        session.Read()->ReadRaw(transactionId, &start, &end, limit, FALSE, 1, &handle, &cancelId, errors.Out());
    errors.SetCount(1);
    return SUCCEEDED(result) ? cancelId : 0;
}

struct Counted
{
    size_t data = 0;     // data callbacks of the transaction
    size_t cancels = 0;  // OnCancelComplete with its cancel id
};

Counted Count(const CAsyncSession& session, DWORD transactionId, DWORD cancelId)
{
    Counted counted;
    for (const COpcCallbackSummary& s : session.Timeline())
    {
        if (s.kind == Kind::CancelComplete) counted.cancels += s.cancelId == cancelId ? 1 : 0;
        else counted.data += s.transactionId == transactionId ? 1 : 0;
    }
    return counted;
}

// The callbacks in order of arrival, for a failure's message.
std::string Describe(const CAsyncSession& session)
{
    std::string text;
    for (const COpcCallbackSummary& s : session.Timeline())
        text += std::string("\n  ") + COpcCallbackSummary::Name(s.kind) + " transaction " +
                std::to_string(s.transactionId) + " cancel id " + std::to_string(s.cancelId) + " values " +
                std::to_string(s.values) + (s.moreData ? " (more data)" : "");
    return text;
}

// Waits for a request made after the others, so that what they would have
// sent has been sent: the message thread runs requests in order, and a
// cancelled one's OnCancelComplete leaves before the thread takes the next.
void Settle(CAsyncSession& session, OPCHANDLE handle)
{
    const DWORD marker = 0xFEED;
    ASSERT_NE(0u, ReadAll(session, marker, handle));
    ASSERT_TRUE(session.WaitForEnd(marker));
}

} // namespace

TEST_F(AsyncCancelTest, AQueuedRequestIsDroppedWithoutACallback)
{
    const bool ran = RepeatWhileBusy([] {
        CAsyncSession session;
        const OPCHANDLE small = session.Handle(L"Async.Small.1", 2);
        CBusyMessageThread busy;
        const DWORD blocker = busy.Start(session, 1);
        EXPECT_NE(0u, blocker) << "long reads keep the message thread busy";
        const DWORD queued = ReadAll(session, 50, small);
        const HRESULT cancelled = session.Read()->Cancel(queued);
        const HRESULT again = session.Read()->Cancel(queued);
        const bool inTime = busy.StillBusy();
        EXPECT_TRUE(session.WaitForEnd(1));
        Settle(session, small);
        if (!inTime) return false;

        EXPECT_NE(0u, queued);
        EXPECT_EQ(S_OK, cancelled);
        EXPECT_EQ(E_FAIL, again) << "a second cancel finds nothing";
        const Counted counted = Count(session, 50, queued);
        EXPECT_EQ(0u, counted.data);
        EXPECT_EQ(0u, counted.cancels) << "nothing of it was on its way" << Describe(session);
        EXPECT_EQ(1u, Count(session, 1, blocker).data);
        return true;
    });
    // Without such a run the stage cannot be reached on this machine now; nothing is wrong with the server.
    if (!ran) GTEST_SKIP() << "no request was made while the message thread was busy";
}

TEST_F(AsyncCancelTest, ARequestCancelledWhileItExecutesEndsWithOneOnCancelComplete)
{
    const bool ran = RepeatWhileBusy([] {
        CAsyncSession session;
        const OPCHANDLE small = session.Handle(L"Async.Small.1", 2);
        CBusyMessageThread busy;
        const DWORD executing = busy.Start(session, 1);
        EXPECT_NE(0u, executing);
        const HRESULT cancelled = session.Read()->Cancel(executing);
        const bool inTime = busy.StillBusy();
        EXPECT_TRUE(session.WaitForEnd(1, executing));
        Settle(session, small);
        if (!inTime) return false;

        EXPECT_EQ(S_OK, cancelled);
        const Counted counted = Count(session, 1, executing);
        EXPECT_EQ(0u, counted.data) << "no data callback after the cancel returned S_OK";
        EXPECT_EQ(1u, counted.cancels) << Describe(session);
        return true;
    });
    // Without such a run the stage cannot be reached on this machine now; nothing is wrong with the server.
    if (!ran) GTEST_SKIP() << "no cancel was made while the read ran";
}

TEST_F(AsyncCancelTest, AContinuedReadCancelledDuringAChunkSendsNoFurtherChunk)
{
    CAsyncSession session;
    ASSERT_EQ(S_OK, session.Connected());
    const OPCHANDLE longItem = session.Handle(L"Async.Long", 1);
    const OPCHANDLE small = session.Handle(L"Async.Small.1", 2);

    // The first chunk's callback waits until the test has cancelled.
    HANDLE cancelled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE inCallback = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    session.Sink().SetBehaviour([&](const COpcCallbackSummary& s) {
        if (s.transactionId == 1 && s.sequence == 1)
        {
            SetEvent(inCallback);
            WaitForSingleObject(cancelled, kPatience);
        }
        return S_OK;
    });
    const DWORD cancelId = ReadAll(session, 1, longItem);
    ASSERT_NE(0u, cancelId);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(inCallback, kPatience));
    EXPECT_EQ(S_OK, session.Read()->Cancel(cancelId)) << "the read is on its way until its last chunk";
    SetEvent(cancelled);
    ASSERT_TRUE(session.WaitForEnd(1, cancelId));
    session.Sink().SetBehaviour(nullptr);
    Settle(session, small);

    const Counted counted = Count(session, 1, cancelId);
    EXPECT_EQ(1u, counted.data) << "only the chunk that had started";
    EXPECT_EQ(1u, counted.cancels);
    const std::vector<COpcCallbackSummary> timeline = session.Timeline();
    ASSERT_GE(timeline.size(), 2u);
    EXPECT_TRUE(timeline[0].moreData);
    EXPECT_EQ(Kind::CancelComplete, timeline[1].kind);
    CloseHandle(cancelled);
    CloseHandle(inCallback);
}

TEST_F(AsyncCancelTest, CancelFailsForEndedRequestsUnknownIdsAndAnotherObjectsIds)
{
    const bool ran = RepeatWhileBusy([] {
        CAsyncSession first;
        CAsyncSession second;
        const OPCHANDLE mine = first.Handle(L"Async.Small.1", 1);
        const OPCHANDLE theirs = second.Handle(L"Async.Small.2", 2);

        // Requests of both objects while the message thread is busy: all queued.
        CBusyMessageThread busy;
        EXPECT_NE(0u, busy.Start(first, 1));
        std::set<DWORD> ids;
        std::vector<DWORD> firstIds;
        for (DWORD t = 10; t < 15; ++t)
        {
            firstIds.push_back(ReadAll(first, t, mine));
            ids.insert(firstIds.back());
            ids.insert(ReadAll(second, t, theirs));
        }
        std::vector<HRESULT> foreign;
        for (DWORD id : firstIds) foreign.push_back(second.Read()->Cancel(id));
        const HRESULT unknown = first.Read()->Cancel(0x7FFFFFF0);
        const bool inTime = busy.StillBusy();

        // Every request of both objects still ends with its callback.
        for (DWORD t = 10; t < 15; ++t)
        {
            EXPECT_TRUE(first.WaitForEnd(t));
            EXPECT_TRUE(second.WaitForEnd(t));
        }
        EXPECT_TRUE(first.WaitForEnd(1));
        if (!inTime) return false;

        EXPECT_EQ(10u, ids.size()) << "cancel ids never repeat across objects";
        EXPECT_EQ(0u, ids.count(0));
        for (HRESULT result : foreign) EXPECT_EQ(E_FAIL, result) << "another object's id";
        EXPECT_EQ(E_FAIL, unknown) << "an id no request had";
        // An ended request's id cancels nothing and brings no OnCancelComplete.
        for (DWORD id : firstIds) EXPECT_EQ(E_FAIL, first.Read()->Cancel(id));
        Settle(first, mine);
        for (const COpcCallbackSummary& s : first.Timeline()) EXPECT_NE(Kind::CancelComplete, s.kind);
        for (const COpcCallbackSummary& s : second.Timeline()) EXPECT_NE(Kind::CancelComplete, s.kind);
        return true;
    });
    // Without such a run the stage cannot be reached on this machine now; nothing is wrong with the server.
    if (!ran) GTEST_SKIP() << "no request was made while the message thread was busy";
}
