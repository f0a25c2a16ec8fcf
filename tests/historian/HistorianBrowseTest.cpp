/*
 * Checks browsing through a running historian: listings by browse type, moves through the tree,
 * item IDs, filters on attributes, and what happens when task memory runs out. The fixture
 * declares attributes and then the items A_B, A_C and D, so A is a branch that was never declared
 * as an item. Filters are first built against the attribute catalogue and then passed to Browse,
 * which applies them to registered items. The caller keeps the position: a move takes a path and
 * gives a new one back.
 */
#include "HistorianTestHost.h"

#include "historian/OpcHdaAttributeCatalogue.h"
#include "support/TaskMemoryCheck.h"

#include "OpcHdaDefs.h"

#include <new>

using namespace HistorianTest;

namespace
{

class HistorianBrowseTest : public HistorianFixture
{
protected:
    // The catalogue is a single instance for the whole process, so attributes left by an earlier
    // test are cleared before the known set is declared.
    void SetUp() override
    {
        HistorianFixture::SetUp();
        COpcHdaAttributeCatalogue::Instance().Clear();
        COpcHdaHistorian::CreateAttribute(OPCHDA_ITEMID, VT_BSTR, L"ItemID", L"");
        COpcHdaHistorian::CreateAttribute(OPCHDA_ENG_UNITS, VT_BSTR, L"Eng Units", L"");
        COpcHdaHistorian::CreateAttribute(OPCHDA_NORMAL_MAXIMUM, VT_R8, L"Normal Maximum", L"");
        COpcHdaHistorian::CreateAttribute(OPCHDA_DATA_TYPE, VT_I2, L"Data Type", L"");
        // An attribute without a name. FilterVerdicts expects a filter on it to be refused as
        // unknown, just like one on an ID that was not declared.
        COpcHdaHistorian::CreateAttribute(4711, VT_I4, L"", L"unnamed");
        COpcHdaHistorian::CreateAttribute(6000, VT_UI4, L"Counter", L"");
        Declare(L"A_B");
        Declare(L"A_C");
        Declare(L"D");
    }

    void TearDown() override
    {
        for (BSTR text : strings) ::SysFreeString(text);
        // Other tests in the same process must not meet the attributes declared here.
        COpcHdaAttributeCatalogue::Instance().Clear();
        HistorianFixture::TearDown();
    }

    // A refused browse is reported as a test failure here, so an empty result means that nothing
    // matched. Tests that expect a refusal call historian.Browse themselves.
    std::vector<std::wstring> Browse(const WCHAR* position, OPCHDA_BROWSETYPE type,
                                     const COpcHdaBrowseFilterList& filters = COpcHdaBrowseFilterList())
    {
        std::vector<COpcSharedString> names;
        EXPECT_TRUE(historian.Browse(COpcSharedString(position), type, filters, names));
        return Texts(names);
    }

    // One filter built from a single (attribute, operator, value) triple.
    COpcHdaBrowseFilterList Filter(DWORD attributeId, OPCHDA_OPERATORCODES op, const VARIANT& value)
    {
        COpcHdaBrowseFilterList filters;
        // S_OK says only that the list was built. A filter that was rejected is still in it, with
        // its own code in GetResult.
        EXPECT_EQ(S_OK, COpcHdaHistorian::BuildBrowseFilters(1, &attributeId, &op, &value, filters));
        return filters;
    }

    // A real BSTR, freed with the fixture.
    VARIANT Bstr(const WCHAR* text)
    {
        VARIANT value;
        value.vt = VT_BSTR;
        value.bstrVal = ::SysAllocString(text);
        strings.push_back(value.bstrVal);
        return value;
    }

    // Owns the strings behind the VARIANTs made by Bstr. Copies of such a VARIANT share one
    // pointer, which is entered here once and so freed once, in TearDown; the tests must not free
    // it.
    std::vector<BSTR> strings;

    static VARIANT Short(SHORT number)
    {
        VARIANT value;
        value.vt = VT_I2;
        value.iVal = number;
        return value;
    }

    static VARIANT Double(double number)
    {
        VARIANT value;
        value.vt = VT_R8;
        value.dblVal = number;
        return value;
    }
};

TEST_F(HistorianBrowseTest, BrowseTypesAtTheRootAndBelow)
{
    // A has children and is listed as a branch; D has none and is a leaf. OPCHDA_ITEMS gives D
    // alone as well, because A is no item.
    EXPECT_EQ((std::vector<std::wstring>{L"A"}), Browse(L"", OPCHDA_BRANCH));
    EXPECT_EQ((std::vector<std::wstring>{L"D"}), Browse(L"", OPCHDA_LEAF));
    EXPECT_EQ((std::vector<std::wstring>{L"A_B", L"A_C", L"D"}), Browse(L"", OPCHDA_FLAT));
    EXPECT_EQ((std::vector<std::wstring>{L"D"}), Browse(L"", OPCHDA_ITEMS));
    // Leaf and item listings give the last segment, B, while a flat listing from the same position
    // gives the full ID, A_B.
    EXPECT_EQ((std::vector<std::wstring>{L"B", L"C"}), Browse(L"_A", OPCHDA_LEAF));
    EXPECT_EQ((std::vector<std::wstring>{L"B", L"C"}), Browse(L"_A", OPCHDA_ITEMS));
    EXPECT_EQ((std::vector<std::wstring>{L"A_B", L"A_C"}), Browse(L"_A", OPCHDA_FLAT));
    EXPECT_TRUE(Browse(L"_A", OPCHDA_BRANCH).empty());

    std::vector<COpcSharedString> names;
    // A position that names no node and an undefined browse type are refused with false, unlike
    // the branch listing above, which succeeds with nothing to list.
    EXPECT_FALSE(historian.Browse(COpcSharedString(L"_Gone"), OPCHDA_LEAF, COpcHdaBrowseFilterList(), names));
    EXPECT_FALSE(historian.Browse(COpcSharedString(), static_cast<OPCHDA_BROWSETYPE>(5),
                                  COpcHdaBrowseFilterList(), names));
}

TEST_F(HistorianBrowseTest, MovingThroughTheTree)
{
    COpcSharedString position;
    ASSERT_TRUE(historian.BrowseDown(COpcSharedString(), COpcSharedString(L"A"), position));
    EXPECT_EQ(L"_A", Text(position));

    // A refused move must leave the output as it was: two leaves and a missing start node are
    // tried, and the text has to survive all three.
    COpcSharedString unchanged(L"kept");
    EXPECT_FALSE(historian.BrowseDown(COpcSharedString(), COpcSharedString(L"D"), unchanged)) << "a leaf";
    EXPECT_FALSE(historian.BrowseDown(COpcSharedString(L"_A"), COpcSharedString(L"B"), unchanged));
    EXPECT_FALSE(historian.BrowseDown(COpcSharedString(L"_Gone"), COpcSharedString(L"A"), unchanged));
    EXPECT_EQ(L"kept", Text(unchanged));
    ASSERT_TRUE(historian.BrowseDown(COpcSharedString(L"_A"), COpcSharedString(), position));
    EXPECT_EQ(L"_A", Text(position)) << "an empty relative path stays";

    ASSERT_TRUE(historian.BrowseUp(COpcSharedString(L"_A"), position));
    EXPECT_EQ(L"", Text(position));
    // The root has no parent and a missing node cannot be found, so neither can be moved up from.
    EXPECT_FALSE(historian.BrowseUp(COpcSharedString(), position));
    EXPECT_FALSE(historian.BrowseUp(COpcSharedString(L"_Gone"), position));

    // All spellings reach the same node, and the position comes back in one form: a leading
    // separator and no doubled or trailing ones.
    for (const WCHAR* path : {L"A", L"_A", L"A_", L"__A__"})
    {
        ASSERT_TRUE(historian.BrowseTo(COpcSharedString(path), position)) << path;
        EXPECT_EQ(L"_A", Text(position)) << path;
    }
    // A_B is a leaf and therefore no position, while the empty path is a valid one and means the
    // root.
    EXPECT_FALSE(historian.BrowseTo(COpcSharedString(L"A_B"), position));
    ASSERT_TRUE(historian.BrowseTo(COpcSharedString(), position));
    EXPECT_TRUE(position.IsEmpty());
}

TEST_F(HistorianBrowseTest, ItemIdOfANodeRelativeToThePosition)
{
    COpcSharedString itemId;
    // Unlike BrowseDown, this accepts a leaf: B is looked up below A and answers with its full ID.
    ASSERT_TRUE(historian.GetBrowseItemID(COpcSharedString(L"_A"), COpcSharedString(L"B"), itemId));
    EXPECT_EQ(L"A_B", Text(itemId));
    // An empty relative path names the position itself, and A has an ID even though no item was
    // declared under it.
    ASSERT_TRUE(historian.GetBrowseItemID(COpcSharedString(L"_A"), COpcSharedString(), itemId));
    EXPECT_EQ(L"A", Text(itemId));
    // The ID comes from the node that was reached and not from the request: A__C asks, A_C
    // answers.
    ASSERT_TRUE(historian.GetBrowseItemID(COpcSharedString(), COpcSharedString(L"A__C"), itemId));
    EXPECT_EQ(L"A_C", Text(itemId));
    // D exists, but beside A and not below it, and the search starts at the position only.
    EXPECT_FALSE(historian.GetBrowseItemID(COpcSharedString(L"_A"), COpcSharedString(L"D"), itemId));
    EXPECT_FALSE(historian.GetBrowseItemID(COpcSharedString(L"_Gone"), COpcSharedString(L"B"), itemId));
}

TEST_F(HistorianBrowseTest, PositionOfARemovedNodeIsNoLongerFound)
{
    // Deleting an item and removing a node by its path both take a leaf out of A.
    historian.DeleteItem(L"A_B");
    historian.RemoveItemFromBrowseTree(COpcSharedString(L"A_C"));
    // A itself was never an item but stays as an empty branch.
    COpcSharedString position;
    // With no children left, A can no longer be entered, yet listing from its position still
    // succeeds and gives nothing.
    EXPECT_FALSE(historian.BrowseDown(COpcSharedString(), COpcSharedString(L"A"), position));
    EXPECT_TRUE(Browse(L"_A", OPCHDA_LEAF).empty());
    historian.RemoveItemFromBrowseTree(COpcSharedString(L"A"));
    // Once the node is gone, a position that still names it cannot be moved up; the move fails and
    // does not fall back to the root.
    EXPECT_FALSE(historian.BrowseUp(COpcSharedString(L"_A"), position));
}

TEST_F(HistorianBrowseTest, ItemIdFilterIsACaseInsensitiveWildcard)
{
    // The pattern is held against the name relative to the position: b* matches B below A, but
    // would not match the full ID A_B.
    EXPECT_EQ((std::vector<std::wstring>{L"B"}), Browse(L"_A", OPCHDA_ITEMS, Filter(OPCHDA_ITEMID, OPCHDA_EQUAL, Bstr(L"b*"))));
    EXPECT_EQ((std::vector<std::wstring>{L"C"}),
              Browse(L"_A", OPCHDA_ITEMS, Filter(OPCHDA_ITEMID, OPCHDA_NOTEQUAL, Bstr(L"b*"))));
    // Flat browsing matches the relative path but lists full IDs.
    EXPECT_EQ((std::vector<std::wstring>{L"A_C"}), Browse(L"", OPCHDA_FLAT, Filter(OPCHDA_ITEMID, OPCHDA_EQUAL, Bstr(L"a_[c-z]"))));
    // A set that is never closed matches nothing and is not taken as literal text.
    EXPECT_TRUE(Browse(L"", OPCHDA_FLAT, Filter(OPCHDA_ITEMID, OPCHDA_EQUAL, Bstr(L"[A"))).empty());
    // Filters apply only to registered items: the branch A passes.
    EXPECT_EQ((std::vector<std::wstring>{L"A"}), Browse(L"", OPCHDA_BRANCH, Filter(OPCHDA_ITEMID, OPCHDA_EQUAL, Bstr(L"x"))));
}

TEST_F(HistorianBrowseTest, ValueFiltersCompareTheItemsAttributeValues)
{
    COpcHdaItem* d = historian.FindItem(COpcSharedString(L"D"));
    COpcTypedValue extra;
    extra.SetR8(50.0);
    d->SetExtraAttributeValue(1234, extra); // not declared: no filter can name it
    // A declared host attribute that only D holds a value for (stored as a
    // double, compared in the declared VT_UI4).
    d->SetExtraAttributeValue(6000, extra);
    // D holds 50.0 and the filter brings the short 7; compared as unsigned integers, 50 > 7 lets D
    // through. A_B and A_C hold no value for this attribute and pass in neither direction.
    EXPECT_EQ((std::vector<std::wstring>{L"D"}), Browse(L"", OPCHDA_FLAT, Filter(6000, OPCHDA_GREATER, Short(7))));
    EXPECT_TRUE(Browse(L"", OPCHDA_FLAT, Filter(6000, OPCHDA_LESS, Short(7))).empty());

    // The three items share the same unit text and a normal maximum of 1000, so these filters pass
    // all of them or none: 1000 > 999.5 lists all three, 1000 < 999.5 lists nothing.
    EXPECT_EQ((std::vector<std::wstring>{L"A_B", L"A_C", L"D"}),
              Browse(L"", OPCHDA_FLAT, Filter(OPCHDA_ENG_UNITS, OPCHDA_EQUAL, Bstr(L"Units"))));
    EXPECT_TRUE(Browse(L"", OPCHDA_FLAT, Filter(OPCHDA_ENG_UNITS, OPCHDA_EQUAL, Bstr(L"degC"))).empty());
    EXPECT_EQ((std::vector<std::wstring>{L"A_B", L"A_C", L"D"}),
              Browse(L"", OPCHDA_FLAT, Filter(OPCHDA_NORMAL_MAXIMUM, OPCHDA_GREATER, Double(999.5))));
    EXPECT_TRUE(Browse(L"", OPCHDA_FLAT, Filter(OPCHDA_NORMAL_MAXIMUM, OPCHDA_LESS, Double(999.5))).empty());
    // The string "1000" converts to the declared VT_R8.
    EXPECT_EQ(3u, Browse(L"", OPCHDA_FLAT, Filter(OPCHDA_NORMAL_MAXIMUM, OPCHDA_EQUAL, Bstr(L"1000"))).size());
    // No item holds a data type value: such a filter passes nothing.
    VARIANT type;
    type.vt = VT_I2;
    type.iVal = VT_R8;
    EXPECT_TRUE(Browse(L"", OPCHDA_FLAT, Filter(OPCHDA_DATA_TYPE, OPCHDA_EQUAL, type)).empty());
}

TEST_F(HistorianBrowseTest, FilterVerdicts)
{
    // All rows go into one build, so a rejected filter must not disturb its neighbours.
    // Engineering units refuse OPCHDA_LESS, while the item ID accepts even OPCHDA_GREATER. The
    // operators 0 and 7 lie just outside the defined range of 1 to 6.
    struct Case
    {
        DWORD attributeId;
        OPCHDA_OPERATORCODES op;
        VARIANT value;
        HRESULT expected;
    } cases[] = {
        {OPCHDA_ITEMID, OPCHDA_EQUAL, Bstr(L"b*"), S_OK},
        {OPCHDA_ITEMID, OPCHDA_GREATER, Bstr(L"b*"), S_OK},
        {999, OPCHDA_EQUAL, Bstr(L"x"), OPC_E_UNKNOWNATTRID},
        {4711, OPCHDA_EQUAL, Double(1), OPC_E_UNKNOWNATTRID},
        {OPCHDA_NORMAL_MAXIMUM, OPCHDA_EQUAL, Bstr(L"not a number"), OPC_E_INVALIDDATATYPE},
        {OPCHDA_ENG_UNITS, OPCHDA_NOTEQUAL, Bstr(L"x"), S_OK},
        {OPCHDA_ENG_UNITS, OPCHDA_LESS, Bstr(L"x"), E_INVALIDARG},
        {OPCHDA_NORMAL_MAXIMUM, OPCHDA_GREATEREQUAL, Double(1), S_OK},
        {OPCHDA_NORMAL_MAXIMUM, static_cast<OPCHDA_OPERATORCODES>(0), Double(1), E_INVALIDARG},
        {OPCHDA_NORMAL_MAXIMUM, static_cast<OPCHDA_OPERATORCODES>(7), Double(1), E_INVALIDARG},
        {6000, OPCHDA_GREATER, Short(-1), OPC_E_INVALIDDATATYPE}, // the sign cannot become unsigned
        {6000, OPCHDA_GREATER, Short(7), S_OK},
    };
    const DWORD count = sizeof(cases) / sizeof(cases[0]);
    // The build takes parallel arrays in which one index belongs to one filter, so the table is
    // split into three.
    std::vector<DWORD> ids;
    std::vector<OPCHDA_OPERATORCODES> ops;
    std::vector<VARIANT> values;
    for (const Case& c : cases)
    {
        ids.push_back(c.attributeId);
        ops.push_back(c.op);
        values.push_back(c.value);
    }

    COpcHdaBrowseFilterList filters;
    ASSERT_EQ(S_OK, COpcHdaHistorian::BuildBrowseFilters(count, ids.data(), ops.data(), values.data(), filters));
    ASSERT_EQ(count, filters.size());
    for (DWORD i = 0; i < count; ++i)
    {
        EXPECT_EQ(cases[i].expected, filters[i]->GetResult()) << "filter " << i;
        EXPECT_EQ(cases[i].attributeId, filters[i]->GetAttributeId());
        // A rejected filter does not keep the operator it was given: filter 6 asked for
        // OPCHDA_LESS and reports OPCHDA_EQUAL.
        EXPECT_EQ(SUCCEEDED(cases[i].expected) ? cases[i].op : OPCHDA_EQUAL, filters[i]->GetOperator());
    }
    EXPECT_EQ(VT_R8, filters[7]->GetValue().vt) << "the value takes the declared type";
    // Filter 4 is the text that converts to no number, so it is left without a value.
    EXPECT_EQ(VT_EMPTY, filters[4]->GetValue().vt);

    // Rejected filters are ignored by browsing.
    COpcHdaBrowseFilterList rejected = Filter(999, OPCHDA_EQUAL, Bstr(L"x"));
    EXPECT_EQ(3u, Browse(L"", OPCHDA_FLAT, rejected).size());

    // A count of one needs its arrays, a count of zero does not. After the empty build the list
    // holds nothing from the earlier one.
    EXPECT_EQ(E_INVALIDARG, COpcHdaHistorian::BuildBrowseFilters(1, nullptr, ops.data(), values.data(), filters));
    EXPECT_EQ(S_OK, COpcHdaHistorian::BuildBrowseFilters(0, nullptr, nullptr, nullptr, filters));
    EXPECT_TRUE(filters.empty());
}

// A filter value that cannot be converted for a lack of memory is no verdict
// on the value: building the filters fails instead of ignoring the filter.
TEST_F(HistorianBrowseTest, FilterConversionRunningOutOfMemoryFailsTheBuild)
{
    const DWORD id = OPCHDA_ITEMID;
    const OPCHDA_OPERATORCODES op = OPCHDA_EQUAL;
    const VARIANT pattern = Bstr(L"b*");
    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    size_t allocations = check.RefuseEachAllocation(
        [&] {
            // Each run fills a list of its own, so nothing from a refused run can count for the
            // next.
            COpcHdaBrowseFilterList filters;
            try
            {
                EXPECT_EQ(S_OK, COpcHdaHistorian::BuildBrowseFilters(1, &id, &op, &pattern, filters));
            }
            catch (const std::bad_alloc&)
            {
                return E_OUTOFMEMORY;
            }
            // A filter missing from the list shows as E_FAIL and one judged to have a bad value
            // shows its own code, so neither passes for the E_OUTOFMEMORY that a refused run has
            // to give.
            return filters.size() == 1 ? filters[0]->GetResult() : E_FAIL;
        },
        [&](HRESULT verdict, bool refused) { EXPECT_EQ(refused ? E_OUTOFMEMORY : S_OK, verdict); });
    // If the build allocated nothing, no run would have been refused and the check above would
    // prove nothing.
    EXPECT_GT(allocations, 0u);
}

// Browsing with each task allocation refused in turn: a copy lost to a lack
// of memory fails the whole browse; it never drops a name, lets through an
// item that fails its filter, or hides one that passes.
TEST_F(HistorianBrowseTest, RunningOutOfMemoryNeverGivesAWrongList)
{
    typedef std::vector<std::wstring> Names;
    struct Case
    {
        const WCHAR* position;
        OPCHDA_BROWSETYPE type;
        COpcHdaBrowseFilterList filters;
        Names expected;
        // A listing shares the names the tree and the items hold: only what a
        // filter compares is copied.
        bool copies;
    };
    // Only the fourth row has to copy text: a flat listing compares the path relative to the
    // position, B for the item A_B below A. The leaf listing compares a segment that the tree
    // already holds, and the last row compares numbers.
    const Case cases[] = {
        {L"", OPCHDA_BRANCH, {}, {L"A"}, false},
        {L"", OPCHDA_ITEMS, {}, {L"D"}, false},
        {L"_A", OPCHDA_LEAF, Filter(OPCHDA_ITEMID, OPCHDA_EQUAL, Bstr(L"b*")), {L"B"}, false},
        {L"_A", OPCHDA_FLAT, Filter(OPCHDA_ITEMID, OPCHDA_EQUAL, Bstr(L"b*")), {L"A_B"}, true},
        {L"", OPCHDA_FLAT, Filter(OPCHDA_NORMAL_MAXIMUM, OPCHDA_GREATER, Double(999.5)), {L"A_B", L"A_C", L"D"}, false},
    };
    // Keeps a shortage apart from an empty list, so a browse that swallowed the shortage and
    // dropped names is still compared with the expected ones.
    struct Listing
    {
        bool outOfMemory;
        Names names;
    };

    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    for (const Case& c : cases)
    {
        // Made before the runs, so that the position is not among the allocations being refused.
        const COpcSharedString position(c.position);
        size_t failedRuns = 0;
        size_t allocations = check.RefuseEachAllocation(
            [&] {
                std::vector<COpcSharedString> names;
                try
                {
                    EXPECT_TRUE(historian.Browse(position, c.type, c.filters, names));
                }
                catch (const std::bad_alloc&)
                {
                    return Listing{true, {}};
                }
                return Listing{false, Texts(names)};
            },
            [&](const Listing& listing, bool refused) {
                // Names that come back must be right whether or not an allocation was refused, and
                // running out of memory is accepted only where one was.
                if (!listing.outOfMemory)
                {
                    EXPECT_EQ(c.expected, listing.names) << c.position << " type " << c.type;
                    return;
                }
                EXPECT_TRUE(refused) << c.position << " type " << c.type;
                ++failedRuns;
            });
        // Each refused allocation must have failed its run; a smaller count would mean that a
        // browse carried on after losing a copy.
        EXPECT_EQ(allocations, failedRuns) << c.position << " type " << c.type << ": every copy counts";
        EXPECT_EQ(c.copies, allocations > 0) << c.position << " type " << c.type;
    }
    // Neither the failed runs nor the complete ones may leave task memory behind.
    EXPECT_EQ(0u, check.Outstanding()) << check.Describe();
}

// A move up from below the first level: the parent's path, or a lack of
// memory; a lost copy of the path is never the root, nor a missing node.
TEST_F(HistorianBrowseTest, RunningOutOfMemoryNeverMovesUpToTheRoot)
{
    // Puts the position on the second level, so that its parent is A. From the first level the
    // right answer would be the empty path, and a lost copy could not be told from it.
    Declare(L"A_E_F");
    const COpcSharedString position(L"_A_E");
    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    size_t allocations = check.RefuseEachAllocation(
        [&] {
            COpcSharedString reached(nullptr);
            try
            {
                // A refused move and a shortage get texts of their own, so neither can be taken
                // for the empty path of the root.
                return historian.BrowseUp(position, reached) ? Text(reached) : std::wstring(L"<failed>");
            }
            catch (const std::bad_alloc&)
            {
                return std::wstring(L"<out of memory>");
            }
        },
        [&](const std::wstring& reached, bool refused) {
            EXPECT_EQ(refused ? L"<out of memory>" : L"_A", reached);
        });
    EXPECT_GT(allocations, 0u);

    // The first level's parent is the root, whose path is empty by right.
    COpcSharedString reached(L"kept");
    ASSERT_TRUE(historian.BrowseUp(COpcSharedString(L"_A"), reached));
    EXPECT_TRUE(reached.IsEmpty());
}

} // namespace
