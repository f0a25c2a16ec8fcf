// Full call-and-free cycles, failures included, leave no task-allocator block
// behind: what the objects hand out is exactly what the caller must free.
#include "foundation/ComTestObjects.h"
#include "support/TaskMemoryCheck.h"

#include "foundation/OpcCommon.h"
#include "foundation/OpcEnumString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Makes count + 1 separate blocks, one for the array and one per string, so five strings take six.
// Four characters hold "abc" and its terminator. The enumerator built on them takes over the array
// and the strings.
LPWSTR* TaskStrings(ULONG count)
{
    auto strings = static_cast<LPWSTR*>(CoTaskMemAlloc(count * sizeof(LPWSTR)));
    for (ULONG i = 0; i < count; ++i) {
        strings[i] = static_cast<LPWSTR>(CoTaskMemAlloc(4 * sizeof(WCHAR)));
        wcscpy(strings[i], L"abc");
    }
    return strings;
}

void DrainAndFree(IEnumString* enumerator, ULONG batch)
{
    std::vector<LPOLESTR> slots(batch);
    ULONG fetched = 0;
    // The loop ends on a fetched count of zero, not on the result, because a short last batch
    // returns S_FALSE yet still holds strings to free. Five strings in batches of two come as 2,
    // 2, 1 and then 0.
    while (SUCCEEDED(enumerator->Next(batch, slots.data(), &fetched)) && fetched > 0) {
        for (ULONG i = 0; i < fetched; ++i) CoTaskMemFree(slots[i]);
    }
}

TEST(TaskMemory, EnumeratorCyclesFreeEverything)
{
    // Declared before anything is allocated, so each block of the cycle is counted. The inner
    // scope releases the COM pointers before the final count is read.
    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    {
        LPWSTR* strings = TaskStrings(5);
        COpcComPtr<COpcEnumString> enumerator;
        enumerator.Attach(new COpcEnumString(5, strings));
        DrainAndFree(enumerator.Get(), 2);

        COpcComPtr<IEnumString> clone;
        ASSERT_EQ(S_OK, enumerator->Clone(clone.ReleaseAndGetAddressOf()));
        // A clone starts at the position of its source, which has just been drained, so without
        // Reset there would be nothing to fetch.
        EXPECT_EQ(S_OK, clone->Reset());
        DrainAndFree(clone.Get(), 3);

        LPOLESTR text = nullptr;
        // The fetched count is required even when a single string is asked for.
        EXPECT_EQ(E_INVALIDARG, clone->Next(1, &text, nullptr));
        EXPECT_EQ(E_INVALIDARG, clone->Clone(nullptr));
        EXPECT_GT(check.Outstanding(), 0u);  // the two enumerators' own copies
    }
    EXPECT_EQ(0u, check.Outstanding());
}

TEST(TaskMemory, CommonCyclesFreeEverything)
{
    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    {
        COpcComPtr<CTestCommon> common;
        common.Attach(new CTestCommon);
        DWORD count = 0;
        LCID* locales = nullptr;
        ASSERT_EQ(S_OK, common->QueryAvailableLocaleIDs(&count, &locales));
        CoTaskMemFree(locales);

        LPWSTR text = nullptr;
        ASSERT_EQ(S_OK, common->SetLocaleID(1033));
        ASSERT_EQ(S_OK, common->GetErrorString(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), &text));
        CoTaskMemFree(text);
        EXPECT_EQ(E_INVALIDARG, common->GetErrorString(static_cast<HRESULT>(0xE0A100FF), &text));
        // The pointer still held the address freed above, so null here shows that the failing call
        // cleared its output.
        EXPECT_EQ(nullptr, text);

        EXPECT_EQ(S_OK, common->SetClientName(L"A client with a name"));
        EXPECT_EQ(S_OK, common->SetClientName(nullptr));
    }
    EXPECT_EQ(0u, check.Outstanding());
}

// ---- running out of memory ---------------------------------------------------
//
// Each call below is run once for every task allocation it makes, with that
// allocation refused: the call either succeeds completely or reports
// E_OUTOFMEMORY with nothing changed and nothing handed out, and no run leaks.

std::vector<std::wstring> TakeAll(IEnumString* enumerator)
{
    std::vector<std::wstring> texts;
    LPOLESTR text = nullptr;
    ULONG fetched = 0;
    // Fetching one at a time makes S_OK mean that a string was delivered; S_FALSE at the end stops
    // the loop.
    while (enumerator->Next(1, &text, &fetched) == S_OK) {
        texts.emplace_back(text);
        CoTaskMemFree(text);
    }
    return texts;
}

// Called before any refusal is armed, because TaskStrings writes to its blocks without checking
// them.
COpcComPtr<COpcEnumString> ThreeStrings()
{
    LPWSTR* strings = TaskStrings(3);
    COpcComPtr<COpcEnumString> enumerator;
    enumerator.Attach(new COpcEnumString(3, strings));
    return enumerator;
}

const std::vector<std::wstring> kThree = { L"abc", L"abc", L"abc" };

TEST(OutOfMemory, EnumeratorNextAndCloneFailWithoutAHalfResult)
{
    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    {
        COpcComPtr<COpcEnumString> enumerator = ThreeStrings();
        LPOLESTR slots[3] = {};
        ULONG fetched = 0;
        // Runs 0, 1 and 2 are each refused one of the string copies, and run 3 completes, so the
        // returned count is 3. Each refused run must leave the enumerator ready for the next one.
        size_t allocations = check.RefuseEachAllocation(
            [&] { return enumerator->Next(3, slots, &fetched); },
            [&](HRESULT hr, bool refused) {
                if (refused) {
                    EXPECT_EQ(E_OUTOFMEMORY, hr);
                    EXPECT_EQ(0u, fetched);
                    for (LPOLESTR slot : slots) EXPECT_EQ(nullptr, slot);
                    // Skip(3) returns S_OK only if all three strings are still ahead, which proves
                    // that the failed Next consumed none. Reset then undoes the skip.
                    EXPECT_EQ(S_OK, enumerator->Skip(3)) << "the cursor did not move";
                    EXPECT_EQ(S_OK, enumerator->Reset());
                } else {
                    EXPECT_EQ(S_OK, hr);
                    ASSERT_EQ(3u, fetched);
                    for (LPOLESTR& slot : slots) {
                        EXPECT_STREQ(L"abc", slot);
                        CoTaskMemFree(slot);
                        slot = nullptr;
                    }
                }
            });
        EXPECT_EQ(3u, allocations);

        enumerator->Reset();
        // Moving the source to position 1 makes the clone prove that it copies the position: it
        // must yield two strings, not three.
        enumerator->Skip(1);
        COpcComPtr<IEnumString> clone;
        // Asking for the address releases the clone of the previous run first, so a repeated call
        // does not leak one.
        check.RefuseEachAllocation([&] { return enumerator->Clone(clone.ReleaseAndGetAddressOf()); },
                                   [&](HRESULT hr, bool refused) {
                                       if (refused) {
                                           EXPECT_EQ(E_OUTOFMEMORY, hr);
                                           EXPECT_FALSE(clone);
                                       } else {
                                           ASSERT_EQ(S_OK, hr);
                                           EXPECT_EQ((std::vector<std::wstring>{ L"abc", L"abc" }),
                                                     TakeAll(clone.Get()));
                                       }
                                   });
        clone.Reset();
        // The source still yields its last two strings, so neither the failed nor the completed
        // Clone moved its cursor.
        EXPECT_EQ((std::vector<std::wstring>{ L"abc", L"abc" }), TakeAll(enumerator.Get()));
    }
    EXPECT_EQ(0u, check.Outstanding());
}

std::wstring NameOf(CTestCommon& common)
{
    COpcSharedString name = common.ClientName();
    return name.IsEmpty() ? std::wstring() : std::wstring(name.GetText());
}

TEST(OutOfMemory, CommonKeepsItsStateAndHandsOutNothing)
{
    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    {
        COpcComPtr<CTestCommon> common;
        common.Attach(new CTestCommon);
        ASSERT_EQ(S_OK, common->SetClientName(L"First client"));
        // The loop ends with the first run that is not refused, so every refused run starts from
        // "First client" and must leave that name in place.
        check.RefuseEachAllocation([&] { return common->SetClientName(L"Second client"); },
                                   [&](HRESULT hr, bool refused) {
                                       EXPECT_EQ(refused ? E_OUTOFMEMORY : S_OK, hr);
                                       EXPECT_EQ(refused ? L"First client" : L"Second client", NameOf(*common.Get()));
                                   });

        LPWSTR text = nullptr;
        ASSERT_EQ(S_OK, common->SetLocaleID(1033));
        check.RefuseEachAllocation(
            [&] { return common->GetErrorString(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), &text); },
            [&](HRESULT hr, bool refused) {
                EXPECT_EQ(refused ? E_OUTOFMEMORY : S_OK, hr);
                EXPECT_EQ(refused, text == nullptr);
                // CoTaskMemFree accepts null, so refused and completed runs share this path.
                // Clearing the pointer afterwards keeps a stale address out of the next check.
                CoTaskMemFree(text);
                text = nullptr;
            });

        // Starts at a value that neither outcome expects, so the 0 after a refusal must have been
        // written by the call.
        DWORD count = 7;
        LCID* locales = nullptr;
        check.RefuseEachAllocation([&] { return common->QueryAvailableLocaleIDs(&count, &locales); },
                                   [&](HRESULT hr, bool refused) {
                                       EXPECT_EQ(refused ? E_OUTOFMEMORY : S_OK, hr);
                                       EXPECT_EQ(refused ? 0u : 4u, count);
                                       EXPECT_EQ(refused, locales == nullptr);
                                       CoTaskMemFree(locales);
                                       locales = nullptr;
                                   });
    }
    EXPECT_EQ(0u, check.Outstanding());
}

}  // namespace
