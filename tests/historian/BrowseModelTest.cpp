// A reproducible random run of item declarations, item deletions and browser
// calls against the process's historian, checked after every step against a
// plain model of the browse tree and of what browsing answers. The model is
// written for clarity, not speed: string paths, recursion, a table matcher.
// OPC_BROWSE_MODEL_SEED=<n> in the environment replays another seed.
#include "HistorianTestHost.h"
#include "support/RandomSamples.h"

#include "foundation/OpcComPtr.h"
#include "historian/OpcHdaAttributeCatalogue.h"
#include "historian/OpcHdaBrowser.h"
#include "historian/OpcHdaHistorianUsers.h"

#include "OpcHdaDefs.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using namespace HistorianTest;

namespace
{

typedef std::vector<std::wstring> Names;

const WCHAR SEP = L'_';

bool StartsWith(std::wstring_view text, std::wstring_view head)
{
    // A text shorter than the head just compares unequal, since substr clamps the length: "A" does
    // not start with "A_".
    return text.substr(0, head.size()) == head;
}

// True for the empty text too.
bool OnlySeparators(std::wstring_view text)
{
    return text.find_first_not_of(SEP) == std::wstring_view::npos;
}

// ---- the model tree ------------------------------------------------------------

struct Node
{
    std::wstring name;
    // Null for the root only. The pointer stays valid while siblings are added, because the vector
    // moves the owning pointers and not the nodes.
    Node* parent = nullptr;
    // Kept in order of creation; the listings are compared in this order, so it is part of the
    // model's answer.
    std::vector<std::unique_ptr<Node>> children;
};

// The root contributes nothing, so B under A gives "A_B" with no separator in front.
std::wstring ItemIdOf(const Node& node)
{
    if (node.parent == nullptr) return std::wstring();
    std::wstring id = ItemIdOf(*node.parent);
    if (!id.empty()) id += SEP;
    return id + node.name;
}

// The root's name is empty, so a path below it starts with a separator: B under A gives "_A_B".
// Find skips leading separators and therefore accepts this form and the item ID alike.
std::wstring BrowsePathOf(const Node& node)
{
    return node.parent == nullptr ? node.name : BrowsePathOf(*node.parent) + SEP + node.name;
}

// The descendant the path reaches; never the node itself. A run of trailing
// separators, however long, names the node before it, as a single one does.
Node* Find(const Node& node, std::wstring_view path)
{
    while (!path.empty() && path.front() == SEP) path.remove_prefix(1);
    // Names hold no separator and siblings have distinct names, so at most one child can fit the
    // first segment and the search may return as soon as it does.
    for (const std::unique_ptr<Node>& child : node.children)
    {
        if (path == child->name) return child.get();
        const std::wstring head = child->name + SEP;
        if (path == head) return child.get();
        if (StartsWith(path, head))
        {
            // For "A__" the rest is "_", which still names A. For "A__B" the rest is "_B", and the
            // recursive call strips the separator and looks for B.
            std::wstring_view rest = path.substr(head.size());
            return OnlySeparators(rest) ? child.get() : Find(*child, rest);
        }
    }
    return nullptr;
}

// Cuts at the first separator: "A_B" gives "A" and "B", "_B" gives an empty first part and "B".
// The path is taken by value, so a caller may pass the same view as input and as rest.
void SplitAtSeparator(std::wstring_view path, std::wstring_view& first, std::wstring_view& rest)
{
    const size_t at = path.find(SEP);
    first = path.substr(0, at);
    rest = at == std::wstring_view::npos ? std::wstring_view() : path.substr(at + 1);
}

// The node for the path, created with every missing node on the way; null for
// a path without segments. Trailing separators, however many, are ignored.
Node* Insert(Node& node, std::wstring_view path)
{
    std::wstring_view first;
    std::wstring_view rest;
    SplitAtSeparator(path, first, rest);
    while (first.empty() && !rest.empty()) SplitAtSeparator(rest, first, rest);
    // Reached for an empty path or one of separators only: "__" is used up by the loop without
    // yielding a name.
    if (first.empty()) return nullptr;
    // Without this, "A__" would recurse with "_" and come back with null instead of the node A.
    if (OnlySeparators(rest)) rest = std::wstring_view();

    for (const std::unique_ptr<Node>& child : node.children)
    {
        if (child->name == first) return rest.empty() ? child.get() : Insert(*child, rest);
    }
    std::unique_ptr<Node> created(new Node);
    created->name = std::wstring(first);
    // Set before the recursion, so the new chain is linked upwards from the start. The chain hangs
    // on the tree only once the deeper insert has succeeded.
    created->parent = &node;
    // A raw pointer to the node itself, which stays good when the owning pointer is moved into the
    // parent's list.
    Node* result = rest.empty() ? created.get() : Insert(*created, rest);
    if (result != nullptr) node.children.push_back(std::move(created));
    return result;
}

// The node must not be the root, whose parent is null.
void Remove(Node& node)
{
    std::vector<std::unique_ptr<Node>>& siblings = node.parent->children;
    for (auto it = siblings.begin(); it != siblings.end(); ++it)
    {
        if (it->get() == &node)
        {
            // Destroys the whole subtree, so the node reference and the iterator are dead from
            // here on and the function has to leave at once.
            siblings.erase(it);
            return;
        }
    }
}

// Lists the direct children, or with flat set the whole subtree depth first with each parent ahead
// of its children. Names are relative to the starting node: A with child B gives "A", then "A_B".
void Collect(const Node& node, const std::wstring& prefix, bool flat, Names& names)
{
    for (const std::unique_ptr<Node>& child : node.children)
    {
        if (!flat)
        {
            names.push_back(child->name);
            continue;
        }
        names.push_back(prefix + child->name);
        if (!child->children.empty()) Collect(*child, prefix + child->name + SEP, true, names);
    }
}

// Appends the descendants but not the node itself. The pointers hold until one of the nodes is
// removed.
void AllNodes(Node& node, std::vector<Node*>& nodes)
{
    for (const std::unique_ptr<Node>& child : node.children)
    {
        nodes.push_back(child.get());
        AllNodes(*child, nodes);
    }
}

// ---- the wildcard language, case-insensitive as the item-ID filter uses it --------

WCHAR Upper(WCHAR c)
{
    // Converts a single UTF-16 unit through the Windows call, so letters beyond ASCII are folded
    // as well as A to Z.
    WCHAR text[2] = {c, L'\0'};
    ::CharUpperBuffW(text, 1);
    return text[0];
}

struct Element
{
    enum Kind { Literal, AnyOne, AnyRun, Digit, List } kind = Literal;
    WCHAR literal = 0;
    bool negated = false;
    // A single character is stored as a range with equal ends, so "[a-c7]" becomes A to C and 7 to
    // 7. A range whose first end is greater than its last matches nothing.
    std::vector<std::pair<WCHAR, WCHAR>> ranges;  // upper case, inclusive

    // Decides about one character. AnyRun is not handled here, because MatchesPattern treats it
    // before asking.
    bool Matches(WCHAR c) const
    {
        switch (kind)
        {
        case AnyOne: return true;
        case Digit: return c >= L'0' && c <= L'9';
        case List:
        {
            // An empty list leaves this false, so "[]" matches no character and "[!]" matches any
            // single one.
            bool inList = false;
            for (const auto& range : ranges) inList = inList || (range.first <= c && c <= range.second);
            return inList != negated;
        }
        default: return c == literal;
        }
    }
};

// False for a list without its closing "]": such a pattern matches nothing.
bool ParsePattern(const std::wstring& pattern, std::vector<Element>& elements)
{
    const size_t size = pattern.size();
    for (size_t i = 0; i < size; ++i)
    {
        Element element;
        switch (pattern[i])
        {
        case L'?': element.kind = Element::AnyOne; break;
        case L'*': element.kind = Element::AnyRun; break;
        case L'#': element.kind = Element::Digit; break;
        case L'[':
            element.kind = Element::List;
            ++i;
            // An exclamation mark negates only directly after the bracket; further on it is an
            // ordinary list member.
            if (i < size && pattern[i] == L'!')
            {
                element.negated = true;
                ++i;
            }
            while (i < size && pattern[i] != L']')
            {
                // A dash makes a range only with a character other than the closing bracket after
                // it. "[a-c]" is one range, whereas "[a-]" lists the letter and the dash
                // separately.
                if (i + 2 < size && pattern[i + 1] == L'-' && pattern[i + 2] != L']')
                {
                    // Both ends are folded first, so "[_-z]" becomes underscore to Z, which runs
                    // backwards and matches nothing.
                    element.ranges.push_back({Upper(pattern[i]), Upper(pattern[i + 2])});
                    i += 3;
                }
                else
                {
                    element.ranges.push_back({Upper(pattern[i]), Upper(pattern[i])});
                    ++i;
                }
            }
            // Covers "[", "[!" and "[a-c" alike: the text ran out before the bracket closed.
            // Otherwise the index rests on that bracket and the outer loop steps past it.
            if (i == size) return false;
            break;
        default: element.literal = Upper(pattern[i]); break;
        }
        elements.push_back(element);
    }
    return true;
}

// matched[i][j]: the text from i on matches the elements from j on.
bool MatchesPattern(const std::wstring& text, const std::wstring& pattern)
{
    std::vector<Element> elements;
    if (!ParsePattern(pattern, elements)) return false;
    const size_t n = text.size();
    const size_t m = elements.size();
    // One extra row and column stand for the end of the text and of the pattern. Cells start as no
    // match, so leftover text with no elements left stays unmatched.
    std::vector<std::vector<char>> matched(n + 1, std::vector<char>(m + 1, 0));
    matched[n][m] = 1;
    // Filled from the end because each cell depends on the row below or the column to its right.
    // The decrement inside the condition lets the unsigned index run from n down to 0.
    for (size_t i = n + 1; i-- > 0;)
    {
        for (size_t j = m; j-- > 0;)
        {
            // A run either takes nothing and moves to the next element, or takes one character and
            // stays. For "Ab" against "a*", the run accepts the empty end, therefore also "b", and
            // the literal then matches the first letter.
            if (elements[j].kind == Element::AnyRun)
                matched[i][j] = matched[i][j + 1] || (i < n && matched[i + 1][j]);
            else
                matched[i][j] = i < n && elements[j].Matches(Upper(text[i])) && matched[i + 1][j + 1];
        }
    }
    return matched[0][0] != 0;
}

// ---- the model historian and browsers ---------------------------------------------

struct ModelFilter
{
    DWORD attributeId;
    // The model singles out NOTEQUAL alone; the other operators, OPCHDA_GREATER included, ask for
    // a match.
    OPCHDA_OPERATORCODES op;
    std::wstring pattern;  // the filter value as text
    HRESULT result;        // S_OK, or why it was rejected
};

// Holds the tree and, apart from it, the set of IDs declared so far. Deleting removes nodes but
// leaves the set alone: after "A" is deleted, declaring "A_B" brings back a node A that still
// counts as registered.
class ModelHistorian
{
public:
    // The library declares no item for an empty ID; such an ID has no node anyway.
    void Declare(const std::wstring& id)
    {
        if (id.empty()) return;
        // Stored exactly as given. "A__B" creates the nodes A and B, but B has the ID "A_B", so B
        // counts as registered only if "A_B" itself was declared too.
        m_registry.insert(id);
        if (Find(m_root, id) == nullptr) Insert(m_root, id);
    }

    void Delete(const std::wstring& id)
    {
        // A node that exists only as the branch above a declared item cannot be deleted by its own
        // ID, and an unknown ID changes nothing.
        if (m_registry.count(id) == 0) return;
        // Everything below the node goes with it, including nodes of other declared items.
        if (Node* node = Find(m_root, id)) Remove(*node);
    }

    Node& Root() { return m_root; }

    // An empty position is the root. Null means that the position's node has been deleted since
    // the browser moved there.
    Node* NodeAt(const std::wstring& position) const
    {
        return position.empty() ? const_cast<Node*>(&m_root) : Find(m_root, position);
    }

    bool BrowseUp(const std::wstring& position, std::wstring& reached) const
    {
        Node* node = position.empty() ? nullptr : Find(m_root, position);
        if (node == nullptr) return false;
        // The parent exists because Find does not return the root. From "_A" this gives the empty
        // position of the root.
        reached = BrowsePathOf(*node->parent);
        return true;
    }

    bool BrowseDown(const std::wstring& position, const std::wstring& relative, std::wstring& reached) const
    {
        if (relative.empty())
        {
            // An empty relative path stays put without checking that the position still exists.
            reached = position;
            return true;
        }
        Node* start = NodeAt(position);
        Node* target = start != nullptr ? Find(*start, relative) : nullptr;
        // A node without children cannot be entered, although its item ID can still be asked for.
        if (target == nullptr || target->children.empty()) return false;
        // The path is rebuilt from the nodes, so a target written as "A__" is stored as "_A".
        reached = BrowsePathOf(*target);
        return true;
    }

    bool BrowseTo(const std::wstring& path, std::wstring& reached) const
    {
        if (path.empty())
        {
            reached.clear();
            return true;
        }
        // Searched from the root wherever the browser stands, unlike BrowseDown.
        Node* target = Find(m_root, path);
        if (target == nullptr || target->children.empty()) return false;
        reached = BrowsePathOf(*target);
        return true;
    }

    // An empty relative path asks for the position itself. Leaves are accepted here, which the
    // moves do not allow.
    bool GetBrowseItemID(const std::wstring& position, const std::wstring& relative, std::wstring& id) const
    {
        Node* start = NodeAt(position);
        if (start == nullptr) return false;
        Node* target = relative.empty() ? start : Find(*start, relative);
        if (target == nullptr) return false;
        id = ItemIdOf(*target);
        return true;
    }

    bool Browse(const std::wstring& position, OPCHDA_BROWSETYPE type, const std::vector<ModelFilter>& filters,
                Names& out) const
    {
        out.clear();
        Node* start = NodeAt(position);
        if (start == nullptr) return false;
        Names names;
        Collect(*start, std::wstring(), type == OPCHDA_FLAT, names);
        for (const std::wstring& name : names)
        {
            // Cannot be null: the names just collected are paths of existing nodes relative to
            // start.
            Node* node = Find(*start, name);
            const std::wstring id = ItemIdOf(*node);
            const bool registered = m_registry.count(id) != 0;
            const bool hasChildren = !node->children.empty();
            // The flat and items listings keep this rule and show registered nodes only; branch
            // and leaf listings go by children alone and may show unregistered nodes.
            bool wanted = registered;
            if (type == OPCHDA_BRANCH) wanted = hasChildren;
            if (type == OPCHDA_LEAF) wanted = !hasChildren;
            // Filters apply to registered nodes only, so a branch that merely leads to items
            // passes unfiltered. They see the name relative to the position: at "_A" the flat
            // listing tests "B" and not "A_B".
            if (!wanted || (registered && !Passes(filters, name))) continue;
            // The flat listing answers with full item IDs even though it filters by relative name.
            out.push_back(type == OPCHDA_FLAT ? id : name);
        }
        return true;
    }

private:
    // A NOTEQUAL item-ID filter asks for the names that do not match.
    static bool Passes(const std::vector<ModelFilter>& filters, const std::wstring& name)
    {
        for (const ModelFilter& filter : filters)
        {
            // A rejected filter is skipped; it does not empty the listing.
            if (FAILED(filter.result)) continue;
            const bool matched = MatchesPattern(name, filter.pattern);
            // Fails the name when it matches under NOTEQUAL or does not match under another
            // operator. Each remaining filter has to pass.
            if (matched == (filter.op == OPCHDA_NOTEQUAL)) return false;
        }
        return true;
    }

    Node m_root;
    std::set<std::wstring> m_registry;
};

struct ModelBrowser
{
    // A browse path and not a node pointer, so it survives the deletion of its node, as the real
    // browser's position has to.
    std::wstring position;
    std::vector<ModelFilter> filters;

    HRESULT GetEnum(const ModelHistorian& historian, OPCHDA_BROWSETYPE type, Names& names) const
    {
        names.clear();
        // Relies on the four browse types being consecutive values.
        if (type < OPCHDA_BRANCH || type > OPCHDA_ITEMS) return E_INVALIDARG;
        if (!historian.Browse(position, type, filters, names)) return E_FAIL;
        // An empty listing is still a success, and CompareEnum expects an enumerator to be handed
        // out for it.
        return names.empty() ? S_FALSE : S_OK;
    }

    HRESULT ChangeBrowsePosition(const ModelHistorian& historian, OPCHDA_BROWSEDIRECTION direction,
                                 const WCHAR* path)
    {
        // A null path is treated like an empty one in each direction.
        const std::wstring target = path != nullptr ? path : L"";
        std::wstring reached;
        switch (direction)
        {
        case OPCHDA_BROWSE_UP:
            if (position.empty()) return E_FAIL;
            if (historian.BrowseUp(position, reached))
            {
                position = reached;
                return S_OK;
            }
            // The position was deleted in the meantime. The browser goes back to the root but
            // still reports the failure.
            position.clear();
            return E_FAIL;
        case OPCHDA_BROWSE_DOWN:
            // Emptiness is rejected here because BrowseDown would accept it as staying in place.
            if (target.empty() || !historian.BrowseDown(position, target, reached)) return E_INVALIDARG;
            position = reached;
            return S_OK;
        case OPCHDA_BROWSE_DIRECT:
            // An empty target is valid in this direction and leads to the root.
            if (!historian.BrowseTo(target, reached)) return E_INVALIDARG;
            position = reached;
            return S_OK;
        default: return E_INVALIDARG;
        }
    }

    HRESULT GetItemID(const ModelHistorian& historian, const WCHAR* node, std::wstring& id) const
    {
        id.clear();
        // No name at all and an unknown name give different errors, E_FAIL and E_INVALIDARG.
        if (node == nullptr || *node == L'\0') return E_FAIL;
        return historian.GetBrowseItemID(position, node, id) ? S_OK : E_INVALIDARG;
    }
};

// ---- what the library answers -------------------------------------------------------

Names Drain(IEnumString* strings)
{
    // Fetches one string at a time until the enumerator reports something other than one delivered
    // string. The caller owns each string, hence the copy followed by the free.
    Names names;
    LPOLESTR text = nullptr;
    ULONG fetched = 0;
    while (strings->Next(1, &text, &fetched) == S_OK && fetched == 1)
    {
        names.emplace_back(text);
        ::CoTaskMemFree(text);
    }
    return names;
}

// Readable in a failure message: non-ASCII escaped, long texts cut.
std::string Show(const WCHAR* text)
{
    if (text == nullptr) return "<null>";
    const std::wstring whole(text);
    std::string shown = "'";
    for (size_t i = 0; i < whole.size() && i < 48; ++i)
    {
        if (whole[i] >= 0x20 && whole[i] < 0x7F)
        {
            shown += static_cast<char>(whole[i]);
        }
        else
        {
            // Room for a backslash, the letter u, four hexadecimal digits and the terminator, 7 in
            // all; a UTF-16 unit does not need more than four digits.
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(whole[i]));
            shown += escaped;
        }
    }
    if (whole.size() > 48) shown += "...(" + std::to_string(whole.size()) + " units)";
    return shown + "'";
}

std::string Show(const std::wstring& text)
{
    return Show(text.c_str());
}

// ---- the random run ---------------------------------------------------------------

class BrowseModelTest : public ::testing::Test
{
protected:
    // The real browser and its model get the same calls; their positions are compared after each
    // step.
    struct Browser
    {
        COpcComPtr<IOPCHDA_Browser> real;
        ModelBrowser model;
    };

    static const int BROWSERS = 3;

    void SetUp() override
    {
        // The catalogue is shared by the process. Clearing it first leaves the item ID as the one
        // declared attribute, so filters on 999 count as unknown.
        COpcHdaAttributeCatalogue::Instance().Clear();
        COpcHdaHistorian::CreateAttribute(OPCHDA_ITEMID, VT_BSTR, L"ItemID", L"");
    }

    void TearDown() override
    {
        COpcHdaAttributeCatalogue::Instance().Clear();
    }

    // One use of the process's historian; every acquisition is released.
    struct HistorianUse
    {
        HistorianUse() : started(AcquireHistorian()) {}
        ~HistorianUse() { ReleaseHistorian(); }
        // A copy would release the historian a second time.
        HistorianUse(const HistorianUse&) = delete;
        HistorianUse& operator=(const HistorianUse&) = delete;
        const bool started;
    };

    // One run from an empty tree: a fresh historian (the browsers of the run
    // before, its last users, are gone), its own model.
    void Run(unsigned seed, int operations)
    {
        HistorianUse use;
        ASSERT_TRUE(use.started);
        m_historian = GetHistorian();
        ASSERT_NE(nullptr, m_historian);
        // Each run is seeded anew, so the seed and operation number in the trace are enough to
        // replay a failure. Adding or moving a random draw changes all that follows it for a given
        // seed.
        m_random.seed(seed);
        // Has to exist before the browsers are replaced, because their random patterns are built
        // from the model's nodes.
        m_model.reset(new ModelHistorian);
        m_declared.clear();
        for (Browser& browser : m_browsers) ReplaceBrowser(browser);

        // Stops at the first mismatch, since the model and the library no longer agree from then
        // on.
        for (int i = 0; i < operations && !HasFailure(); ++i)
        {
            std::string step = "seed " + std::to_string(seed) + ", operation " + std::to_string(i) + ": ";
            Step(step);
        }

        // The browsers are users of the historian too; holding on to them would carry its tree
        // into the next run.
        for (Browser& browser : m_browsers) browser.real.Reset();
        m_model.reset();
        m_historian = nullptr;
    }

    void Step(std::string& step)
    {
        // Of 100 draws, 25 declare, 10 delete, 5 replace a browser, 20 enumerate, 25 move and 15
        // ask for an item ID.
        const int choice = Pick(100);
        if (choice < 25)
        {
            // About one in five repeats an ID already used, which covers declaring an item twice
            // and declaring a deleted one again.
            const std::wstring id = !m_declared.empty() && Chance(5) ? AnyOf(m_declared) : RandomId();
            step += "declare " + Show(id);
            SCOPED_TRACE(step);
            m_model->Declare(id);
            m_historian->CreateItem(id.c_str(), 0);
            if (!id.empty()) m_declared.push_back(id);
            CheckTree(m_model->Root());
        }
        else if (choice < 35)
        {
            const int kind = Pick(10);
            // Draws 0 to 2 aim at or above a browser's position, 3 to 7 take an ID declared
            // earlier and 8 or 9 a random one. If no fitting ID is found, the first group falls
            // through to the declared IDs, and to a random one while none are declared.
            std::wstring id = kind < 3 ? IdAboveABrowser() : std::wstring();
            if (id.empty()) id = !m_declared.empty() && kind < 8 ? AnyOf(m_declared) : RandomId();
            step += "delete " + Show(id);
            SCOPED_TRACE(step);
            m_model->Delete(id);
            m_historian->DeleteItem(id.c_str());
            CheckTree(m_model->Root());
        }
        else
        {
            const int index = Pick(BROWSERS);
            Browser& browser = m_browsers[index];
            step += "browser " + std::to_string(index) + " at " + Show(browser.model.position) + ": ";
            if (choice < 40)
            {
                step += "new browser";
                SCOPED_TRACE(step);
                ReplaceBrowser(browser);
            }
            else if (choice < 60)
            {
                CompareEnum(browser, step);
            }
            else if (choice < 85)
            {
                CompareMove(browser, step);
            }
            else
            {
                CompareItemId(browser, step);
            }
        }
        SCOPED_TRACE(step);
        // All browsers are compared, not just the one that acted: a deletion may take a position
        // away, and the browser must keep reporting it until it moves.
        for (Browser& each : m_browsers) EXPECT_EQ(each.model.position, PositionOf(each.real.Get()));
    }

    // The listings and item IDs at every branch of the model, with no filters
    // (the flat one at the root only: it already covers the whole tree): the
    // library's tree holds exactly the model's nodes, in the same order.
    void CheckTree(const Node& node)
    {
        const std::wstring position = BrowsePathOf(node);
        const COpcSharedString at(position.c_str());
        for (OPCHDA_BROWSETYPE type : {OPCHDA_BRANCH, OPCHDA_LEAF, OPCHDA_FLAT, OPCHDA_ITEMS})
        {
            if (type == OPCHDA_FLAT && node.parent != nullptr) continue;
            Names expected;
            ASSERT_TRUE(m_model->Browse(position, type, {}, expected));
            std::vector<COpcSharedString> names;
            ASSERT_TRUE(m_historian->Browse(at, type, COpcHdaBrowseFilterList(), names))
                << Show(position) << " type " << type;
            ASSERT_EQ(expected, Texts(names)) << Show(position) << " type " << type;
        }
        for (const std::unique_ptr<Node>& child : node.children)
        {
            COpcSharedString id;
            ASSERT_TRUE(m_historian->GetBrowseItemID(at, COpcSharedString(child->name.c_str()), id))
                << Show(position) << " " << Show(child->name);
            ASSERT_EQ(ItemIdOf(*child), Text(id));
            // The listings of a leaf are not checked. A failed assertion leaves only the current
            // level of the recursion, so callers go on with the next child.
            if (!child->children.empty()) CheckTree(*child);
        }
    }

    // Every browse type, and now and then one outside the range.
    void CompareEnum(Browser& browser, std::string& step)
    {
        step += "enumerate";
        SCOPED_TRACE(step);
        std::vector<OPCHDA_BROWSETYPE> types = {OPCHDA_BRANCH, OPCHDA_LEAF, OPCHDA_FLAT, OPCHDA_ITEMS};
        // Gives 0 or 5, one below and one above the four valid types; both sides must answer
        // E_INVALIDARG without an enumerator.
        if (Chance(8)) types.push_back(static_cast<OPCHDA_BROWSETYPE>(Pick(2) * 5));
        for (OPCHDA_BROWSETYPE type : types)
        {
            Names expected;
            const HRESULT expectedHr = browser.model.GetEnum(*m_model, type, expected);
            COpcComPtr<IEnumString> strings;
            EXPECT_EQ(expectedHr, browser.real->GetEnum(type, strings.ReleaseAndGetAddressOf())) << "type " << type;
            EXPECT_EQ(SUCCEEDED(expectedHr), strings.Get() != nullptr) << "type " << type;
            EXPECT_EQ(expected, strings ? Drain(strings.Get()) : Names()) << "type " << type;
        }
    }

    void CompareMove(Browser& browser, std::string& step)
    {
        static const OPCHDA_BROWSEDIRECTION directions[] = {OPCHDA_BROWSE_UP, OPCHDA_BROWSE_DOWN,
                                                            OPCHDA_BROWSE_DIRECT};
        // One move in twenty uses 0 or 4, outside the three directions, and has to be refused
        // without changing the position.
        const OPCHDA_BROWSEDIRECTION direction =
            Chance(20) ? static_cast<OPCHDA_BROWSEDIRECTION>(Pick(2) * 4) : directions[Pick(3)];
        std::wstring text;
        // The path may point into text, so text must stay unchanged until both the model and the
        // browser have been called.
        const WCHAR* path = RandomPath(browser.model, text);
        step += "move " + std::to_string(direction) + " " + Show(path);
        SCOPED_TRACE(step);
        const HRESULT expectedHr = browser.model.ChangeBrowsePosition(*m_model, direction, path);
        EXPECT_EQ(expectedHr, browser.real->ChangeBrowsePosition(direction, path));
    }

    void CompareItemId(Browser& browser, std::string& step)
    {
        std::wstring text;
        const WCHAR* node = RandomPath(browser.model, text);
        step += "item ID of " + Show(node);
        SCOPED_TRACE(step);
        std::wstring expected;
        const HRESULT expectedHr = browser.model.GetItemID(*m_model, node, expected);
        // A recognisable non-null start value: a browser that fails without setting the pointer to
        // null is caught by the check against the expected result.
        LPWSTR id = reinterpret_cast<LPWSTR>(1);
        EXPECT_EQ(expectedHr, browser.real->GetItemID(node, &id));
        // The start value is kept away from the string constructor, since it is not a readable
        // address.
        EXPECT_EQ(expected, std::wstring(id != nullptr && id != reinterpret_cast<LPWSTR>(1) ? id : L""));
        EXPECT_EQ(SUCCEEDED(expectedHr), id != nullptr);
        if (id != reinterpret_cast<LPWSTR>(1)) ::CoTaskMemFree(id);
    }

    // A declared ID whose node is a browser's position or above it, so that
    // browsers are left at positions that went away; empty when there is none.
    std::wstring IdAboveABrowser()
    {
        // Null when that browser's position has been deleted; the walk then finds nothing and the
        // result is empty.
        const Node* position = m_model->NodeAt(m_browsers[Pick(BROWSERS)].model.position);
        std::vector<std::wstring> above;
        for (const std::wstring& id : m_declared)
        {
            const Node* node = Find(m_model->Root(), id);
            // Climbs from the position to the root and compares node addresses, so an ID written
            // with extra separators still counts. A browser at the root yields nothing, as no ID
            // resolves to the root.
            for (const Node* at = position; node != nullptr && at != nullptr; at = at->parent)
            {
                if (at == node) above.push_back(id);
            }
        }
        return above.empty() ? std::wstring() : AnyOf(above);
    }

    static std::wstring PositionOf(IOPCHDA_Browser* browser)
    {
        LPWSTR position = nullptr;
        EXPECT_EQ(S_OK, browser->GetBranchPosition(&position));
        // Model positions are empty or begin with a separator, so this text cannot equal one and a
        // null position is reported as a mismatch.
        const std::wstring text = position != nullptr ? position : L"<null>";
        ::CoTaskMemFree(position);
        return text;
    }

    // A fresh browser at the root with up to three random filters: item-ID
    // patterns (as text or as a number the declared type turns into text) and
    // filters on an attribute nobody declared.
    void ReplaceBrowser(Browser& browser)
    {
        const DWORD count = static_cast<DWORD>(Pick(4));
        std::vector<DWORD> ids;
        std::vector<OPCHDA_OPERATORCODES> operators;
        std::vector<VARIANT> values(count);
        // Resets the model's position to the root as well as its filters, in step with the new
        // real browser.
        browser.model = ModelBrowser();
        for (DWORD i = 0; i < count; ++i)
        {
            ModelFilter filter;
            filter.attributeId = Chance(5) ? 999 : OPCHDA_ITEMID;
            static const OPCHDA_OPERATORCODES ops[] = {OPCHDA_EQUAL, OPCHDA_NOTEQUAL, OPCHDA_GREATER};
            filter.op = ops[Pick(3)];
            filter.result = filter.attributeId == OPCHDA_ITEMID ? S_OK : OPC_E_UNKNOWNATTRID;
            ::VariantInit(&values[i]);
            if (Chance(8))
            {
                values[i].vt = VT_I4;
                values[i].lVal = Pick(10);
                // The item ID is declared as VT_BSTR, so the number 7 has to act as the pattern
                // "7".
                filter.pattern = std::to_wstring(values[i].lVal);
            }
            else
            {
                filter.pattern = RandomPattern();
                values[i].vt = VT_BSTR;
                values[i].bstrVal = ::SysAllocString(filter.pattern.c_str());
            }
            ids.push_back(filter.attributeId);
            operators.push_back(filter.op);
            browser.model.filters.push_back(filter);
        }

        COpcHdaBrowseFilterList filters;
        // The call succeeds even if single filters are rejected; each filter carries its own
        // result, checked below.
        EXPECT_EQ(S_OK, COpcHdaHistorian::BuildBrowseFilters(count, ids.data(), operators.data(), values.data(),
                                                             filters));
        // Cleared before the filters are put to use, so the filter list cannot depend on these
        // strings any more.
        for (VARIANT& value : values) ::VariantClear(&value);
        ASSERT_EQ(count, filters.size());
        for (DWORD i = 0; i < count; ++i)
        {
            EXPECT_EQ(browser.model.filters[i].result, filters[i]->GetResult())
                << Show(browser.model.filters[i].pattern);
        }
        browser.real.Reset();
        ASSERT_EQ(S_OK, COpcHdaBrowser::Create(std::move(filters), browser.real.ReleaseAndGetAddressOf()));
    }

    // ---- random input ----

    int Pick(int n) { return static_cast<int>(m_random() % static_cast<unsigned>(n)); }
    bool Chance(int oneIn) { return Pick(oneIn) == 0; }
    // The vector must not be empty, as that would divide by zero; callers check first. The result
    // refers into the vector.
    template <class T> const T& AnyOf(const std::vector<T>& from) { return from[Pick(static_cast<int>(from.size()))]; }

    std::wstring Segment()
    {
        // Case and non-ASCII letters give names that differ only in case.
        static const WCHAR* const segments[] = {L"A", L"a", L"B", L"Ab", L"b1", L"7", L"\u00e4", L"\u00c4x"};
        // The 8 is the number of entries above and has to change with them.
        return segments[Pick(8)];
    }

    std::wstring Separators() { return std::wstring(Chance(3) ? 2 : 1, SEP); }

    std::wstring RandomId()
    {
        // Out of 100: 2 deep IDs, 2 wide ones, 3 made of up to three separators, and otherwise one
        // to four segments with occasional extra separators.
        const int kind = Pick(100);
        std::wstring id;
        if (kind < 2)
        {
            // Deep: a long chain of levels.
            const int levels = 20 + Pick(40);
            for (int i = 0; i < levels; ++i) id += (i > 0 ? L"_" : L"") + Segment();
            return id;
        }
        if (kind < 4)
        {
            // Wide: one very long name, alone or under a short branch.
            std::wstring name;
            // Between 500 and 1499 repeats of one or two characters, so a name can reach 2998
            // characters.
            const int repeats = 500 + Pick(1000);
            const std::wstring unit = Segment();
            for (int i = 0; i < repeats; ++i) name += unit;
            return Chance(2) ? Segment() + L"_" + name : name;
        }
        if (kind < 7)
        {
            // Nothing but separators, or nothing at all.
            return std::wstring(Pick(4), SEP);
        }
        if (Chance(5)) id += Separators();
        const int segments = 1 + Pick(4);
        for (int i = 0; i < segments; ++i)
        {
            if (i > 0) id += Chance(5) ? std::wstring(2, SEP) : std::wstring(1, SEP);
            id += Segment();
        }
        if (Chance(5)) id += Separators();
        return id;
    }

    // A pattern built from a name, so that it matches often: characters
    // swapped for "?", lists, ranges and negated lists, runs of "*", case changed.
    std::wstring PatternFor(const std::wstring& name)
    {
        std::wstring pattern;
        for (size_t i = 0; i < name.size(); ++i)
        {
            const WCHAR c = name[i];
            const std::wstring other = Segment().substr(0, 1);
            // Draws 0 to 6 alter the character and the remaining four keep it, so many patterns
            // still match the name they came from.
            switch (Pick(11))
            {
            case 0: pattern += L'?'; break;
            case 1:
                // The last list is left open now and then.
                pattern += L"[" + other + c;
                if (i + 1 < name.size() || Chance(2)) pattern += L"]";
                break;
            case 2: pattern += L"[!" + other + L"]"; break;
            // A character above z, such as an accented letter, gets a range of itself alone, since
            // a range up to z would run backwards.
            case 3: pattern += std::wstring(L"[") + c + L"-" + (c < L'z' ? L'z' : c) + L"]"; break;
            case 4: pattern += std::wstring(L"*") + c; break;
            case 5: pattern += static_cast<WCHAR>(c >= L'a' && c <= L'z' ? c - 32 : c); break;
            // The dash before the closing bracket is a plain member here, which exercises the
            // parser's rule for it.
            case 6: pattern += std::wstring(L"[") + c + L"-]"; break;
            default: pattern += c; break;
            }
        }
        if (Chance(3)) pattern += L'*';
        return pattern;
    }

    std::wstring RandomPattern()
    {
        if (Chance(3))
        {
            std::vector<Node*> nodes;
            AllNodes(m_model->Root(), nodes);
            if (!nodes.empty())
            {
                const Node& node = *AnyOf(nodes);
                // The second condition ensures that the parent is not the root. Two-level names
                // such as "A_B" can match in flat listings, which filter by the path below the
                // position.
                return PatternFor(Chance(3) && node.parent->parent != nullptr
                                      ? node.parent->name + SEP + node.name
                                      : node.name);
            }
        }
        static const WCHAR* const known[] = {L"*", L"a*", L"*_*", L"[a-c]*", L"[!a]*", L"A_?", L"*#",
                                             L"[A", L"a*[", L"[!", L"[]*", L"[!]*", L"b?", L"[A-Z]",
                                             L"A__*", L"[a-]*", L"[a-c", L"A[b", L"*[!0-9]", L"*[\u00e4]*"};
        // Half of the remaining cases take a listed pattern, several with unclosed or empty lists;
        // the other half put random characters together.
        if (Chance(2)) return known[Pick(sizeof(known) / sizeof(known[0]))];
        static const WCHAR alphabet[] = L"AabB17\u00e4\u00c4_?*#[]!-";
        std::wstring pattern;
        const int length = Pick(7);
        // The subtraction leaves out the terminator of the array. A length of 0 gives an empty
        // pattern, which fits no node because names are not empty.
        for (int i = 0; i < length; ++i) pattern += alphabet[Pick(sizeof(alphabet) / sizeof(WCHAR) - 1)];
        return pattern;
    }

    // A path to move by or to name a node with: a name below the browser's
    // position, a path of two levels, a node of the model as browse path or
    // item ID (with extra separators now and then), a random ID, or nothing.
    const WCHAR* RandomPath(const ModelBrowser& browser, std::wstring& text)
    {
        // Draw 0 is null, 1 is empty, 2 to 7 name something below the position, 8 to 13 any node
        // and 14 to 19 a random ID. If the position is gone or has no children, 2 to 7 use any
        // node instead.
        const int kind = Pick(20);
        if (kind == 0) return nullptr;
        if (kind == 1) return L"";
        Node* here = m_model->NodeAt(browser.position);
        if (kind < 8 && here != nullptr && !here->children.empty())
        {
            const Node& child = *AnyOf(here->children);
            text = child.name;
            if (!child.children.empty() && Chance(3)) text += Separators() + AnyOf(child.children)->name;
        }
        else if (kind < 14)
        {
            std::vector<Node*> nodes;
            AllNodes(m_model->Root(), nodes);
            if (nodes.empty()) return L"A";
            const Node& node = *AnyOf(nodes);
            text = Chance(2) ? BrowsePathOf(node) : ItemIdOf(node);
            if (Chance(4)) text = Separators() + text;
            if (Chance(4)) text += Separators();
        }
        else
        {
            text = RandomId();
        }
        // Points into the caller's string and is valid only until that string changes.
        return text.c_str();
    }

    HistorianTest::ConfigFile m_config;
    // Borrowed from the HistorianUse in Run and reset to null when the run ends.
    COpcHdaHistorian* m_historian = nullptr;
    std::unique_ptr<ModelHistorian> m_model;
    Browser m_browsers[BROWSERS];
    // Holds the non-empty IDs of the current run, with duplicates and IDs deleted since, so later
    // steps can redeclare or delete them again.
    std::vector<std::wstring> m_declared;
    std::mt19937 m_random;
};

TEST_F(BrowseModelTest, RandomDeclarationsDeletionsAndBrowsingFollowTheModel)
{
    // Run r uses this seed plus r. The trace names the sum, so setting the variable to that number
    // makes the failing run the first one.
    const unsigned seed = RandomSamples::SeedFrom("OPC_BROWSE_MODEL_SEED", 20261218);
    // Several short runs, each from an empty tree, rather than one long one.
    for (unsigned run = 0; run < 6 && !HasFailure(); ++run) Run(seed + run, 400);
}

} // namespace
