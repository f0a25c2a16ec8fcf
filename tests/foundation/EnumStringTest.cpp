// COpcEnumString: cursor rules of Next/Skip/Reset, Clone independence and
// argument checks; every string handed out is the caller's to free.
#include "ComTestObjects.h"

#include "foundation/OpcEnumString.h"
#include "foundation/OpcComPtr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Uses the COM task allocator because the enumerator takes these strings over. The size includes
// the terminator: "A" needs 2 characters, 4 bytes on Windows.
LPWSTR TaskCopy(const wchar_t* text)
{
    size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
    auto copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    memcpy(copy, text, bytes);
    return copy;
}

COpcComPtr<IEnumString> MakeEnumerator(const std::vector<const wchar_t*>& texts)
{
    // One slot more than needed, so an empty list does not ask for zero bytes.
    auto array = static_cast<LPWSTR*>(CoTaskMemAlloc((texts.size() + 1) * sizeof(LPWSTR)));
    for (size_t i = 0; i < texts.size(); ++i) array[i] = TaskCopy(texts[i]);
    auto* object = new COpcEnumString(static_cast<ULONG>(texts.size()), array);
    // The constructor clears the caller's variable to show that the array and its strings now
    // belong to the enumerator. They must not be freed here.
    EXPECT_EQ(nullptr, array);
    COpcComPtr<IEnumString> enumerator;
    EXPECT_EQ(S_OK, object->QueryInterface(IID_IEnumString, reinterpret_cast<void**>(enumerator.ReleaseAndGetAddressOf())));
    // Gives up the reference from creation, leaving the returned pointer as the only owner.
    object->Release();
    return enumerator;
}

struct NextResult
{
    HRESULT hr;
    std::vector<std::wstring> texts;
};

// Calls Next once and turns the result into plain strings, so that the tests can compare texts
// without freeing anything.
NextResult Next(IEnumString* enumerator, ULONG requested)
{
    std::vector<LPOLESTR> slots(requested + 1, nullptr);
    ULONG fetched = 12345;
    NextResult result;
    result.hr = enumerator->Next(requested, slots.data(), &fetched);
    EXPECT_LE(fetched, requested);
    // EXPECT_LE does not stop the test, so the second condition keeps the loop inside the slots if
    // fetched is too large.
    for (ULONG i = 0; i < fetched && i < requested; ++i) {
        // The text is copied before the task memory is freed.
        result.texts.emplace_back(slots[i]);
        CoTaskMemFree(slots[i]);
    }
    return result;
}

typedef std::vector<std::wstring> Texts;

TEST(EnumString, NextSkipResetFollowTheCursor)
{
    auto enumerator = MakeEnumerator({ L"A", L"B", L"C" });

    NextResult first = Next(enumerator.Get(), 2);
    EXPECT_EQ(S_OK, first.hr);
    EXPECT_EQ((Texts{ L"A", L"B" }), first.texts);

    // One string is left for a request of two: it is delivered, and S_FALSE says the request was
    // not filled.
    NextResult second = Next(enumerator.Get(), 2);
    EXPECT_EQ(S_FALSE, second.hr);
    EXPECT_EQ((Texts{ L"C" }), second.texts);

    NextResult past = Next(enumerator.Get(), 1);
    EXPECT_EQ(S_FALSE, past.hr);
    EXPECT_TRUE(past.texts.empty());

    EXPECT_EQ(S_OK, enumerator->Skip(0));
    EXPECT_EQ(S_OK, enumerator->Reset());
    // Skip(3) ends exactly behind the last string and succeeds; one step more does not.
    EXPECT_EQ(S_OK, enumerator->Skip(3));
    EXPECT_EQ(S_FALSE, enumerator->Skip(1));

    EXPECT_EQ(S_OK, enumerator->Reset());
    EXPECT_EQ(S_OK, enumerator->Skip(1));
    // From cursor 1, a 32-bit sum would be 1 + 0xFFFFFFFF = 0, back at the first string. The empty
    // Next that follows shows the cursor is at the end.
    EXPECT_EQ(S_FALSE, enumerator->Skip(0xFFFFFFFFu));  // no wrap-around of the cursor
    EXPECT_TRUE(Next(enumerator.Get(), 1).texts.empty());

    EXPECT_EQ(S_OK, enumerator->Reset());
    EXPECT_EQ((Texts{ L"A" }), Next(enumerator.Get(), 1).texts);
}

TEST(EnumString, NextWithZeroOneAndMany)
{
    struct Case
    {
        ULONG requested;
        HRESULT hr;
        Texts texts;
    };
    // S_OK means that as many strings came as were requested, which holds for 0 too. Asking for 10
    // gives all three and S_FALSE.
    const Case cases[] = {
        { 0, S_OK, {} },
        { 1, S_OK, { L"A" } },
        { 3, S_OK, { L"A", L"B", L"C" } },
        { 10, S_FALSE, { L"A", L"B", L"C" } },
    };
    for (const Case& c : cases) {
        // A new enumerator for each case, so that each one starts at the first string.
        auto enumerator = MakeEnumerator({ L"A", L"B", L"C" });
        NextResult result = Next(enumerator.Get(), c.requested);
        EXPECT_EQ(c.hr, result.hr) << c.requested;
        EXPECT_EQ(c.texts, result.texts) << c.requested;
    }
}

TEST(EnumString, NextRefusesNullPointers)
{
    auto enumerator = MakeEnumerator({ L"A" });
    LPOLESTR text = nullptr;
    ULONG fetched = 7;
    EXPECT_EQ(E_INVALIDARG, enumerator->Next(1, &text, nullptr));
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(E_INVALIDARG, enumerator->Next(1, nullptr, &fetched));
    // The refused calls did not move the cursor.
    EXPECT_EQ((Texts{ L"A" }), Next(enumerator.Get(), 1).texts);
}

TEST(EnumString, EmptyEnumeratorEndsAtOnce)
{
    // An empty enumerator needs no array. The null is passed as a variable because the constructor
    // writes to its argument.
    LPWSTR* none = nullptr;
    auto* object = new COpcEnumString(0, none);
    LPOLESTR text = nullptr;
    ULONG fetched = 9;
    EXPECT_EQ(S_FALSE, object->Next(1, &text, &fetched));
    EXPECT_EQ(0u, fetched);
    EXPECT_EQ(S_OK, object->Skip(0));
    EXPECT_EQ(S_FALSE, object->Skip(1));
    EXPECT_EQ(0u, object->Release());
}

TEST(EnumString, CloneCopiesCursorAndIsIndependent)
{
    auto enumerator = MakeEnumerator({ L"A", L"B", L"C" });
    EXPECT_EQ(S_OK, enumerator->Skip(1));

    COpcComPtr<IEnumString> clone;
    ASSERT_EQ(S_OK, enumerator->Clone(clone.ReleaseAndGetAddressOf()));
    ASSERT_TRUE(clone);
    // The clone starts at cursor 1 like its source. It reads B, the source then still reads B and
    // C, and the clone goes on with C.
    EXPECT_EQ((Texts{ L"B" }), Next(clone.Get(), 1).texts);
    EXPECT_EQ((Texts{ L"B", L"C" }), Next(enumerator.Get(), 2).texts);
    EXPECT_EQ((Texts{ L"C" }), Next(clone.Get(), 5).texts);

    // The clone owns copies: it outlives its source.
    enumerator.Reset();
    EXPECT_EQ(S_OK, clone->Reset());
    EXPECT_EQ((Texts{ L"A", L"B", L"C" }), Next(clone.Get(), 3).texts);

    EXPECT_EQ(E_INVALIDARG, clone->Clone(nullptr));
}

TEST(EnumString, QueryInterfaceAnswersOnlyItsInterfaces)
{
    auto enumerator = MakeEnumerator({});
    ExpectOnlyInterface(enumerator.Get(), IID_IEnumString, IID_IClassFactory);
}

// Shared by all threads of the test below. The enumerator is borrowed, and the two counters are
// changed only with interlocked calls while the threads run.
struct SharedEnumeration
{
    IEnumString* enumerator;
    LONG handedOut;
    LONG badTexts;
};

DWORD WINAPI TakeOneByOne(void* parameter)
{
    auto* shared = static_cast<SharedEnumeration*>(parameter);
    LPOLESTR text = nullptr;
    ULONG fetched = 0;
    // With one string requested, S_FALSE means that none was delivered, so leaving the loop drops
    // no string.
    while (shared->enumerator->Next(1, &text, &fetched) == S_OK) {
        if (fetched != 1 || text == nullptr || wcscmp(text, L"x") != 0) InterlockedIncrement(&shared->badTexts);
        InterlockedIncrement(&shared->handedOut);
        CoTaskMemFree(text);
        // Moves nothing, but adds a second method to the calls competing for the cursor.
        shared->enumerator->Skip(0);
    }
    return 0;
}

// Threads sharing one enumerator each get distinct strings, never more than it has.
TEST(EnumString, ThreadsSharingOneEnumeratorGetEachStringOnce)
{
    // All texts are equal, so a thread can check a string without knowing its position. The total
    // then shows whether any was skipped or given out twice.
    std::vector<const wchar_t*> texts(2000, L"x");
    auto enumerator = MakeEnumerator(texts);
    SharedEnumeration shared{ enumerator.Get(), 0, 0 };
    HANDLE threads[4] = {};
    for (HANDLE& thread : threads) thread = CreateThread(nullptr, 0, TakeOneByOne, &shared, 0, nullptr);
    // The threads use the local struct, so they have to finish before the counters are read and
    // the function returns.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(4, threads, TRUE, 60000));
    for (HANDLE thread : threads) CloseHandle(thread);
    EXPECT_EQ(2000, shared.handedOut);
    EXPECT_EQ(0, shared.badTexts);
}

}  // namespace
