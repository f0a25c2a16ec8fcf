// Deliveries to many server objects at once: one object's callbacks come one
// at a time and in their order, and clients that hang inside their callbacks
// hold one delivery thread each while every other client is still served.
#include "server/AsyncTestSink.h"
#include "server/ServerTestSupport.h"

#include <memory>

namespace
{

using namespace ServerTest;

// Well inside the ten seconds a held test sink waits before it lets go by
// itself, so a client served only after that counts as not served.
const DWORD SERVED_WITHIN_MS = 5000;

// A client of the fixture's historian with its own sink and a handle on Plant/Temp.
struct AsyncClient
{
    Client client;
    COpcComPtr<IOPCHDA_AsyncRead> read;
    CAsyncTestSink sink;
    std::unique_ptr<CAdvised> advised;
    std::vector<OPCHANDLE> handles;

    void Reset()
    {
        advised.reset();
        read.Reset();
        client.Reset();
    }

    std::vector<DWORD> TransactionIds() const
    {
        std::vector<DWORD> ids;
        for (const Callback& call : sink.Calls()) ids.push_back(call.transactionId);
        return ids;
    }
};

class AsyncDeliveryTest : public ServerFixture
{
protected:
    void TearDown() override
    {
        EXPECT_TRUE(WaitUntilNothingPending());
        for (auto& added : clients) added->Reset();
        for (auto& added : clients)
        {
            EXPECT_EQ(0, added->sink.References()) << "a sink was left referenced";
            EXPECT_EQ(1, added->sink.MostAtOnce()) << "one object's callbacks overlapped";
        }
        ServerFixture::TearDown();
    }

    AsyncClient& AddClient()
    {
        clients.push_back(std::make_unique<AsyncClient>());
        AsyncClient& added = *clients.back();
        added.client = Connect();
        EXPECT_EQ(S_OK, added.client.unknown.As(IID_IOPCHDA_AsyncRead, added.read));
        added.advised.reset(new CAdvised(added.client.unknown.Get(), &added.sink));
        EXPECT_EQ(S_OK, added.advised->result);
        added.handles = added.client.Handles({L"Plant/Temp"});
        return added;
    }

    // A raw read of Plant/Temp over the fixture's hour.
    static void ReadTemp(AsyncClient& reader, DWORD transactionId)
    {
        OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);
        DWORD cancelId = 0;
        HRESULT* errors = nullptr;
        ASSERT_EQ(S_OK, reader.read->ReadRaw(transactionId, &start, &end, 0, FALSE, 1, reader.handles.data(),
                                             &cancelId, &errors));
        ::CoTaskMemFree(errors);
    }

    bool WaitUntilNothingPending()
    {
        for (int i = 0; i < 2000; ++i)
        {
            if (historian->GetPendingCount() == 0) return true;
            ::Sleep(5);
        }
        return false;
    }

    // Every callback the sink received: the read's three values, all good.
    static void ExpectWholeReads(const AsyncClient& reader)
    {
        for (const Callback& call : reader.sink.Calls())
        {
            SCOPED_TRACE(call.transactionId);
            EXPECT_EQ("read", call.kind);
            EXPECT_EQ(S_OK, call.status);
            ASSERT_EQ(1u, call.entries.size());
            EXPECT_EQ((std::vector<double>{10.0, 20.0, 30.0}), call.entries[0].values);
        }
    }

    std::vector<std::unique_ptr<AsyncClient>> clients;
};

TEST_F(AsyncDeliveryTest, AClientHeldInACallbackKeepsItsOtherResultsWaitingInOrder)
{
    // No thread counts as stalled here: only the one-at-a-time rule is at work.
    historian->GetDeliveryPool().SetStallThreshold(600000);
    AsyncClient& held = AddClient();
    AsyncClient& served = AddClient();
    held.sink.Hold();
    const std::vector<DWORD> heldIds = {1, 2, 3, 4, 5, 6};
    for (DWORD id : heldIds) ReadTemp(held, id);
    ASSERT_TRUE(held.sink.WaitUntilEntered());

    for (DWORD id = 11; id <= 13; ++id) ReadTemp(served, id);
    EXPECT_TRUE(served.sink.WaitForCalls(3, SERVED_WITHIN_MS)) << "the other results of one client hold no threads";
    EXPECT_EQ(1u, held.sink.Calls().size());

    held.sink.Let();
    ASSERT_TRUE(held.sink.WaitForCalls(heldIds.size()));
    ASSERT_TRUE(WaitUntilNothingPending());
    EXPECT_EQ(heldIds, held.TransactionIds());
    EXPECT_EQ((std::vector<DWORD>{11, 12, 13}), served.TransactionIds());
    ExpectWholeReads(held);
    ExpectWholeReads(served);
}

TEST_F(AsyncDeliveryTest, MoreHungClientsThanDeliveryThreadsLeaveTheOthersServed)
{
    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    historian->GetDeliveryPool().SetStallThreshold(50);

    // Each hung in its first callback, with a second result behind it; the
    // fifth and later are entered only once the earlier ones count as stalled.
    const size_t hungCount = COpcThreadPool::MAX_THREADS + 2;
    std::vector<AsyncClient*> hung;
    for (size_t i = 0; i < hungCount; ++i)
    {
        hung.push_back(&AddClient());
        hung.back()->sink.Hold();
        ReadTemp(*hung.back(), 1);
        ReadTemp(*hung.back(), 2);
    }
    for (AsyncClient* client : hung) ASSERT_TRUE(client->sink.WaitUntilEntered(SERVED_WITHIN_MS));

    AsyncClient& served = AddClient();
    for (DWORD id = 11; id <= 13; ++id) ReadTemp(served, id);
    EXPECT_TRUE(served.sink.WaitForCalls(3, SERVED_WITHIN_MS));

    for (AsyncClient* client : hung) client->sink.Let();
    for (AsyncClient* client : hung) ASSERT_TRUE(client->sink.WaitForCalls(2));
    ASSERT_TRUE(WaitUntilNothingPending());
    ::Sleep(50);
    for (AsyncClient* client : hung)
    {
        EXPECT_EQ((std::vector<DWORD>{1, 2}), client->TransactionIds());
        ExpectWholeReads(*client);
    }
    EXPECT_EQ((std::vector<DWORD>{11, 12, 13}), served.TransactionIds());
    ExpectWholeReads(served);

    for (auto& added : clients) added->Reset();
    EXPECT_EQ(0u, check.Outstanding()) << check.Describe();
}

} // namespace
