/*
 * Looks up server handles for a list of item IDs and gives them back on destruction. The
 * constructor accepts all items or none, so after it succeeds the handle at an index belongs to
 * the item ID at the same index. The session is held by reference and must outlive this object.
 */
#include "OpcItemHandles.h"

#include "OpcClientError.h"
#include "OpcClientText.h"
#include "foundation/OpcTaskArray.h"

COpcItemHandles::COpcItemHandles(COpcClientSession& session, const std::vector<std::wstring>& itemIds)
    : m_session(session), m_itemIds(itemIds)
{
    std::vector<LPWSTR> ids;
    std::vector<OPCHANDLE> clientHandles;
    for (size_t i = 0; i < m_itemIds.size(); ++i)
    {
        // These pointers refer to the strings in m_itemIds, which must not change until the call
        // has returned.
        ids.push_back(const_cast<LPWSTR>(m_itemIds[i].c_str()));
        clientHandles.push_back(static_cast<OPCHANDLE>(i + 1));
    }
    const DWORD count = static_cast<DWORD>(ids.size());
    COpcTaskArray<OPCHANDLE> serverHandles;
    COpcTaskArray<HRESULT> errors;
    const HRESULT result =
        session.Server()->GetItemHandles(count, ids.data(), clientHandles.data(), serverHandles.Out(), errors.Out());
    serverHandles.SetCount(count);
    errors.SetCount(count);
    session.Check(result, "cannot look up the items");

    std::string problems;
    for (DWORD i = 0; i < count; ++i)
    {
        // An item counts as known only with a success code and a nonzero handle.
        const bool known = errors && SUCCEEDED(errors[i]) && serverHandles && serverHandles[i] != 0;
        if (known)
        {
            m_handles.push_back(serverHandles[i]);
            continue;
        }
        const HRESULT error = errors ? errors[i] : E_FAIL;
        if (!problems.empty()) problems += "\n";
        problems += "unknown item '" + COpcClientText::Utf8(m_itemIds[i]) + "': " + session.Describe(error);
    }
    // A constructor that throws does not get its own destructor run, so the handles must be
    // released here explicitly.
    if (!problems.empty())
    {
        // The handles that were granted go back before the failure is reported.
        ReleaseAll();
        throw COpcClientError::Failed(problems);
    }
}

COpcItemHandles::~COpcItemHandles()
{
    ReleaseAll();
}

void COpcItemHandles::ReleaseAll()
{
    if (m_handles.empty()) return;
    COpcTaskArray<HRESULT> errors;
    m_session.Server()->ReleaseItemHandles(Count(), m_handles.data(), errors.Out());
    errors.SetCount(Count());
    // Clearing the list makes a second call do nothing. It comes last because Count() and data()
    // above still need the handles.
    m_handles.clear();
}
