#include "server/OpcHdaItemHandleMap.h"

#include <new>

namespace
{
    // Interlocked because an owner's lock covers just its own map, not this counter.
    LONG volatile g_lastServerHandle = 0;
}

OPCHANDLE COpcHdaItemHandleMap::NextFreeHandle() const
{
    // Only after the counter wraps can a value still be open here; skip those and 0.
    OPCHANDLE handle;
    do
    {
        handle = static_cast<OPCHANDLE>(InterlockedIncrement(&g_lastServerHandle));
    } while (handle == 0 || m_handles.count(handle) != 0);
    return handle;
}

OPCHANDLE COpcHdaItemHandleMap::Add(OPCHANDLE clientHandle, COpcHdaItem* item)
{
    std::unique_ptr<COpcHdaItemHandle> record(new COpcHdaItemHandle(clientHandle, item));
    const OPCHANDLE handle = NextFreeHandle();
    m_handles.emplace(handle, std::move(record));
    return handle;
}

const COpcHdaItemHandle* COpcHdaItemHandleMap::Find(OPCHANDLE serverHandle) const
{
    auto found = m_handles.find(serverHandle);
    return found != m_handles.end() ? found->second.get() : nullptr;
}

std::unique_ptr<COpcHdaItemHandle> COpcHdaItemHandleMap::Remove(OPCHANDLE serverHandle)
{
    auto found = m_handles.find(serverHandle);
    if (found == m_handles.end()) return nullptr;
    // Moved out first, because erase destroys what the node still owns.
    std::unique_ptr<COpcHdaItemHandle> record = std::move(found->second);
    m_handles.erase(found);
    return record;
}

void COpcHdaItemHandleMap::Clear()
{
    m_handles.clear();
}
