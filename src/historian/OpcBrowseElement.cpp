/*
 * Keeps a tree of names cut from separator-joined paths, finds and adds nodes by path, and turns
 * nodes back into paths. Insert and Find take the same walk, one segment and one index lookup per
 * level, but Insert adds what is missing. A child is held twice, in its parent's m_children and in
 * m_index, and AddChild, Remove and DeleteChildren must keep the two in step. Listings go through
 * Walk, which hands each node over after its parent.
 */
#include "historian/OpcBrowseElement.h"

#include "historian/OpcHdaText.h"

#include <algorithm>
#include <cwchar>
#include <memory>
#include <new>
#include <string>

namespace
{

const WCHAR* SkipSeparators(const WCHAR* path)
{
    while (*path == COpcBrowseElement::SEPARATOR)
    {
        ++path;
    }
    return path;
}

// Find and Insert call this after SkipSeparators and only before the terminator, so the result is
// at least 1 and their loops advance on every pass.
size_t SegmentLength(const WCHAR* path)
{
    const WCHAR* end = path;
    while (*end != L'\0' && *end != COpcBrowseElement::SEPARATOR)
    {
        ++end;
    }
    return static_cast<size_t>(end - path);
}

// Joins the names from the first level down to node, with a separator before
// every name when leadingSeparator is set, else between names only.
COpcSharedString JoinNames(const COpcBrowseElement* node, bool leadingSeparator)
{
    std::vector<const COpcBrowseElement*> chain;
    // The climb stops before the root, whose name is left out. For B under A the chain is B, A;
    // read backwards it gives A_B, or _A_B with leadingSeparator.
    for (; node != nullptr && node->GetParent() != nullptr; node = node->GetParent())
    {
        chain.push_back(node);
    }

    std::wstring joined;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    {
        if (leadingSeparator || !joined.empty())
        {
            joined += COpcBrowseElement::SEPARATOR;
        }
        joined += OpcTextOf((*it)->GetName());
    }
    return COpcSharedString(joined.c_str());
}

} // namespace

COpcBrowseElement::COpcBrowseElement(COpcBrowseElement* parent) : m_parent(parent)
{
}

COpcBrowseElement::~COpcBrowseElement()
{
    DeleteChildren();
}

COpcSharedString COpcBrowseElement::GetItemID() const
{
    return JoinNames(this, false);
}

COpcSharedString COpcBrowseElement::GetBrowsePath() const
{
    return JoinNames(this, true);
}

COpcBrowseElement* COpcBrowseElement::GetChild(size_t index) const
{
    return index < m_children.size() ? m_children[index] : nullptr;
}

COpcBrowseElement* COpcBrowseElement::FindChild(const WCHAR* name, size_t length) const
{
    const ChildIndex::const_iterator found = m_index.find(std::wstring_view(name, length));
    return found != m_index.end() ? found->second : nullptr;
}

std::wstring_view COpcBrowseElement::NameView() const
{
    const WCHAR* text = OpcTextOf(m_name);
    return std::wstring_view(text, wcslen(text));
}

COpcBrowseElement* COpcBrowseElement::Find(const WCHAR* path) const
{
    if (path == nullptr)
    {
        return nullptr;
    }

    const COpcBrowseElement* node = this;
    // For _A__B_ the passes look up A, then B; the last skip lands on the terminator and ends the
    // loop.
    for (path = SkipSeparators(path); *path != L'\0'; path = SkipSeparators(path))
    {
        size_t length = SegmentLength(path);
        node = node->FindChild(path, length);
        if (node == nullptr)
        {
            return nullptr;
        }
        path += length;
    }
    return node != this ? const_cast<COpcBrowseElement*>(node) : nullptr;
}

COpcBrowseElement* COpcBrowseElement::Insert(const WCHAR* path, COpcBrowseElement** firstAddedOut)
{
    if (firstAddedOut != nullptr)
    {
        *firstAddedOut = nullptr;
    }
    if (path == nullptr)
    {
        return nullptr;
    }

    COpcBrowseElement* node = this;
    COpcBrowseElement* firstAdded = nullptr;  // the top of what this call adds
    try
    {
        for (path = SkipSeparators(path); *path != L'\0'; path = SkipSeparators(path))
        {
            size_t length = SegmentLength(path);
            COpcBrowseElement* child = node->FindChild(path, length);
            if (child == nullptr)
            {
                child = node->AddChild(path, length);
                // Nodes added later in this call all lie below the first one. With A present,
                // A_B_C adds B and C and records B, so removing B undoes both.
                if (firstAdded == nullptr)
                {
                    firstAdded = child;
                }
            }
            node = child;
            path += length;
        }
    }
    catch (...)
    {
        // A path goes in whole or not at all: no branch without its item.
        if (firstAdded != nullptr)
        {
            firstAdded->Remove();
        }
        throw;
    }
    if (firstAddedOut != nullptr)
    {
        *firstAddedOut = firstAdded;
    }
    return node != this ? node : nullptr;
}

COpcBrowseElement* COpcBrowseElement::AddChild(const WCHAR* name, size_t length)
{
    std::unique_ptr<COpcBrowseElement> child(CreateNode());
    child->m_name = COpcSharedString(name, length);
    // The index stores this view, so it must refer to the child's own text and not to the caller's
    // path. Insert has already looked the name up, so the key is new.
    const std::wstring_view key = child->NameView();
    m_index.emplace(key, child.get());
    try
    {
        m_children.push_back(child.get());
    }
    catch (...)
    {
        // The entry must go before unwinding lets the unique_ptr delete the child whose text it
        // views.
        m_index.erase(key);
        throw;
    }
    return child.release();
}

COpcBrowseElement* COpcBrowseElement::CreateNode()
{
    return new COpcBrowseElement(this);
}

void COpcBrowseElement::Remove()
{
    if (m_parent == nullptr)
    {
        DeleteChildren();
        return;
    }

    // This must come before the delete: both the stored key and the one searched for view this
    // node's name.
    m_parent->m_index.erase(NameView());
    std::vector<COpcBrowseElement*>& siblings = m_parent->m_children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    m_parent = nullptr;
    delete this;
}

void COpcBrowseElement::DeleteChildren()
{
    // Detach the whole subtree first and delete it node by node, so that the
    // depth of the tree never becomes the depth of the call stack.
    std::vector<COpcBrowseElement*> pending;
    pending.swap(m_children);
    m_index.clear();
    while (!pending.empty())
    {
        COpcBrowseElement* node = pending.back();
        pending.pop_back();
        pending.insert(pending.end(), node->m_children.begin(), node->m_children.end());
        // The node's destructor runs DeleteChildren too. With the list emptied it finds nothing,
        // so the children now in pending are deleted only once.
        node->m_children.clear();
        delete node;
    }
}

void COpcBrowseElement::CollectEntries(const COpcSharedString& prefix, bool flat,
                                       std::vector<Entry>& entries) const
{
    // One buffer joins every name, so that each entry costs one copy of its text.
    std::wstring name;
    // The visit number parent serves as an index into entries, so entries must be empty on entry.
    // With prefix X_ and children A (holding B) and C, a flat walk gives X_A, then X_A_B from
    // entry 0, then X_C.
    Walk(flat, [&](const COpcBrowseElement* node, size_t parent) {
        if (parent == NO_PARENT)
        {
            name.assign(OpcTextOf(prefix));
        }
        else
        {
            name.assign(OpcTextOf(entries[parent].name));
            name += SEPARATOR;
        }
        name += OpcTextOf(node->m_name);
        entries.push_back(Entry{COpcSharedString(name.c_str(), name.size()), node});
    });
}

void COpcBrowseElement::Collect(const COpcSharedString& prefix, bool flat,
                                std::vector<COpcSharedString>& names) const
{
    // A vector of its own lets the numbering start at 0, while names may already hold text that
    // has to stay.
    std::vector<Entry> entries;
    CollectEntries(prefix, flat, entries);
    for (const Entry& entry : entries)
    {
        names.push_back(entry.name);
    }
}
