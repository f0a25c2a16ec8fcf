/*
 * Follows the historian from start to stop: the config file it needs, the threads it runs, the
 * version and status it reports, and the shared instance that users acquire and release. It also
 * covers declaring, finding and deleting items, and the attribute catalogue. Tests that start a
 * historian of their own create a ConfigFile first, which has to stay in place until Start has
 * read it; the item and status tests take a historian from the fixture. Items and browse nodes
 * live apart: taking a node out of the tree leaves its item declared.
 */
#include "HistorianTestHost.h"

#include "historian/OpcHdaAttributeCatalogue.h"
#include "historian/OpcHdaHistorianUsers.h"
#include "support/TaskMemoryCheck.h"

#include "OpcHdaDefs.h"

using namespace HistorianTest;

namespace
{

TEST(HistorianStart, NeedsAWellFormedConfigFile)
{
    // One file serves three historians in turn: well formed at first, then overwritten with an
    // unclosed element, and finally removed.
    ConfigFile config;
    {
        COpcHdaHistorian historian{TestHost::Slots()};
        EXPECT_EQ(OPCHDA_DOWN, historian.GetState());
        ASSERT_TRUE(historian.Start());
        EXPECT_EQ(OPCHDA_UP, historian.GetState());
        EXPECT_FALSE(historian.Start()) << "a running historian does not start twice";
        historian.Stop();
        EXPECT_EQ(OPCHDA_DOWN, historian.GetState());
        EXPECT_TRUE(historian.Start()) << "a stopped historian starts again";
    }

    config.Write("<Config><Unclosed></Config>");
    {
        COpcHdaHistorian historian{TestHost::Slots()};
        EXPECT_FALSE(historian.Start());
        EXPECT_EQ(OPCHDA_DOWN, historian.GetState());
    }

    config.Remove();
    {
        COpcHdaHistorian historian{TestHost::Slots()};
        EXPECT_FALSE(historian.Start());
        EXPECT_EQ(OPCHDA_DOWN, historian.GetState());
        historian.Stop(); // stopping a historian that never started does nothing
        EXPECT_EQ(OPCHDA_DOWN, historian.GetState());
    }
}

TEST(HistorianStart, WorkerThreadsRunExactlyWhileUp)
{
    ConfigFile config;
    COpcHdaHistorian historian{TestHost::Slots()};
    DWORD handlesBefore = 0;
    // Counted before the first start, so that the comparison at the end covers the successful
    // rounds as well as the failed ones.
    ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &handlesBefore));

    for (int round = 0; round < 20; ++round)
    {
        ASSERT_TRUE(historian.Start());
        // A thread ID of zero stands for a thread that is not running, so these two checks and the
        // two after Stop mark both ends of its life.
        EXPECT_NE(0u, historian.GetMessageThread().GetThreadId());
        EXPECT_NE(0u, historian.GetTickThread().GetThreadId());
        historian.Stop();
        EXPECT_EQ(0u, historian.GetMessageThread().GetThreadId());
        EXPECT_EQ(0u, historian.GetTickThread().GetThreadId());
    }

    // A failed start leaves nothing running either.
    config.Write("not xml at all");
    for (int round = 0; round < 20; ++round)
    {
        // The same historian is used again after its last stop, so a failed start must leave it in
        // a state from which the next attempt fails just as cleanly.
        ASSERT_FALSE(historian.Start());
        EXPECT_EQ(0u, historian.GetMessageThread().GetThreadId());
        EXPECT_EQ(0u, historian.GetTickThread().GetThreadId());
        EXPECT_EQ(0, historian.GetDeliveryPool().GetThreadCount());
    }

    DWORD handlesAfter = 0;
    ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &handlesAfter));
    // One handle lost per start would add 40 over the two loops, well above the margin of 5, which
    // leaves room for handles that the process opens for other reasons.
    EXPECT_LE(handlesAfter, handlesBefore + 5) << "no handles leak per start";
}

TEST(HistorianStart, AStartThatThrowsFailsWithNothingLeftRunning)
{
    // Replaces only the loading of the config, so the exception is raised inside Start, which has
    // to catch it and return false. The config file itself is in order and cannot be the cause of
    // the failure.
    struct CThrowingHistorian : COpcHdaHistorian
    {
        CThrowingHistorian() : COpcHdaHistorian(TestHost::Slots()) {}
        bool LoadConfig(const COpcSharedString&) override { throw std::bad_alloc(); }
    };
    ConfigFile config;
    CThrowingHistorian historian;
    EXPECT_FALSE(historian.Start());
    EXPECT_EQ(OPCHDA_DOWN, historian.GetState());
    EXPECT_EQ(0u, historian.GetMessageThread().GetThreadId());
    EXPECT_EQ(0u, historian.GetTickThread().GetThreadId());
    EXPECT_EQ(0, historian.GetDeliveryPool().GetThreadCount());
}

TEST(HistorianConfig, PathIsBesideTheExecutableWithoutItsLastExtension)
{
    // Only a dot after the last backslash begins an extension. plant.hist.exe loses just .exe, and
    // the dot in my.dir stays because plant has no extension to drop.
    struct Case
    {
        const WCHAR* executable;
        const WCHAR* config;
    } cases[] = {
        {L"C:\\srv\\plant.hist.exe", L"C:\\srv\\plant.hist.config.xml"},
        {L"C:\\srv\\plant.exe", L"C:\\srv\\plant.config.xml"},
        {L"C:\\srv\\plant", L"C:\\srv\\plant.config.xml"},
        {L"C:\\my.dir\\plant", L"C:\\my.dir\\plant.config.xml"},
        {L"plant.exe", L"plant.config.xml"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.config, Text(COpcHdaHistorian::ConfigPathFor(c.executable))) << c.executable;
    }
}

TEST(HistorianVersion, BuildNumberTakesARevisionBelowOneHundred)
{
    // The result is build * 100 + revision as long as the revision has one or two digits: 44 and 1
    // give 4401. A revision of 0 leaves the build as it is, so 3 stays 3. From 100 on the revision
    // is dropped: 3 and 100 give 3, and 255 and 255 give 255.
    struct Case
    {
        WORD build;
        WORD revision;
        WORD expected;
    } cases[] = {
        {7, 3, 703}, {44, 1, 4401}, {3, 4, 304}, {3, 0, 3}, {3, 99, 399}, {3, 100, 3}, {255, 255, 255}, {0, 1, 1},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.expected, COpcHdaHistorian::CombineBuildNumber(c.build, c.revision))
            << c.build << "." << c.revision;
    }
}

TEST(HistorianVersion, FileWithoutVersionResourceIsUnknown)
{
    // The test executable carries no version resource.
    COpcHdaHistorian::VersionInfo info =
        COpcHdaHistorian::ReadVersionInfo(Text(COpcHdaHistorian::GetExecutablePath()).c_str());
    // A file without version data is no failure: the vendor reads Unknown and the numbers are 0.
    // The status test below expects the same values from the running historian.
    EXPECT_EQ(L"Unknown", Text(info.vendor));
    EXPECT_EQ(0, info.major);
    EXPECT_EQ(0, info.minor);
    EXPECT_EQ(0, info.build);
    EXPECT_EQ(0, info.revision);
}

TEST(HistorianVersion, ReadsFixedVersionOfASystemFile)
{
    WCHAR path[MAX_PATH];
    ASSERT_NE(0u, ::GetSystemDirectoryW(path, MAX_PATH));
    std::wstring kernel = std::wstring(path) + L"\\kernel32.dll";

    DWORD handle = 0;
    // The version of a system file differs between machines, so the expected numbers are read here
    // directly through the Windows version functions.
    DWORD size = ::GetFileVersionInfoSizeW(kernel.c_str(), &handle);
    ASSERT_NE(0u, size);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(::GetFileVersionInfoW(kernel.c_str(), 0, size, block.data()));
    // Will point into block and not to memory of its own, so block has to live until the last
    // comparison.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));

    COpcHdaHistorian::VersionInfo info = COpcHdaHistorian::ReadVersionInfo(kernel.c_str());
    // Each part is cut to its low byte. A build number of 19041, which is 0x4A61, would be
    // reported as 0x61, or 97.
    EXPECT_EQ(HIWORD(fixed->dwFileVersionMS) & 0xFF, info.major);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionMS) & 0xFF, info.minor);
    EXPECT_EQ(HIWORD(fixed->dwFileVersionLS) & 0xFF, info.build);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionLS) & 0xFF, info.revision);
    EXPECT_NE(L"Unknown", Text(info.vendor));
    EXPECT_FALSE(info.vendor.IsEmpty()) << "the system file describes itself";
}

class HistorianStatusTest : public HistorianFixture
{
};

TEST_F(HistorianStatusTest, ReportsStateVersionLimitsAndTimesOfTheClock)
{
    // The fixture started the historian at a time this test does not control, so it is started
    // again under a pinned clock.
    historian.Stop();
    {
        PinnedNow startedAt(BASE);
        ASSERT_TRUE(historian.Start());
    }
    // The first pin ended with its block. This one lies an hour later, so the start time and the
    // current time cannot be mixed up unnoticed.
    PinnedNow now(BASE + HOUR);

    OPCHDA_SERVERSTATUS status = OPCHDA_DOWN;
    FILETIME* current = nullptr;
    FILETIME* started = nullptr;
    // The outputs begin with values the call has to replace: 1 where 0 is expected, and a non-null
    // status text where null is expected.
    WORD major = 1, minor = 1, build = 1;
    DWORD maxValues = 0;
    LPWSTR statusText = reinterpret_cast<LPWSTR>(1);
    LPWSTR vendor = nullptr;
    ASSERT_EQ(S_OK, historian.GetStatus(&status, &current, &started, &major, &minor, &build, &maxValues,
                                        &statusText, &vendor));
    EXPECT_EQ(OPCHDA_UP, status);
    ASSERT_NE(nullptr, current);
    ASSERT_NE(nullptr, started);
    EXPECT_EQ(BASE + HOUR, Ticks(*current));
    EXPECT_EQ(BASE, Ticks(*started));
    EXPECT_EQ(0, major);
    EXPECT_EQ(0, minor);
    EXPECT_EQ(0, build);
    EXPECT_EQ(10000u, maxValues);
    EXPECT_EQ(nullptr, statusText);
    ASSERT_NE(nullptr, vendor);
    EXPECT_STREQ(L"Unknown", vendor);
    ::CoTaskMemFree(current);
    ::CoTaskMemFree(started);
    ::CoTaskMemFree(vendor);

    // A single missing output pointer is enough for the call to be refused.
    EXPECT_EQ(E_INVALIDARG, historian.GetStatus(&status, nullptr, &started, &major, &minor, &build, &maxValues,
                                                &statusText, &vendor));
}

class HistorianItemsTest : public HistorianFixture
{
};

TEST_F(HistorianItemsTest, RestartBrowsesEveryItemAgain)
{
    // A_B creates the branch A before the item A is declared: on the restart
    // the node of A is there already, which must not hide C.
    Declare(L"A_B");
    Declare(L"A");
    // Declared a second time, so the restart also meets an ID whose node exists already, and must
    // still list it once.
    Declare(L"A_B");
    Declare(L"C");
    historian.Stop();
    std::vector<COpcSharedString> names;
    ASSERT_TRUE(historian.Browse(COpcSharedString(), OPCHDA_FLAT, COpcHdaBrowseFilterList(), names));
    EXPECT_TRUE(names.empty()) << "a stopped historian withdraws its items";

    ASSERT_TRUE(historian.Start());
    ASSERT_TRUE(historian.Browse(COpcSharedString(), OPCHDA_FLAT, COpcHdaBrowseFilterList(), names));
    EXPECT_EQ((std::vector<std::wstring>{L"A", L"A_B", L"C"}), Texts(names));
    EXPECT_FALSE(historian.AddItemsToBrowseTree()) << "every node is there already";
}

TEST_F(HistorianItemsTest, RepeatedIdResolvesToTheLatestItem)
{
    COpcHdaItem* first = Declare(L"A_B", 1);
    COpcHdaItem* second = Declare(L"A_B", 2);
    ASSERT_NE(first, second);
    // Lookup gives the newer item, with handle 2. Both stay in the list of IDs, while the tree has
    // one node for the ID and lists it once.
    EXPECT_EQ(2u, historian.FindItem(COpcSharedString(L"A_B"))->GetHostHandle());
    EXPECT_EQ(1u, first->GetHostHandle()) << "the earlier item stays valid";
    EXPECT_EQ((std::vector<std::wstring>{L"A_B", L"A_B"}), Texts(historian.GetItemIDs()));

    std::vector<COpcSharedString> names;
    ASSERT_TRUE(historian.Browse(COpcSharedString(), OPCHDA_FLAT, COpcHdaBrowseFilterList(), names));
    EXPECT_EQ((std::vector<std::wstring>{L"A_B"}), Texts(names));
}

TEST_F(HistorianItemsTest, EmptyIdsAreRefusedAndSeparatorOnlyIdsCannotBeBrowsed)
{
    EXPECT_EQ(nullptr, historian.CreateItem(nullptr, 1));
    EXPECT_EQ(nullptr, historian.CreateItem(L"", 1));
    EXPECT_TRUE(historian.GetItemIDs().empty());

    // An ID made only of separators has no segment to build a node from, so the item is declared
    // and can be found, but the tree has nothing to list.
    COpcHdaItem* odd = Declare(L"___", 3);
    EXPECT_EQ(odd, historian.FindItem(COpcSharedString(L"___")));
    std::vector<COpcSharedString> names;
    ASSERT_TRUE(historian.Browse(COpcSharedString(), OPCHDA_FLAT, COpcHdaBrowseFilterList(), names));
    EXPECT_TRUE(names.empty());
}

TEST_F(HistorianItemsTest, WithoutMemoryAnItemIsDeclaredWholeOrNotAtAll)
{
    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    // Counts the runs that declared the item. Nothing is undone between runs and a repeated ID is
    // accepted, so the list of IDs must hold exactly one entry for each of them.
    size_t declared = 0;
    const size_t allocations = check.RefuseEachAllocation(
        [&] { return historian.CreateItem(L"Plant_Unit_Tag", 5); },
        [&](COpcHdaItem* item, bool refused) {
            // The returned item decides what is checked. A null is acceptable only if an
            // allocation was refused; an item must be complete even if one was.
            if (item == nullptr)
            {
                EXPECT_TRUE(refused);
                EXPECT_EQ(declared, historian.GetItemIDs().size()) << "nothing half-declared";
                return;
            }
            ++declared;
            EXPECT_EQ(item, historian.FindItem(COpcSharedString(L"Plant_Unit_Tag")));
            EXPECT_EQ(declared, historian.GetItemIDs().size());
            EXPECT_STREQ(L"Plant_Unit_Tag", historian.GetItemIDs().back());
        });
    EXPECT_GT(allocations, 0u);
}

TEST_F(HistorianItemsTest, VeryLongIdIsDeclaredBrowsedAndFound)
{
    // 5000 segments of 8 characters and a leaf of 4 make an ID of 40004 characters, which has to
    // come back from the tree unshortened.
    std::wstring id;
    for (int i = 0; i < 5000; ++i) id += L"Segment_";
    id += L"Leaf";
    COpcHdaItem* item = Declare(id.c_str(), 9);
    EXPECT_EQ(item, historian.FindItem(COpcSharedString(id.c_str())));

    COpcSharedString itemId;
    ASSERT_TRUE(historian.GetBrowseItemID(COpcSharedString(), COpcSharedString(id.c_str()), itemId));
    EXPECT_EQ(id, Text(itemId));
}

TEST_F(HistorianItemsTest, DeletedItemLeavesBrowsingWithItsDescendantsButStaysFound)
{
    COpcHdaItem* a = Declare(L"A");
    COpcHdaItem* ab = Declare(L"A_B");
    Declare(L"C");

    // Takes the node A and with it A_B, which lies below. The unknown ID and the null that follow
    // must change nothing.
    historian.DeleteItem(L"A");
    historian.DeleteItem(L"Unknown");
    historian.DeleteItem(nullptr);

    std::vector<COpcSharedString> names;
    ASSERT_TRUE(historian.Browse(COpcSharedString(), OPCHDA_FLAT, COpcHdaBrowseFilterList(), names));
    EXPECT_EQ((std::vector<std::wstring>{L"C"}), Texts(names));
    // Only the browse nodes are gone: both items are still found, and the pointers handed out
    // earlier still name them.
    EXPECT_EQ(a, historian.FindItem(COpcSharedString(L"A")));
    EXPECT_EQ(ab, historian.FindItem(COpcSharedString(L"A_B")));
}

TEST_F(HistorianItemsTest, FlatBrowseListsTheItemsDeclaredUnderEachNodesOwnId)
{
    // Steps in order: an ID is declared, "-ID" deleted. The items stay
    // declared from case to case, so each case has IDs of its own.
    struct Case
    {
        std::vector<const WCHAR*> steps;
        std::vector<std::wstring> listed;
    };
    // In the first row the node's ID is X_Y, but the item is called _X_Y, so nothing is listed; in
    // the second, declaring M_N itself makes the node count. In the fourth, deleting C also takes
    // C_D. Declaring C_E then creates the node C again, and it is listed because the item C still
    // exists, while C_D does not return.
    const Case cases[] = {
        {{L"_X_Y"}, {}},                    // another spelling reaches the node, not its ID
        {{L"_M_N", L"M_N"}, {L"M_N"}},
        {{L"A_B", L"A__B", L"A_B_"}, {L"A_B"}},
        {{L"C", L"C_D", L"-C", L"C_E"}, {L"C", L"C_E"}},  // the branch comes back with its item
        {{L"P_Q", L"-P_Q", L"P_Q_R"}, {L"P_Q", L"P_Q_R"}},
    };
    for (const Case& c : cases)
    {
        historian.RemoveItemsFromBrowseTree();
        std::wstring trace;
        for (const WCHAR* step : c.steps)
        {
            trace += std::wstring(step) + L" ";
            if (step[0] == L'-') historian.DeleteItem(step + 1);
            else Declare(step);
        }
        std::vector<COpcSharedString> names;
        ASSERT_TRUE(historian.Browse(COpcSharedString(), OPCHDA_FLAT, COpcHdaBrowseFilterList(), names));
        // The steps are plain ASCII, so they can be narrowed character by character for the
        // message.
        EXPECT_EQ(c.listed, Texts(names)) << std::string(trace.begin(), trace.end());
    }
}

TEST_F(HistorianItemsTest, LookupItemsLeavesNullForUnknownIds)
{
    COpcHdaItem* known = Declare(L"Known");
    LPCWSTR ids[] = {L"Known", L"Unknown", nullptr, L"known"};
    // The array has one place for each requested ID in the same order, so an ID that is not found
    // leaves a null there and does not shift the others.
    COpcHdaItem** items = historian.LookupItems(4, ids);
    ASSERT_NE(nullptr, items);
    EXPECT_EQ(known, items[0]);
    EXPECT_EQ(nullptr, items[1]);
    EXPECT_EQ(nullptr, items[2]);
    EXPECT_EQ(nullptr, items[3]) << "IDs match case-sensitively";
    ::CoTaskMemFree(items);

    // No IDs means no array at all, so null is the expected answer here.
    EXPECT_EQ(nullptr, historian.LookupItems(0, ids));
}

TEST_F(HistorianItemsTest, BrowseTreeNodeIsAddedOncePerPath)
{
    // The result tells whether the tree changed, so repeating either call gives false. The tree
    // takes the path although no item X_Y was declared.
    EXPECT_TRUE(historian.AddItemToBrowseTree(COpcSharedString(L"X_Y")));
    EXPECT_FALSE(historian.AddItemToBrowseTree(COpcSharedString(L"X_Y")));
    EXPECT_TRUE(historian.RemoveItemFromBrowseTree(COpcSharedString(L"X_Y")));
    EXPECT_FALSE(historian.RemoveItemFromBrowseTree(COpcSharedString(L"X_Y")));
}

TEST(AttributeCatalogue, KeepsDeclarationOrderAndFindsTheFirstOfARepeatedId)
{
    COpcHdaAttributeCatalogue& catalogue = COpcHdaAttributeCatalogue::Instance();
    catalogue.Clear();
    COpcHdaHistorian::CreateAttribute(OPCHDA_DESCRIPTION, VT_BSTR, L"Description", L"What it is");
    COpcHdaHistorian::CreateAttribute(5000, VT_R8, nullptr, nullptr);
    // The repeated ID is kept as a third entry, but Lookup gives the first one, with VT_BSTR and
    // not VT_I4.
    COpcHdaHistorian::CreateAttribute(OPCHDA_DESCRIPTION, VT_I4, L"Again", L"");

    OpcHdaAttributeInfo info;
    ASSERT_TRUE(catalogue.Lookup(OPCHDA_DESCRIPTION, info));
    EXPECT_EQ(VT_BSTR, info.dataType);
    EXPECT_EQ(L"Description", Text(info.name));
    EXPECT_FALSE(catalogue.Lookup(4711, info));

    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* names = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    // Copy fills four parallel arrays in which index i describes one attribute. They now belong to
    // the caller, who has to free the texts before the arrays that point to them.
    ASSERT_EQ(S_OK, catalogue.Copy(count, ids, names, descriptions, types));
    ASSERT_EQ(3u, count);
    EXPECT_EQ(OPCHDA_DESCRIPTION, ids[0]);
    EXPECT_EQ(5000u, ids[1]);
    EXPECT_EQ(OPCHDA_DESCRIPTION, ids[2]);
    EXPECT_STREQ(L"What it is", descriptions[0]);
    // Entry 1 was declared with null texts and entry 2 with an empty description; both kinds come
    // back as null.
    EXPECT_EQ(nullptr, names[1]) << "empty texts are copied out as null";
    EXPECT_EQ(nullptr, descriptions[2]);
    EXPECT_EQ(VT_I4, types[2]);
    for (DWORD i = 0; i < count; ++i)
    {
        ::CoTaskMemFree(names[i]);
        ::CoTaskMemFree(descriptions[i]);
    }
    ::CoTaskMemFree(ids);
    ::CoTaskMemFree(names);
    ::CoTaskMemFree(descriptions);
    ::CoTaskMemFree(types);

    catalogue.Clear();
    // An empty catalogue is no failure. The call also replaces the ID pointer that was just freed
    // with null.
    ASSERT_EQ(S_OK, catalogue.Copy(count, ids, names, descriptions, types));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(nullptr, ids);
}

TEST(AttributeCatalogue, WithoutMemoryAnAttributeIsCataloguedWholeOrNotAtAll)
{
    COpcHdaAttributeCatalogue& catalogue = COpcHdaAttributeCatalogue::Instance();
    catalogue.Clear();
    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    const size_t allocations = check.RefuseEachAllocation(
        [&] {
            COpcHdaHistorian::CreateAttribute(5000, VT_R8, L"Rated pressure", L"Pressure the vessel is rated for");
            // The count shows whether the attribute went in, as the catalogue is empty when a run
            // begins.
            return catalogue.GetCount();
        },
        [&](DWORD count, bool refused) {
            OpcHdaAttributeInfo info;
            if (count == 0)
            {
                EXPECT_TRUE(refused);
                return;
            }
            ASSERT_TRUE(catalogue.Lookup(5000, info));
            EXPECT_EQ(L"Rated pressure", Text(info.name));
            EXPECT_EQ(L"Pressure the vessel is rated for", Text(info.description));
            // Emptied for the next run; otherwise a count above zero would no longer show that
            // this run added the attribute.
            catalogue.Clear();
        });
    EXPECT_GT(allocations, 0u);
    catalogue.Clear();
}

TEST(HistorianUsers, FirstUserStartsAndLastUserStopsTheHistorian)
{
    ConfigFile config;
    // The user count has to begin at zero here, as the checks below depend on which release is the
    // last one.
    ASSERT_EQ(nullptr, GetHistorian());

    static LONG endCalls = 0;
    // The initializer of a static runs only once per process, so the counter is reset in case the
    // test is repeated.
    endCalls = 0;
    SetEndServerLoop([](DWORD exitCode) -> HRESULT {
        ++endCalls;
        return exitCode == 0 ? S_OK : E_FAIL;
    });

    ASSERT_TRUE(AcquireHistorian());
    COpcHdaHistorian* historian = GetHistorian();
    ASSERT_NE(nullptr, historian);
    EXPECT_EQ(OPCHDA_UP, historian->GetState());
    ASSERT_TRUE(AcquireHistorian());
    EXPECT_EQ(historian, GetHistorian());

    // Two users need two releases: the first leaves the historian running and the callback
    // uncalled, the second removes the historian and calls it once.
    EXPECT_EQ(S_OK, ReleaseHistorian());
    EXPECT_EQ(historian, GetHistorian());
    EXPECT_EQ(0, endCalls);
    EXPECT_EQ(S_OK, ReleaseHistorian());
    EXPECT_EQ(nullptr, GetHistorian());
    EXPECT_EQ(1, endCalls);

    // A failed start leaves no historian; the user count is balanced by the release.
    config.Remove();
    // A failed acquire still counts as a user. Together with the successful one below that makes
    // two, which is why two releases follow before the historian is gone.
    EXPECT_FALSE(AcquireHistorian());
    EXPECT_EQ(nullptr, GetHistorian());
    config.Write("<Config/>");
    EXPECT_TRUE(AcquireHistorian()) << "a later user tries again";
    EXPECT_NE(nullptr, GetHistorian());
    ReleaseHistorian();
    ReleaseHistorian();
    EXPECT_EQ(nullptr, GetHistorian());
    EXPECT_EQ(S_OK, ReleaseHistorian()) << "an unbalanced release changes nothing";

    // The callback is shared state beyond this test, so it is taken out again.
    SetEndServerLoop(nullptr);
}

} // namespace
