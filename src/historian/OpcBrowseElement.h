#pragma once

#include "foundation/OpcSharedString.h"

#include <string_view>
#include <unordered_map>
#include <vector>

class COpcHdaItem;

// COpcBrowseElement
//
// A node of the browse tree built from item IDs cut at the separator "_". Each
// node owns its children, kept in order of creation and found by name through
// a hash index, so that declaring n items under one branch stays linear. Paths may carry leading,
// doubled or trailing separators; empty segments are skipped everywhere.
// Operations are iterative, so a very long item ID cannot exhaust the stack.
// No lock: the tree is used under the historian's lock.
class COpcBrowseElement
{
public:
    static const WCHAR SEPARATOR = L'_';

    explicit COpcBrowseElement(COpcBrowseElement* parent = nullptr);
    virtual ~COpcBrowseElement();

    COpcBrowseElement(const COpcBrowseElement&) = delete;
    COpcBrowseElement& operator=(const COpcBrowseElement&) = delete;

    // Fixed once the node is linked: its parent's index refers to the text.
    const COpcSharedString& GetName() const { return m_name; }

    COpcBrowseElement* GetParent() const { return m_parent; }

    // The names from the first level down, joined by the separator (A_B); empty
    // for the root, and for any node when memory runs out (a node's name is
    // never empty, so callers can tell).
    COpcSharedString GetItemID() const;

    // The separator before every name (_A_B); empty for the root.
    COpcSharedString GetBrowsePath() const;

    // The child at index in creation order, or null.
    COpcBrowseElement* GetChild(size_t index) const;
    size_t GetChildCount() const { return m_children.size(); }
    bool HasChildren() const { return !m_children.empty(); }

    // The descendant reached by path, or null. Never this node itself.
    COpcBrowseElement* Find(const WCHAR* path) const;

    // The node for path, created with every missing node on the way; null for a
    // path without segments. Throws std::bad_alloc, nothing added, when memory
    // runs out.
    // firstAdded, when given, receives the topmost node the call created (null
    // when the node was there already).
    COpcBrowseElement* Insert(const WCHAR* path, COpcBrowseElement** firstAdded = nullptr);

    // The item declared under this node's ID, or null; whoever declares items
    // keeps it current, so that a listing needs no lookup by ID.
    COpcHdaItem* GetItem() const { return m_item; }
    void SetItem(COpcHdaItem* item) { m_item = item; }

    // Unlinks this node from its parent and deletes it with its subtree; the
    // pointer is invalid afterwards. A node without a parent (the root, owned by
    // whoever created it) only loses its children.
    void Remove();

    // Appends the names of the children (not flat), or of every descendant as
    // paths relative to this node, each parent before its children (flat), each
    // preceded by prefix. Running out of memory throws std::bad_alloc.
    void Collect(const COpcSharedString& prefix, bool flat, std::vector<COpcSharedString>& names) const;

    // The descendants as Collect lists them, with the node behind each name.
    struct Entry
    {
        COpcSharedString name;
        const COpcBrowseElement* node;
    };
    void CollectEntries(const COpcSharedString& prefix, bool flat, std::vector<Entry>& entries) const;

    // Visits the nodes Collect lists, in its order, without making their names:
    // visit(node, parent), parent being the visit number of the node's parent
    // (counted from 0; NO_PARENT for a child of this node).
    static constexpr size_t NO_PARENT = static_cast<size_t>(-1);
    template <class TVisit>
    void Walk(bool flat, TVisit visit) const;

protected:
    // Creates a node whose parent is this node, not yet linked as a child.
    // Throws std::bad_alloc.
    virtual COpcBrowseElement* CreateNode();

private:
    COpcBrowseElement* FindChild(const WCHAR* name, size_t length) const;
    // Creates and links a child of that name; throws std::bad_alloc, nothing
    // linked, when memory runs out.
    COpcBrowseElement* AddChild(const WCHAR* name, size_t length);
    void DeleteChildren();

    struct NameHasher
    {
        size_t operator()(std::wstring_view name) const { return StringHash(name.data(), name.size()); }
    };
    // Keys view the children's own names.
    using ChildIndex = std::unordered_map<std::wstring_view, COpcBrowseElement*, NameHasher>;

    std::wstring_view NameView() const;

    COpcBrowseElement* m_parent;
    COpcHdaItem* m_item = nullptr;
    COpcSharedString m_name;
    std::vector<COpcBrowseElement*> m_children;
    ChildIndex m_index;
};

template <class TVisit>
void COpcBrowseElement::Walk(bool flat, TVisit visit) const
{
    // Depth first, children in order: the stack holds them in reverse, each
    // with its parent's visit number.
    struct Pending
    {
        const COpcBrowseElement* node;
        size_t parent;
    };
    std::vector<Pending> stack;
    auto pushChildren = [&stack](const COpcBrowseElement* parent, size_t number) {
        for (auto it = parent->m_children.rbegin(); it != parent->m_children.rend(); ++it)
        {
            stack.push_back(Pending{*it, number});
        }
    };
    pushChildren(this, NO_PARENT);
    for (size_t visited = 0; !stack.empty(); ++visited)
    {
        const Pending next = stack.back();
        stack.pop_back();
        visit(next.node, next.parent);
        if (flat && next.node->HasChildren())
        {
            pushChildren(next.node, visited);
        }
    }
}
