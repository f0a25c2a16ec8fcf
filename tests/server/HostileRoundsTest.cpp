// Repeated identical rounds of hostile calls on one server object in this
// process: what the server keeps is bounded, so its memory levels off, and
// once the client and the historian are gone no task-allocator block of any
// round is left.
#include "hostile/HostileSupport.h"
#include "server/ServerTestSupport.h"

#include <psapi.h>

namespace
{

using namespace ServerTest;

class HostileRoundsTest : public ServerFixture
{
protected:
    // The items the hostile mix names, with values where it reads.
    void DeclareHostileItems()
    {
        ASSERT_NE(nullptr, historian->CreateItem(OpcHostile::kDenseItem, 7));
        ASSERT_NE(nullptr, historian->CreateItem(L"Plant_Area2_Batch_Recipe", 8));
        for (DWORD handle : {7u, 8u})
        {
            for (ULONGLONG i = 0; i < 2000; ++i)
            {
                host.values[handle].push_back(
                    {GOOD, OpcHostile::kMay2024 + i * 10 * SECOND, static_cast<double>(i)});
            }
        }
    }

    static SIZE_T PrivateBytes()
    {
        PROCESS_MEMORY_COUNTERS_EX counters = {};
        counters.cb = sizeof(counters);
        ::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                               sizeof(counters));
        // Both are the process's private commit; wine fills in only the older field.
        return counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
    }
};

TEST_F(HostileRoundsTest, IdenticalRoundsLevelOffAndLeaveNothingBehind)
{
    DeclareHostileItems();
    CTaskMemoryCheck memory;
    ASSERT_TRUE(memory.IsRegistered());

    const unsigned seed = 20261218;
    const int rounds = 6;
    std::vector<SIZE_T> privateBytes;
    {
        OpcHostile::Session session;
        session.server = client.server;
        session.read = client.read;
        session.update = client.update;
        session.annotations = client.annotations;
        for (int round = 0; round < rounds; ++round)
        {
            // The same calls every round: a fresh caller with the same seed.
            OpcHostile::CHostileCaller caller(seed);
            for (int call = 0; call < 400; ++call)
            {
                std::string problem;
                ASSERT_TRUE(caller.CallOnce(session, problem)) << "round " << round << ", call " << call << ": "
                                                               << problem;
            }
            privateBytes.push_back(PrivateBytes());
        }
    }
    const SIZE_T margin = 16u * 1024 * 1024;
    EXPECT_LT(privateBytes[rounds - 1], privateBytes[rounds - 4] + margin) << "the process grew over the last rounds";

    // The client's end stops the historian, which frees the annotation store too.
    client.Reset();
    factory->Release();
    factory = nullptr;
    EXPECT_EQ(0u, memory.Outstanding()) << memory.Describe();
    factory = new COpcClassFactory(entry);
    client = Connect();
}

} // namespace
