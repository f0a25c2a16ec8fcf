/*
 * Lists a server's items by moving the one position its browser object holds and enumerating the
 * names found there. MoveTo picks the starting branch, so it has to run before Tree or Flat, which
 * list from the current position. Tree recurses through Walk, which steps into a branch and back
 * out again, while Flat asks for the item IDs in one enumeration.
 */
#include "OpcBrowseWalker.h"

#include "OpcClientError.h"
#include "OpcClientText.h"
#include "foundation/OpcTaskArray.h"

#include <algorithm>

namespace
{
    // Depth of the rows at the starting position.
    const int kRoot = 0;
}

COpcBrowseWalker::COpcBrowseWalker(COpcClientSession& session, IOPCHDA_Browser* browser, bool prune)
    : m_session(session), m_browser(browser), m_prune(prune)
{
}

void COpcBrowseWalker::MoveTo(const std::wstring& branch)
{
    const HRESULT moved = m_browser->ChangeBrowsePosition(OPCHDA_BROWSE_DIRECT, branch.c_str());
    if (FAILED(moved))
        throw COpcClientError::Failed("unknown branch '" + COpcClientText::Utf8(branch) +
                                          "': " + m_session.Describe(moved, COpcClientSession::Topic::Branch),
                                      moved);
}

COpcResultTable COpcBrowseWalker::Tree()
{
    const std::string position = Position();
    COpcResultTable table(position.empty() ? "Browse tree" : "Browse tree below " + position);
    table.AddColumn("Name").AddColumn("Kind").AddColumn("Item ID");
    table.SetTreeColumn(0);
    std::vector<COpcResultTable::Row> rows;
    // The rows wait in a vector because Walk, when pruning, takes back a branch row it has already
    // added.
    Walk(kRoot, rows);
    for (COpcResultTable::Row& row : rows) table.AddRow(std::move(row.cells), row.level);
    return table;
}

COpcResultTable COpcBrowseWalker::Flat()
{
    const std::string position = Position();
    COpcResultTable table(position.empty() ? "Items" : "Items below " + position);
    table.AddColumn("Item ID");
    for (const std::wstring& id : Names(OPCHDA_FLAT)) table.AddRow({COpcResultCell::Text(COpcClientText::Utf8(id))});
    return table;
}

void COpcBrowseWalker::Walk(int level, std::vector<COpcResultTable::Row>& rows)
{
    // Fetched before any move, since the enumeration covers the current position. A branch whose
    // name is also in this list is an item with children.
    const std::vector<std::wstring> items = Names(OPCHDA_ITEMS);
    auto isItem = [&](const std::wstring& name) { return std::find(items.begin(), items.end(), name) != items.end(); };

    for (const std::wstring& branch : Names(OPCHDA_BRANCH))
    {
        const size_t mark = rows.size();
        const bool item = isItem(branch);
        // The item ID is asked for here because the name counts from the current position, which
        // the next call changes.
        rows.push_back({level,
                        {COpcResultCell::Text(COpcClientText::Utf8(branch)), COpcResultCell::Text(item ? "branch, item" : "branch"),
                         item ? COpcResultCell::Text(COpcClientText::Utf8(ItemId(branch))) : COpcResultCell()}});
        m_session.Check(m_browser->ChangeBrowsePosition(OPCHDA_BROWSE_DOWN, branch.c_str()),
                        "cannot enter branch '" + COpcClientText::Utf8(branch) + "'");
        Walk(level + 1, rows);
        // Without the step back up, the next branch name would be looked up one level too deep.
        m_session.Check(m_browser->ChangeBrowsePosition(OPCHDA_BROWSE_UP, L""), "cannot leave a branch");
        // With mark 5 the branch's own row makes 6; a size still 6 after the walk means nothing
        // was listed below it.
        if (m_prune && !item && rows.size() == mark + 1) rows.pop_back();
    }
    for (const std::wstring& leaf : Names(OPCHDA_LEAF))
        rows.push_back({level,
                        {COpcResultCell::Text(COpcClientText::Utf8(leaf)), COpcResultCell::Text("item"),
                         COpcResultCell::Text(COpcClientText::Utf8(ItemId(leaf)))}});
}

std::vector<std::wstring> COpcBrowseWalker::Names(OPCHDA_BROWSETYPE type)
{
    COpcComPtr<IEnumString> names;
    m_session.Check(m_browser->GetEnum(type, names.ReleaseAndGetAddressOf()), "cannot browse");
    std::vector<std::wstring> result;
    if (!names) return result;
    for (;;)
    {
        LPOLESTR batch[32] = {};
        ULONG fetched = 0;
        const HRESULT next = names->Next(ARRAYSIZE(batch), batch, &fetched);
        for (ULONG i = 0; i < fetched && i < ARRAYSIZE(batch); ++i)
        {
            result.push_back(batch[i] ? batch[i] : L"");
            CoTaskMemFree(batch[i]);
        }
        // Checked after the loop so that strings delivered along with a failure are freed first.
        m_session.Check(next, "cannot browse");
        // Forty names come as 32 with S_OK, then 8 with S_FALSE. The zero test ends the loop if
        // S_OK brings nothing.
        if (next != S_OK || fetched == 0) break;
    }
    return result;
}

std::wstring COpcBrowseWalker::ItemId(const std::wstring& name)
{
    COpcTaskValue<WCHAR> id;
    // A name without an ID leaves an empty cell instead of ending the listing.
    if (FAILED(m_browser->GetItemID(name.c_str(), id.Out())) || id.Get() == nullptr) return std::wstring();
    return id.Get();
}

std::string COpcBrowseWalker::Position()
{
    COpcTaskValue<WCHAR> position;
    if (FAILED(m_browser->GetBranchPosition(position.Out())) || position.Get() == nullptr) return std::string();
    return COpcClientText::Utf8(position.Get());
}
