#pragma once

// Walks a server's browse tree through one IOPCHDA_Browser: the tree below
// the current position as indented rows, or the flat list of item IDs.

#include "OpcClientSession.h"
#include "OpcResultTable.h"

#include <string>
#include <vector>

class COpcBrowseWalker
{
public:
    // prune: leave out branches under which nothing is listed (a filter is in force).
    COpcBrowseWalker(COpcClientSession& session, IOPCHDA_Browser* browser, bool prune);

    void MoveTo(const std::wstring& branch);
    COpcResultTable Tree();
    COpcResultTable Flat();

private:
    void Walk(int level, std::vector<COpcResultTable::Row>& rows);
    std::vector<std::wstring> Names(OPCHDA_BROWSETYPE type);
    std::wstring ItemId(const std::wstring& name);
    std::string Position();

    COpcClientSession& m_session;
    IOPCHDA_Browser* m_browser;
    bool m_prune;
};
