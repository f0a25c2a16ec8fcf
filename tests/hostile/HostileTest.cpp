// Hostile clients against the demo host, out of process: malformed calls on
// every synchronous method, several client processes at once, clients killed
// mid-call, the oversized request and repeated rounds of all of it. After
// each phase a new client connects and a plain read answers as before.
// Seeded (OPC_HOSTILE_SEED replays another seed) and bounded in calls.
#include "HostileSupport.h"
#include "support/ProcessSupport.h"
#include "support/RandomSamples.h"

#include <gtest/gtest.h>

#include <psapi.h>

#include <memory>
#include <thread>

using namespace OpcHostile;
using OpcTestProcess::BinaryDirectory;
using OpcTestProcess::RunToEnd;

namespace {

unsigned Seed()
{
    return RandomSamples::SeedFrom("OPC_HOSTILE_SEED", 20261218u);
}

// A hostile client process; killed when it is still running at the end of its scope.
class CClientProcess : public OpcTestProcess::CChildProcess
{
public:
    explicit CClientProcess(const std::wstring& arguments) : CChildProcess(L"hostile_client", arguments) {}
};

class HostileTest : public ::testing::Test
{
protected:
    // The attacks fill the annotation store; neither they nor a demo run see the other's.
    static void RemoveDemoJournal() { ::DeleteFileW((BinaryDirectory() + L"opchda_demo.annotations.journal").c_str()); }

    static void SetUpTestSuite()
    {
        s_proxy = ::LoadLibraryW((BinaryDirectory() + L"opchda_ps.dll").c_str());
        using Entry = HRESULT(STDAPICALLTYPE*)();
        auto registerProxy =
            s_proxy != nullptr ? reinterpret_cast<Entry>(::GetProcAddress(s_proxy, "DllRegisterServer")) : nullptr;
        if (registerProxy == nullptr || FAILED(registerProxy())) return;
        RemoveDemoJournal();
        if (RunToEnd(L"opchda_demo", L"-regserver") != 0) return;

        s_first = new Session();
        if (FAILED(s_first->Connect())) return;
        s_reference = PlainRead(*s_first);
        s_host = OpcTestProcess::OpenProcessByImage(L"opchda_demo.exe").release();
    }

    static void TearDownTestSuite()
    {
        delete s_first;
        s_first = nullptr;
        if (s_host != nullptr)
        {
            ::TerminateProcess(s_host, 0);
            ::WaitForSingleObject(s_host, 10000);
            ::CloseHandle(s_host);
            s_host = nullptr;
        }
        RunToEnd(L"opchda_demo", L"-unregserver");
        RemoveDemoJournal();
        if (s_proxy != nullptr) ::FreeLibrary(s_proxy);
    }

    void SetUp() override
    {
        ASSERT_NE(nullptr, s_host) << "the demo host was not registered and launched";
        ASSERT_GT(s_reference.times.size(), 10u) << "the plain read found no values";
    }

    // After a phase: the host lives, a new client connects, a plain read answers as before.
    static void ExpectServing(const char* phase)
    {
        EXPECT_EQ(WAIT_TIMEOUT, ::WaitForSingleObject(s_host, 0)) << phase << ": the server process ended";
        Session fresh;
        ASSERT_EQ(S_OK, fresh.Connect()) << phase << ": a new client could not connect";
        EXPECT_TRUE(PlainRead(fresh) == s_reference) << phase << ": the plain read answers differently";
        EXPECT_TRUE(PlainRead(*s_first) == s_reference) << phase << ": the first client's read answers differently";
    }

    static SIZE_T PrivateBytes()
    {
        PROCESS_MEMORY_COUNTERS_EX counters = {};
        counters.cb = sizeof(counters);
        ::GetProcessMemoryInfo(s_host, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof(counters));
        // Both are the process's private commit; wine fills in only the older field.
        return counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
    }

    static void RunMix(Session& session, unsigned seed, int calls)
    {
        CHostileCaller caller(seed);
        for (int i = 0; i < calls; ++i)
        {
            std::string problem;
            ASSERT_TRUE(caller.CallOnce(session, problem)) << "seed " << seed << ", call " << i << ": " << problem;
        }
    }

    static std::wstring MixArguments(unsigned seed, int calls)
    {
        return L"mix " + std::to_wstring(seed) + L" " + std::to_wstring(calls);
    }

    static HMODULE s_proxy;
    static HANDLE s_host;
    static Session* s_first;
    static PlainAnswer s_reference;
};

HMODULE HostileTest::s_proxy = nullptr;
HANDLE HostileTest::s_host = nullptr;
Session* HostileTest::s_first = nullptr;
PlainAnswer HostileTest::s_reference;

TEST_F(HostileTest, MalformedCallsOnEverySynchronousMethodKeepTheRules)
{
    const unsigned seed = Seed();
    std::printf("hostile calls: seed %u\n", seed);
    Session session;
    ASSERT_EQ(S_OK, session.Connect());
    RunMix(session, seed, 1200);
    ExpectServing("malformed calls");
}

TEST_F(HostileTest, SeveralClientProcessesAtOnce)
{
    const unsigned seed = Seed();
    std::vector<std::unique_ptr<CClientProcess>> clients;
    for (unsigned i = 0; i < 4; ++i) clients.emplace_back(new CClientProcess(MixArguments(seed + 1 + i, 400)));
    // This process meanwhile shares one server object among threads of its own.
    std::vector<std::string> problems(3);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < problems.size(); ++t)
    {
        threads.emplace_back([t, seed, &problems] {
            ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            CHostileCaller caller(seed + 100 + t);
            for (int i = 0; i < 150 && problems[t].empty(); ++i) caller.CallOnce(*s_first, problems[t]);
            ::CoUninitialize();
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& problem : problems) EXPECT_EQ("", problem);
    for (size_t i = 0; i < clients.size(); ++i)
    {
        ASSERT_TRUE(clients[i]->Started());
        EXPECT_EQ(0u, clients[i]->Wait(120000)) << "client " << i << " (seed " << seed + 1 + i << ")";
    }
    ExpectServing("several clients");
}

TEST_F(HostileTest, ClientsKilledMidCall)
{
    const unsigned seed = Seed();
    std::vector<std::unique_ptr<CClientProcess>> clients;
    for (unsigned i = 0; i < 3; ++i) clients.emplace_back(new CClientProcess(L"oversized 100"));
    for (unsigned i = 0; i < 3; ++i) clients.emplace_back(new CClientProcess(MixArguments(seed + 10 + i, 100000)));
    // Long enough for every one to be inside a call; the oversized reads take about a second each.
    ::Sleep(4000);
    for (const std::unique_ptr<CClientProcess>& client : clients)
    {
        ASSERT_TRUE(client->Started());
        EXPECT_EQ(0xDEADBEEFu, client->Wait(0)) << "a client ended before it was killed";
        client->Kill();
    }
    ExpectServing("clients killed mid-call");
}

TEST_F(HostileTest, TheOversizedRequestIsCutAndAnswered)
{
    // Numbers, and strings: a reply of a million strings is the largest the bound lets through.
    struct Case
    {
        const WCHAR* itemId;
        ULONGLONG sampleSeconds;
    };
    const Case cases[] = {{kDenseItem, 10}, {L"Plant_Area2_Batch_Recipe", 600}};
    for (const Case& c : cases)
    {
        HRESULT result = E_FAIL;
        const ULONGLONG total = OversizedRead(*s_first, result, c.itemId, c.sampleSeconds);
        EXPECT_EQ(S_FALSE, result) << c.itemId;
        EXPECT_EQ(OPCHDA_MAX_REPLY_VALUES, total) << c.itemId;
        ExpectServing("oversized request");
    }
}

TEST_F(HostileTest, RepeatedRoundsReachAPlateau)
{
    // Identical rounds: a client process's mix, this process's mix and the
    // oversized read. The first rounds fill what the server keeps (handles,
    // the bounded annotation store); after them its memory stays level.
    const unsigned seed = Seed() + 1000;
    const int rounds = 6;
    std::vector<SIZE_T> privateBytes;
    for (int round = 0; round < rounds; ++round)
    {
        CClientProcess client(MixArguments(seed, 150));
        Session session;
        ASSERT_EQ(S_OK, session.Connect());
        RunMix(session, seed + 1, 150);
        HRESULT result = E_FAIL;
        OversizedRead(session, result);
        EXPECT_EQ(0u, client.Wait(120000)) << "round " << round;
        privateBytes.push_back(PrivateBytes());
        std::printf("round %d: server private bytes %lu KB\n", round,
                    static_cast<unsigned long>(privateBytes.back() / 1024));
    }
    ASSERT_GT(privateBytes.back(), 0u) << "the server's private bytes could not be read";
    const SIZE_T margin = 24u * 1024 * 1024;
    EXPECT_LT(privateBytes[rounds - 1], privateBytes[rounds - 4] + margin)
        << "the server grew over the last rounds: a leak";
    ExpectServing("repeated rounds");
}

} // namespace
