// COpcHdaBrowser over a started historian: positions, enumerations of each
// browse type, item IDs, filters, argument checks and the browser's own life.
#include "foundation/ComTestObjects.h"
#include "support/TaskMemoryCheck.h"

#include "foundation/OpcComPtr.h"
#include "historian/HistorianTestHost.h"
#include "historian/OpcHdaBrowser.h"
#include "historian/OpcHdaHistorian.h"
#include "historian/OpcHdaHistorianUsers.h"

#include "OpcHdaDefs.h"
#include "opccomn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Keeps the order of the enumeration, so comparing two lists checks order as well as content.
typedef std::vector<std::wstring> Names;

// Gives each test a running historian with five items and an unfiltered browser at the root. The
// underscore separates levels: A_B and A_C put B and C under branch A, D sits at the root, and P_Q
// is an item and also a branch, because P_Q_R lies below it.
class BrowserTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Item-ID filters need this attribute declared: one on an undeclared attribute is rejected
        // with OPC_E_UNKNOWNATTRID.
        COpcHdaHistorian::CreateAttribute(OPCHDA_ITEMID, VT_BSTR, L"ItemID", L"Item ID");
    }

    void SetUp() override
    {
        // Takes one use of the historian, which TearDown gives back. GetHistorian only looks and
        // adds no use, so the pointer is good only while some use remains.
        ASSERT_TRUE(AcquireHistorian());
        historian = GetHistorian();
        ASSERT_NE(nullptr, historian);
        const WCHAR* items[] = { L"A_B", L"A_C", L"D", L"P_Q", L"P_Q_R" };
        for (const WCHAR* item : items) ASSERT_NE(nullptr, historian->CreateItem(item, 0)) << item;
        browser = MakeBrowser();
    }

    void TearDown() override
    {
        // The browser holds a use of its own, so it has to go first; the release after it then
        // ends the historian, and the next test starts from a fresh one.
        browser.Reset();
        ReleaseHistorian();
    }

    // Takes the filters by value and moves them on, so a caller that passes std::move gives up its
    // list. A failed creation is recorded but does not stop the test; the pointer returned is then
    // whatever Create left.
    static COpcComPtr<IOPCHDA_Browser> MakeBrowser(COpcHdaBrowseFilterList filters = COpcHdaBrowseFilterList())
    {
        COpcComPtr<IOPCHDA_Browser> made;
        EXPECT_EQ(S_OK, COpcHdaBrowser::Create(std::move(filters), made.ReleaseAndGetAddressOf()));
        return made;
    }

    // Every name of one enumeration, with the call's result.
    static Names Enumerate(IOPCHDA_Browser* from, OPCHDA_BROWSETYPE type, HRESULT expected = S_OK)
    {
        COpcComPtr<IEnumString> strings;
        EXPECT_EQ(expected, from->GetEnum(type, strings.ReleaseAndGetAddressOf())) << type;
        // A call that handed out no enumerator gives an empty list, so callers can compare names
        // on failure too.
        return strings ? Drain(strings.Get()) : Names();
    }

    static Names Drain(IEnumString* strings)
    {
        Names names;
        LPOLESTR text = nullptr;
        ULONG fetched = 0;
        // Asks for one name at a time and stops at the first answer that is not S_OK with one
        // string. Each string belongs to the caller and is freed once copied.
        while (strings->Next(1, &text, &fetched) == S_OK && fetched == 1) {
            names.emplace_back(text);
            CoTaskMemFree(text);
        }
        return names;
    }

    // An item-ID filter for the pattern, and a second one for another
    // attribute when one is named.
    static COpcHdaBrowseFilterList ItemIdFilter(const WCHAR* pattern, DWORD otherAttribute = 0)
    {
        DWORD ids[] = { OPCHDA_ITEMID, otherAttribute };
        OPCHDA_OPERATORCODES operators[] = { OPCHDA_EQUAL, OPCHDA_EQUAL };
        VARIANT values[2];
        VariantInit(&values[0]);
        values[0].vt = VT_BSTR;
        values[0].bstrVal = SysAllocString(pattern);
        VariantInit(&values[1]);
        values[1].vt = VT_I4;
        values[1].lVal = 1;

        COpcHdaBrowseFilterList filters;
        // Both slots are always filled, and the count decides whether the second is used: an
        // otherAttribute of 0 passes 1, while 0xABCDEF passes 2.
        EXPECT_EQ(S_OK, COpcHdaHistorian::BuildBrowseFilters(otherAttribute != 0 ? 2 : 1, ids, operators, values,
                                                             filters));
        // Only the first value owns memory, a BSTR; the VT_I4 one needs no clearing. The tests use
        // the filters after this point, so these must not depend on the VARIANTs passed in.
        VariantClear(&values[0]);
        return filters;
    }

    static std::wstring Position(IOPCHDA_Browser* of)
    {
        LPWSTR position = nullptr;
        EXPECT_EQ(S_OK, of->GetBranchPosition(&position));
        EXPECT_NE(nullptr, position);
        // A wstring cannot be built from null, so a missing position becomes a text that matches
        // no expected one.
        std::wstring text = position != nullptr ? position : L"<null>";
        CoTaskMemFree(position);
        return text;
    }

    static std::wstring ItemID(IOPCHDA_Browser* of, const WCHAR* node, HRESULT expected)
    {
        // Starts out non-null, so that the null check below proves that a failing call cleared it.
        LPWSTR id = reinterpret_cast<LPWSTR>(1);
        EXPECT_EQ(expected, of->GetItemID(node, &id)) << (node != nullptr ? node : L"<null>");
        if (FAILED(expected)) {
            EXPECT_EQ(nullptr, id);
        }
        std::wstring text = id != nullptr && id != reinterpret_cast<LPWSTR>(1) ? id : L"";
        CoTaskMemFree(id);
        return text;
    }

    // Borrowed, not owned: it dangles once the last use is released.
    COpcHdaHistorian* historian = nullptr;
    COpcComPtr<IOPCHDA_Browser> browser;
    // The historian cannot start without this file, so it is a member and exists from before SetUp
    // until after TearDown.
    HistorianTest::ConfigFile config;
};

// From the root, A and P are branches and D is the only leaf. The flat listing gives full item IDs
// from every level, P_Q among them although it has a child, while the items listing stays at the
// current level.
TEST_F(BrowserTest, EnumeratesEachBrowseTypeAtTheRoot)
{
    EXPECT_EQ((Names{ L"A", L"P" }), Enumerate(browser.Get(), OPCHDA_BRANCH));
    EXPECT_EQ((Names{ L"D" }), Enumerate(browser.Get(), OPCHDA_LEAF));
    EXPECT_EQ((Names{ L"A_B", L"A_C", L"D", L"P_Q", L"P_Q_R" }), Enumerate(browser.Get(), OPCHDA_FLAT));
    EXPECT_EQ((Names{ L"D" }), Enumerate(browser.Get(), OPCHDA_ITEMS));
}

TEST_F(BrowserTest, MovesDownAndUpThroughBranches)
{
    ASSERT_EQ(S_OK, browser->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, L"A"));
    // Positions carry a leading separator, which item IDs do not: position _A, item A_B.
    EXPECT_EQ(L"_A", Position(browser.Get()));
    EXPECT_EQ((Names{ L"B", L"C" }), Enumerate(browser.Get(), OPCHDA_LEAF));
    EXPECT_EQ(L"A_B", ItemID(browser.Get(), L"B", S_OK));
    // An empty listing is S_FALSE and not an error.
    EXPECT_EQ((Names{}), Enumerate(browser.Get(), OPCHDA_BRANCH, S_FALSE));

    ASSERT_EQ(S_OK, browser->ChangeBrowsePosition(OPCHDA_BROWSE_UP, nullptr));
    EXPECT_EQ(L"", Position(browser.Get()));
    // There is nothing above the root: the move fails and the position stays.
    EXPECT_EQ(E_FAIL, browser->ChangeBrowsePosition(OPCHDA_BROWSE_UP, nullptr));
    EXPECT_EQ(L"", Position(browser.Get()));

    // One downward move may cross two levels, but moving up afterwards goes back only one, to _P.
    // The path given with an upward move has no effect.
    ASSERT_EQ(S_OK, browser->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, L"P_Q"));
    EXPECT_EQ(L"_P_Q", Position(browser.Get()));
    EXPECT_EQ(L"P_Q_R", ItemID(browser.Get(), L"R", S_OK));
    ASSERT_EQ(S_OK, browser->ChangeBrowsePosition(OPCHDA_BROWSE_UP, L"ignored"));
    EXPECT_EQ(L"_P", Position(browser.Get()));
}

TEST_F(BrowserTest, ChangeBrowsePositionCases)
{
    struct Case
    {
        const WCHAR* start;  // DIRECT target first (null: stay at the root)
        OPCHDA_BROWSEDIRECTION direction;
        const WCHAR* path;
        HRESULT hr;
        const WCHAR* position;
    };
    // A downward path counts from the current position, a direct one from the root: at P the path
    // Q leads to _P_Q, while a direct move to A_B is refused because A_B has nothing below it.
    // Direct moves take a path with or without the leading separator, and null or empty means the
    // root. The last two rows use numbers that are no direction. For refused moves, the position
    // column equals the start.
    const Case cases[] = {
        { nullptr, OPCHDA_BROWSE_DOWN, L"D", E_INVALIDARG, L"" },  // a leaf cannot be entered
        { nullptr, OPCHDA_BROWSE_DOWN, L"X", E_INVALIDARG, L"" },
        { nullptr, OPCHDA_BROWSE_DOWN, nullptr, E_INVALIDARG, L"" },
        { nullptr, OPCHDA_BROWSE_DOWN, L"", E_INVALIDARG, L"" },
        { L"A", OPCHDA_BROWSE_DOWN, L"B", E_INVALIDARG, L"_A" },
        { L"P", OPCHDA_BROWSE_DOWN, L"Q", S_OK, L"_P_Q" },
        { L"_A", OPCHDA_BROWSE_DIRECT, nullptr, S_OK, L"" },
        { L"_A", OPCHDA_BROWSE_DIRECT, L"", S_OK, L"" },
        { nullptr, OPCHDA_BROWSE_DIRECT, L"A", S_OK, L"_A" },
        { nullptr, OPCHDA_BROWSE_DIRECT, L"_P_Q", S_OK, L"_P_Q" },
        { L"A", OPCHDA_BROWSE_DIRECT, L"D", E_INVALIDARG, L"_A" },
        { L"A", OPCHDA_BROWSE_DIRECT, L"A_B", E_INVALIDARG, L"_A" },
        { L"A", OPCHDA_BROWSE_DIRECT, L"Nowhere", E_INVALIDARG, L"_A" },
        { L"A", static_cast<OPCHDA_BROWSEDIRECTION>(0), L"A", E_INVALIDARG, L"_A" },
        { L"A", static_cast<OPCHDA_BROWSEDIRECTION>(4), L"A", E_INVALIDARG, L"_A" },
    };
    for (const Case& c : cases) {
        // Each case gets a browser of its own, so that no move carries over into the next row.
        COpcComPtr<IOPCHDA_Browser> probe = MakeBrowser();
        if (c.start != nullptr) {
            ASSERT_EQ(S_OK, probe->ChangeBrowsePosition(OPCHDA_BROWSE_DIRECT, c.start));
        }
        EXPECT_EQ(c.hr, probe->ChangeBrowsePosition(c.direction, c.path))
            << c.direction << " " << (c.path != nullptr ? c.path : L"<null>");
        EXPECT_EQ(std::wstring(c.position), Position(probe.Get()));
    }
}

// A name may be a direct child or a longer path, as A_B from the root shows. An unknown name is
// E_INVALIDARG, but an empty or null one is E_FAIL.
TEST_F(BrowserTest, GetItemIDCases)
{
    EXPECT_EQ(L"D", ItemID(browser.Get(), L"D", S_OK));
    EXPECT_EQ(L"A", ItemID(browser.Get(), L"A", S_OK));  // a branch has an ID too
    EXPECT_EQ(L"A_B", ItemID(browser.Get(), L"A_B", S_OK));
    ItemID(browser.Get(), L"Z", E_INVALIDARG);
    ItemID(browser.Get(), L"", E_FAIL);
    ItemID(browser.Get(), nullptr, E_FAIL);
    EXPECT_EQ(E_FAIL, browser->GetItemID(L"D", nullptr));
}

TEST_F(BrowserTest, GetEnumRefusesBadArguments)
{
    const OPCHDA_BROWSETYPE badTypes[] = { static_cast<OPCHDA_BROWSETYPE>(0), static_cast<OPCHDA_BROWSETYPE>(5) };
    for (OPCHDA_BROWSETYPE type : badTypes) {
        // Starts non-null to prove that a refused call clears the out pointer.
        IEnumString* strings = reinterpret_cast<IEnumString*>(1);
        EXPECT_EQ(E_INVALIDARG, browser->GetEnum(type, &strings)) << type;
        EXPECT_EQ(nullptr, strings);
    }
    // The code for a missing out pointer varies by method: E_INVALIDARG for these two, E_FAIL for
    // GetItemID and E_POINTER for Create.
    EXPECT_EQ(E_INVALIDARG, browser->GetEnum(OPCHDA_FLAT, nullptr));
    EXPECT_EQ(E_INVALIDARG, browser->GetBranchPosition(nullptr));
}

TEST_F(BrowserTest, FiltersSelectItemsAndRejectedOnesAreIgnored)
{
    // The second attribute was never declared. Its filter still takes a place in the list and
    // carries its own result, so filters[1] reports the rejection while filters[0] stays usable.
    COpcHdaBrowseFilterList filters = ItemIdFilter(L"b*", 0xABCDEF);
    ASSERT_EQ(2u, filters.size());
    EXPECT_EQ(S_OK, filters[0]->GetResult());
    EXPECT_EQ(OPC_E_UNKNOWNATTRID, filters[1]->GetResult());

    // The results had to be read before this line, because the move gives the list away.
    COpcComPtr<IOPCHDA_Browser> filtered = MakeBrowser(std::move(filters));
    ASSERT_EQ(S_OK, filtered->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, L"A"));
    // Below A, the pattern b* keeps B and drops C: case does not matter, and the pattern need not
    // cover the leading A_.
    EXPECT_EQ((Names{ L"B" }), Enumerate(filtered.Get(), OPCHDA_ITEMS));
    // The unfiltered browser still sees both.
    ASSERT_EQ(S_OK, browser->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, L"A"));
    EXPECT_EQ((Names{ L"B", L"C" }), Enumerate(browser.Get(), OPCHDA_ITEMS));
}

// Moving one browser must leave another over the same historian where it was.
TEST_F(BrowserTest, EachBrowserHasItsOwnPosition)
{
    COpcComPtr<IOPCHDA_Browser> other = MakeBrowser();
    ASSERT_EQ(S_OK, browser->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, L"P"));
    EXPECT_EQ(L"_P", Position(browser.Get()));
    EXPECT_EQ(L"", Position(other.Get()));
    EXPECT_EQ((Names{ L"D" }), Enumerate(other.Get(), OPCHDA_LEAF));
}

TEST_F(BrowserTest, APositionWhoseNodeWentAwayFallsBackToTheRoot)
{
    ASSERT_EQ(S_OK, browser->ChangeBrowsePosition(OPCHDA_BROWSE_DIRECT, L"P_Q"));
    historian->DeleteItem(L"P_Q");
    // The browser keeps its position as a path, not as a hold on the node. With P_Q deleted,
    // listings fail with E_FAIL and lookups with E_INVALIDARG, yet the old position is still
    // reported.
    EXPECT_EQ((Names{}), Enumerate(browser.Get(), OPCHDA_LEAF, E_FAIL));
    ItemID(browser.Get(), L"R", E_INVALIDARG);
    EXPECT_EQ(L"_P_Q", Position(browser.Get()));

    // Moving up from a vanished node fails, but it also resets the position: to the root, not to
    // the surviving parent P.
    EXPECT_EQ(E_FAIL, browser->ChangeBrowsePosition(OPCHDA_BROWSE_UP, nullptr));
    EXPECT_EQ(L"", Position(browser.Get()));
    EXPECT_EQ((Names{ L"A" }), Enumerate(browser.Get(), OPCHDA_BRANCH));  // P has lost its only child
    // P was never declared as an item; it stays in the tree and, without children, now counts as a
    // leaf.
    EXPECT_EQ((Names{ L"D", L"P" }), Enumerate(browser.Get(), OPCHDA_LEAF));
}

TEST_F(BrowserTest, QueryInterfaceAnswersTheBrowserOnly)
{
    ExpectOnlyInterface(browser.Get(), IID_IOPCHDA_Browser, IID_IOPCCommon);
    EXPECT_EQ(E_POINTER, COpcHdaBrowser::Create(COpcHdaBrowseFilterList(), nullptr));
}

// A browser keeps the historian alive after every other user has gone.
TEST_F(BrowserTest, TheBrowserKeepsTheHistorian)
{
    ReleaseHistorian();  // the fixture's own use
    ASSERT_EQ(historian, GetHistorian());
    EXPECT_EQ((Names{ L"D" }), Enumerate(browser.Get(), OPCHDA_LEAF));
    // Drops the last use, so the historian member must not be followed after this line.
    browser.Reset();
    EXPECT_EQ(nullptr, GetHistorian());
    ASSERT_TRUE(AcquireHistorian());  // for TearDown's release
}

// What the browser hands out is exactly what the client frees, on the error
// paths too.
TEST_F(BrowserTest, CallCyclesLeaveNoTaskMemoryBehind)
{
    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    {
        // The inner block releases this browser before the count is taken, so memory it still
        // holds is not mistaken for a leak.
        COpcComPtr<IOPCHDA_Browser> own = MakeBrowser();
        const OPCHDA_BROWSETYPE types[] = { OPCHDA_BRANCH, OPCHDA_LEAF, OPCHDA_FLAT, OPCHDA_ITEMS };
        for (OPCHDA_BROWSETYPE type : types) Enumerate(own.Get(), type);
        ASSERT_EQ(S_OK, own->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, L"A"));
        Enumerate(own.Get(), OPCHDA_BRANCH, S_FALSE);
        ItemID(own.Get(), L"B", S_OK);
        ItemID(own.Get(), L"Nowhere", E_INVALIDARG);
        Position(own.Get());
        EXPECT_EQ(E_INVALIDARG, own->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, L"Nowhere"));
        EXPECT_EQ(S_OK, own->ChangeBrowsePosition(OPCHDA_BROWSE_UP, nullptr));
    }
    EXPECT_EQ(0u, check.Outstanding());
}

// Every allocation a browser call makes may fail: the call then reports
// E_OUTOFMEMORY, hands out nothing and leaves the position where it was; it
// never answers with a wrong position, ID or list.
TEST_F(BrowserTest, RunningOutOfMemoryNeverGivesAWrongAnswer)
{
    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    {
        COpcComPtr<IOPCHDA_Browser> own = MakeBrowser();
        ASSERT_EQ(S_OK, own->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, L"A"));

        // Lives outside the lambdas because the call under test writes it and the check reads and
        // frees it.
        LPWSTR text = nullptr;
        // Builds the check for one expected text. It runs after each attempt, whether an
        // allocation was refused or not, and demands null in the first case and the exact text in
        // the second.
        auto expectText = [&](const WCHAR* expected) {
            return [&text, expected](HRESULT hr, bool refused) {
                EXPECT_EQ(refused ? E_OUTOFMEMORY : S_OK, hr);
                if (refused) {
                    EXPECT_EQ(nullptr, text);
                } else {
                    EXPECT_STREQ(expected, text);
                }
                CoTaskMemFree(text);
                // Non-null again, so the next refused attempt has to clear the pointer itself.
                text = reinterpret_cast<LPWSTR>(1);
            };
        };
        check.RefuseEachAllocation([&] { return own->GetBranchPosition(&text); }, expectText(L"_A"));
        check.RefuseEachAllocation([&] { return own->GetItemID(L"B", &text); }, expectText(L"A_B"));
        // A leading separator before the name makes no difference: _B gives the same ID as B.
        check.RefuseEachAllocation([&] { return own->GetItemID(L"_B", &text); }, expectText(L"A_B"));

        // Every block of a listing is needed: each name, each item ID the
        // filters judge by, and the client's copies.
        auto expectList = [&check](IOPCHDA_Browser* from, OPCHDA_BROWSETYPE type, const Names& expected) {
            COpcComPtr<IEnumString> strings;
            check.RefuseEachAllocation([&] { return from->GetEnum(type, strings.ReleaseAndGetAddressOf()); },
                                       [&](HRESULT hr, bool refused) {
                                           EXPECT_EQ(refused ? E_OUTOFMEMORY : S_OK, hr) << type;
                                           EXPECT_EQ(refused ? Names() : expected,
                                                     strings ? Drain(strings.Get()) : Names()) << type;
                                           strings.Reset();
                                       });
        };
        expectList(own.Get(), OPCHDA_LEAF, Names{ L"B", L"C" });
        expectList(own.Get(), OPCHDA_FLAT, Names{ L"A_B", L"A_C" });
        COpcComPtr<IOPCHDA_Browser> filtered = MakeBrowser(ItemIdFilter(L"b*"));
        ASSERT_EQ(S_OK, filtered->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, L"A"));
        expectList(filtered.Get(), OPCHDA_LEAF, Names{ L"B" });
        expectList(filtered.Get(), OPCHDA_ITEMS, Names{ L"B" });

        // Moves: each run starts at its start (reached through allocations of
        // its own); a refused move stays where it started.
        struct Move
        {
            const WCHAR* start;
            OPCHDA_BROWSEDIRECTION direction;
            const WCHAR* path;
            const WCHAR* reached;
        };
        const Move moves[] = {
            { L"", OPCHDA_BROWSE_DOWN, L"P", L"_P" },
            { L"", OPCHDA_BROWSE_DOWN, L"P_Q", L"_P_Q" },
            { L"", OPCHDA_BROWSE_DIRECT, L"P_Q", L"_P_Q" },
            { L"", OPCHDA_BROWSE_DIRECT, L"_A", L"_A" },
            { L"_P_Q", OPCHDA_BROWSE_UP, nullptr, L"_P" },
        };
        for (const Move& move : moves) {
            bool started = false;
            size_t allocations = check.RefuseEachAllocation(
                [&] {
                    // Goes back to the root first, so that an attempt whose start cannot be
                    // reached has a known position.
                    own->ChangeBrowsePosition(OPCHDA_BROWSE_DIRECT, nullptr);
                    started = own->ChangeBrowsePosition(OPCHDA_BROWSE_DIRECT, move.start) == S_OK;
                    return started ? own->ChangeBrowsePosition(move.direction, move.path) : E_OUTOFMEMORY;
                },
                [&](HRESULT hr, bool refused) {
                    EXPECT_EQ(refused ? E_OUTOFMEMORY : S_OK, hr) << move.path;
                    // Two outcomes are right for a refused attempt. For the upward move from _P_Q,
                    // a refusal on the way to the start leaves the root, and one during the move
                    // itself leaves _P_Q; only an attempt without refusal ends at _P.
                    const std::wstring stayed = started ? move.start : L"";
                    EXPECT_EQ(refused ? stayed : std::wstring(move.reached), Position(own.Get())) << move.path;
                });
            // With no allocation counted, no refusal would have been tried and the checks above
            // would prove nothing.
            EXPECT_GT(allocations, 0u) << move.path;
        }
    }
    EXPECT_EQ(0u, check.Outstanding());
}

// Without a historian there is nothing to browse: no browser is handed out.
TEST_F(BrowserTest, NoBrowserWithoutAHistorian)
{
    // The browser's own use has to go as well, or the release below would not end the historian.
    browser.Reset();
    ReleaseHistorian();  // the fixture's own use: the historian goes
    ASSERT_EQ(nullptr, GetHistorian());
    config.Remove();     // and cannot start again

    IOPCHDA_Browser* made = reinterpret_cast<IOPCHDA_Browser*>(1);
    EXPECT_EQ(E_FAIL, COpcHdaBrowser::Create(COpcHdaBrowseFilterList(), &made));
    EXPECT_EQ(nullptr, made);
    // The failed creation must not leave a historian behind either.
    EXPECT_EQ(nullptr, GetHistorian());

    // Enough for the historian to start again. It is a new one, so the fixture's pointer and items
    // no longer apply.
    config.Write("<?xml version=\"1.0\"?>\n<Config/>\n");
    ASSERT_TRUE(AcquireHistorian());  // for TearDown's release
}

// Thread body: browses A with a browser of its own, since a position belongs to one browser. The
// failure counter is shared by all the threads, hence the interlocked increments.
DWORD WINAPI BrowseRepeatedly(void* parameter)
{
    auto* failures = static_cast<LONG*>(parameter);
    COpcComPtr<IOPCHDA_Browser> own;
    if (FAILED(COpcHdaBrowser::Create(COpcHdaBrowseFilterList(), own.ReleaseAndGetAddressOf()))) {
        InterlockedIncrement(failures);
        return 0;
    }
    for (int round = 0; round < 200; ++round) {
        // The direct move sets the position whatever happened before, and the upward move below
        // returns to the root, so each round starts alike.
        if (own->ChangeBrowsePosition(OPCHDA_BROWSE_DIRECT, L"A") != S_OK) InterlockedIncrement(failures);
        COpcComPtr<IEnumString> strings;
        if (FAILED(own->GetEnum(OPCHDA_LEAF, strings.ReleaseAndGetAddressOf()))) InterlockedIncrement(failures);
        if (own->ChangeBrowsePosition(OPCHDA_BROWSE_UP, nullptr) != S_OK) InterlockedIncrement(failures);
    }
    return 0;
}

TEST_F(BrowserTest, BrowsersRunInParallelWithDeclarations)
{
    LONG failures = 0;
    HANDLE threads[4] = {};
    for (HANDLE& thread : threads) {
        thread = CreateThread(nullptr, 0, BrowseRepeatedly, &failures, 0, nullptr);
        ASSERT_NE(nullptr, thread);
    }
    // Declares items under the very branch the threads are listing, so the tree changes while it
    // is being read.
    for (int i = 0; i < 200; ++i) {
        std::wstring id = L"A_New" + std::to_wstring(i);
        historian->CreateItem(id.c_str(), 0);
    }
    // The counter sits on this function's stack and the threads write to it, so they are waited
    // for, up to 60 seconds, before it is read.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(4, threads, TRUE, 60000));
    for (HANDLE thread : threads) CloseHandle(thread);
    EXPECT_EQ(0, failures);
    ASSERT_EQ(S_OK, browser->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, L"A"));
    // The 200 new items plus the fixture's A_B and A_C make 202, so no declaration was lost.
    EXPECT_EQ(202u, Enumerate(browser.Get(), OPCHDA_LEAF).size());
}

}  // namespace
