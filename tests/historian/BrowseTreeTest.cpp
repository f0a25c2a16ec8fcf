/*
 * Exercises the browse tree on its own: each test starts from a fresh root node and goes through
 * it to insert, find, list and remove nodes by paths whose segments are parted by underscores. The
 * fixture turns the shared strings that a listing fills in into std::wstring, so that lists
 * compare by content. Nodes are handled as raw pointers that belong to the tree, so a pointer from
 * Insert or Find may be used only until its node or a node above it is removed.
 */
#include <gtest/gtest.h>

#include "historian/OpcBrowseElement.h"
#include "support/TaskMemoryCheck.h"

#include <new>
#include <string>
#include <vector>

namespace
{

// IsEmpty is asked first, so the std::wstring constructor, which must not get a null pointer, is
// never handed the text of an empty string.
std::wstring Text(const COpcSharedString& text)
{
    return text.IsEmpty() ? std::wstring() : std::wstring(text.GetText());
}

std::vector<std::wstring> Texts(const std::vector<COpcSharedString>& strings)
{
    std::vector<std::wstring> texts;
    for (const COpcSharedString& s : strings) texts.push_back(Text(s));
    return texts;
}

class BrowseTreeTest : public ::testing::Test
{
protected:
    std::vector<std::wstring> Collect(const COpcBrowseElement& node, bool flat, const WCHAR* prefix = L"")
    {
        std::vector<COpcSharedString> names;
        node.Collect(COpcSharedString(prefix), flat, names);
        return Texts(names);
    }

    COpcBrowseElement root;
};

TEST_F(BrowseTreeTest, PathsWithExtraSeparatorsInsertTheSameNodes)
{
    COpcBrowseElement* node = root.Insert(L"A_B");
    ASSERT_NE(nullptr, node);
    // Empty segments are dropped wherever they stand: _A__B__ comes down to A and B just as A_B
    // does. Each spelling must give back the first node itself, and the counts after the loop show
    // that no extra node was made.
    for (const WCHAR* path : {L"A_B", L"A__B", L"_A_B", L"__A_B", L"A_B_", L"A_B__", L"_A__B__"})
    {
        EXPECT_EQ(node, root.Insert(path)) << path;
        EXPECT_EQ(node, root.Find(path)) << path;
    }
    EXPECT_EQ(1u, root.GetChildCount());
    EXPECT_EQ(1u, root.GetChild(0)->GetChildCount());
}

TEST_F(BrowseTreeTest, PathsWithoutSegmentsNameNoNode)
{
    for (const WCHAR* path : {L"", L"_", L"___"})
    {
        EXPECT_EQ(nullptr, root.Insert(path)) << path;
        EXPECT_EQ(nullptr, root.Find(path)) << path;
    }
    EXPECT_EQ(nullptr, root.Insert(nullptr));
    EXPECT_EQ(nullptr, root.Find(nullptr));
    EXPECT_FALSE(root.HasChildren());
}

TEST_F(BrowseTreeTest, ItemIdAndBrowsePath)
{
    COpcBrowseElement* b = root.Insert(L"A_B");
    ASSERT_NE(nullptr, b);
    COpcBrowseElement* a = b->GetParent();
    EXPECT_EQ(L"A_B", Text(b->GetItemID()));
    EXPECT_EQ(L"_A_B", Text(b->GetBrowsePath()));
    EXPECT_EQ(L"A", Text(a->GetItemID()));
    EXPECT_EQ(L"_A", Text(a->GetBrowsePath()));
    EXPECT_EQ(L"", Text(root.GetItemID()));
    EXPECT_EQ(L"", Text(root.GetBrowsePath()));
    // The browse path begins with a separator, which Find skips like any empty segment, so a
    // node's own path leads back to it.
    EXPECT_EQ(b, root.Find(b->GetBrowsePath()));
}

TEST_F(BrowseTreeTest, FindIsCaseSensitiveAndNeverReturnsTheStartNode)
{
    root.Insert(L"Area_Temp");
    EXPECT_EQ(nullptr, root.Find(L"area"));
    EXPECT_EQ(nullptr, root.Find(L"Area_temp"));
    EXPECT_EQ(nullptr, root.Find(L"Area_Temp_X"));
    // A segment has to match as a whole, so its first letters find nothing, while Area, made on
    // the way to Temp, is a node of its own.
    EXPECT_EQ(nullptr, root.Find(L"Are"));
    EXPECT_NE(nullptr, root.Find(L"Area"));
}

TEST_F(BrowseTreeTest, CollectListsChildrenOrWholeSubtreeInCreationOrder)
{
    root.Insert(L"A_B");
    root.Insert(L"D");
    root.Insert(L"A_C_E");
    root.Insert(L"A_B_F");

    EXPECT_EQ((std::vector<std::wstring>{L"A", L"D"}), Collect(root, false));
    // Parents come before their children, and creation order counts only among siblings: A_B_F was
    // inserted last but follows A_B directly.
    EXPECT_EQ((std::vector<std::wstring>{L"A", L"A_B", L"A_B_F", L"A_C", L"A_C_E", L"D"}), Collect(root, true));
    // The prefix goes in front of names relative to the start node, which is itself left out:
    // below A, the node A_B_F is listed as p.B_F.
    EXPECT_EQ((std::vector<std::wstring>{L"p.B", L"p.B_F", L"p.C", L"p.C_E"}),
              Collect(*root.Find(L"A"), true, L"p."));
    EXPECT_TRUE(Collect(*root.Find(L"D"), true).empty());
}

TEST_F(BrowseTreeTest, RemoveTakesTheSubtreeAndLeavesSiblings)
{
    root.Insert(L"A_B_C");
    root.Insert(L"A_D");
    root.Insert(L"E");

    root.Find(L"A_B")->Remove();
    EXPECT_EQ(nullptr, root.Find(L"A_B"));
    EXPECT_EQ(nullptr, root.Find(L"A_B_C"));
    EXPECT_NE(nullptr, root.Find(L"A_D"));

    root.Find(L"A")->Remove();
    EXPECT_EQ((std::vector<std::wstring>{L"E"}), Collect(root, true));

    // The root is owned by its creator: removing it only empties it.
    root.Remove();
    EXPECT_FALSE(root.HasChildren());
    EXPECT_NE(nullptr, root.Insert(L"X"));
}

// A name lost to a lack of memory never enters the tree: the path goes in
// whole or not at all, and a later declaration finds nothing in its way.
TEST_F(BrowseTreeTest, InsertRunningOutOfMemoryAddsNothing)
{
    root.Insert(L"A");
    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    enum Outcome { Inserted, Refused, Threw };
    size_t allocations = check.RefuseEachAllocation(
        [&] {
            try
            {
                return root.Insert(L"A_B_C") != nullptr ? Inserted : Refused;
            }
            catch (const std::bad_alloc&)
            {
                return Threw;
            }
        },
        [&](Outcome outcome, bool refused) {
            EXPECT_EQ(refused ? Threw : Inserted, outcome);
            const std::vector<std::wstring> whole{L"A", L"A_B", L"A_B_C"};
            const std::vector<std::wstring> before{L"A"};
            EXPECT_EQ(refused ? before : whole, Collect(root, true));
            // A run that went through is undone, so that the tree holds A alone again for the
            // checks after the loop.
            if (outcome == Inserted) root.Find(L"A_B")->Remove();
        });
    EXPECT_GT(allocations, 0u);
    EXPECT_EQ(1u, root.GetChildCount());
    EXPECT_FALSE(root.GetChild(0)->HasChildren());
}

TEST_F(BrowseTreeTest, VeryDeepPathsNeedNoDeepStack)
{
    // 200000 levels: recursion over the depth would overflow a thread stack.
    const int levels = 200000;
    std::wstring path;
    path.reserve(levels * 2);
    for (int i = 0; i < levels; ++i) path += L"x_";

    COpcBrowseElement* leaf = root.Insert(path.c_str());
    ASSERT_NE(nullptr, leaf);
    EXPECT_EQ(leaf, root.Find(path.c_str()));
    // The path has 400000 characters and ends in a separator; the item ID drops that one and has
    // 399999.
    EXPECT_EQ(static_cast<int>(path.size()) - 1, leaf->GetItemID().Length());
    // Removal takes the whole chain below x, so it too must do without recursion over the depth.
    root.Find(L"x")->Remove();
    EXPECT_FALSE(root.HasChildren());
}

} // namespace
