/*
 * Runs nine threads against one historian at once: three declare items, three read raw values of a
 * fixed item, and three browse the tree and look up items. Each thread counts failed calls in its
 * own Worker record, and the test thread reads those counts only after waiting for the threads to
 * end. The browse tree and the item list are then checked for the exact number of items declared.
 */
#include "HistorianTestHost.h"

#include "OpcHdaDefs.h"

#include <process.h>

using namespace HistorianTest;

namespace
{

class HistorianConcurrencyTest : public HistorianFixture
{
protected:
    // WaitForMultipleObjects takes at most 64 handles, so with three kinds of thread this can be
    // 21 at the most.
    static constexpr int THREADS_PER_KIND = 3;
    static constexpr int ROUNDS = 200;

    // The failure count needs no lock: one thread writes it, and the test reads it after that
    // thread has ended.
    struct Worker
    {
        HistorianConcurrencyTest* test;
        int index;
        int failures;
    };

    static unsigned __stdcall DeclareItems(void* argument)
    {
        Worker& worker = *static_cast<Worker*>(argument);
        for (int round = 0; round < ROUNDS; ++round)
        {
            // The worker index keeps the IDs of different threads apart, as in Area3_Tag0 and
            // Area6_Tag0; shared IDs would lower the browsed count.
            std::wstring id = L"Area" + std::to_wstring(worker.index) + L"_Tag" + std::to_wstring(round);
            if (worker.test->historian.CreateItem(id.c_str(), 1) == nullptr) ++worker.failures;
        }
        return 0;
    }

    static unsigned __stdcall ReadItems(void* argument)
    {
        Worker& worker = *static_cast<Worker*>(argument);
        COpcHdaItem* item = worker.test->historian.FindItem(COpcSharedString(L"Fixed_Item"));
        for (int round = 0; round < ROUNDS; ++round)
        {
            OPCHDA_ITEM result;
            // Zeroed so that the cleanup below meets a count of 0 and null arrays if the read
            // fills in nothing.
            memset(&result, 0, sizeof(result));
            HRESULT hr = worker.test->historian.ReadRaw(BASE, BASE + HOUR, 0, false, 0, item, result);
            if (hr != S_OK || result.dwCount != 3) ++worker.failures;
            for (DWORD i = 0; i < result.dwCount; ++i) ::VariantClear(&result.pvDataValues[i]);
            ::CoTaskMemFree(result.pftTimeStamps);
            ::CoTaskMemFree(result.pdwQualities);
            ::CoTaskMemFree(result.pvDataValues);
        }
        return 0;
    }

    static unsigned __stdcall BrowseTree(void* argument)
    {
        Worker& worker = *static_cast<Worker*>(argument);
        for (int round = 0; round < ROUNDS; ++round)
        {
            std::vector<COpcSharedString> names;
            if (!worker.test->historian.Browse(COpcSharedString(), OPCHDA_FLAT, COpcHdaBrowseFilterList(), names))
                ++worker.failures;
            COpcSharedString position;
            if (!worker.test->historian.BrowseDown(COpcSharedString(), COpcSharedString(L"Fixed"), position))
                ++worker.failures;
            // Area0_Tag0 may not be declared yet at this point, so the result is freed without
            // being checked.
            LPCWSTR ids[] = {L"Fixed_Item", L"Area0_Tag0"};
            ::CoTaskMemFree(worker.test->historian.LookupItems(2, ids));
        }
        return 0;
    }
};

TEST_F(HistorianConcurrencyTest, DeclaringReadingAndBrowsingAtOnceStaysConsistent)
{
    Declare(L"Fixed_Item", 1);
    host.values[1] = {{OPC_QUALITY_GOOD, BASE, 1.0}, {OPC_QUALITY_GOOD, BASE + 1, 2.0}, {OPC_QUALITY_GOOD, BASE + 2, 3.0}};

    std::vector<Worker> workers;
    // Filled completely before the first thread starts, because each thread holds a pointer into
    // the vector that later growth would invalidate.
    for (int i = 0; i < 3 * THREADS_PER_KIND; ++i) workers.push_back(Worker{this, i, 0});
    std::vector<HANDLE> threads;
    for (int i = 0; i < 3 * THREADS_PER_KIND; ++i)
    {
        // Workers 0, 3 and 6 declare, 1, 4 and 7 read, and 2, 5 and 8 browse.
        unsigned (__stdcall *routine)(void*) = (i % 3 == 0) ? &DeclareItems : (i % 3 == 1) ? &ReadItems : &BrowseTree;
        threads.push_back(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, routine, &workers[i], 0, nullptr)));
        ASSERT_NE(nullptr, threads.back());
    }
    // Generous: a deadlock shows as a timeout, not as a slow run.
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, 120000));
    for (HANDLE thread : threads) ::CloseHandle(thread);

    for (const Worker& worker : workers) EXPECT_EQ(0, worker.failures) << "worker " << worker.index;
    EXPECT_EQ(0, host.overlappingCalls) << "host handler calls never overlap";

    std::vector<COpcSharedString> names;
    ASSERT_TRUE(historian.Browse(COpcSharedString(), OPCHDA_FLAT, COpcHdaBrowseFilterList(), names));
    // One fixed item plus 3 * 200 declared ones makes 601.
    EXPECT_EQ(static_cast<size_t>(1 + THREADS_PER_KIND * ROUNDS), names.size());
    EXPECT_EQ(static_cast<size_t>(1 + THREADS_PER_KIND * ROUNDS), historian.GetItemIDs().size());
    for (int i = 0; i < 3 * THREADS_PER_KIND; i += 3)
    {
        std::wstring id = L"Area" + std::to_wstring(i) + L"_Tag" + std::to_wstring(ROUNDS - 1);
        EXPECT_NE(nullptr, historian.FindItem(COpcSharedString(id.c_str()))) << id;
    }
}

} // namespace
