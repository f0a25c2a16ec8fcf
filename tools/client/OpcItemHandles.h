#pragma once

// Server handles for a list of item IDs, held for the life of the object and
// released with the server afterwards. Unknown or invalid item IDs make the
// construction fail with one line per item.

#include "OpcClientSession.h"

#include <string>
#include <vector>

class COpcItemHandles
{
public:
    COpcItemHandles(COpcClientSession& session, const std::vector<std::wstring>& itemIds);
    ~COpcItemHandles();
    COpcItemHandles(const COpcItemHandles&) = delete;
    COpcItemHandles& operator=(const COpcItemHandles&) = delete;

    DWORD Count() const { return static_cast<DWORD>(m_handles.size()); }
    OPCHANDLE* Get() { return m_handles.data(); }
    const std::wstring& ItemId(size_t index) const { return m_itemIds[index]; }

private:
    void ReleaseAll();

    COpcClientSession& m_session;
    std::vector<std::wstring> m_itemIds;
    std::vector<OPCHANDLE> m_handles;
};
