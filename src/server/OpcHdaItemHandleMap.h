#pragma once

#include "server/OpcHdaItemHandle.h"

#include <cstddef>
#include <memory>
#include <unordered_map>

// COpcHdaItemHandleMap
//
// The open item handles of one server object, keyed by server handle. Server
// handles come from one process-wide counter, so a handle is never 0, never
// names two open records of one object, and is not reused while the counter
// has not wrapped: a handle of another object, or one already released, is
// unknown here. The owner's lock guards the map.
class COpcHdaItemHandleMap
{
public:
    COpcHdaItemHandleMap() = default;

    COpcHdaItemHandleMap(const COpcHdaItemHandleMap&) = delete;
    COpcHdaItemHandleMap& operator=(const COpcHdaItemHandleMap&) = delete;

    // Opens a handle for the item. Throws std::bad_alloc, nothing opened, when
    // memory runs out.
    OPCHANDLE Add(OPCHANDLE clientHandle, COpcHdaItem* item);

    // The open record, or null for an unknown handle.
    const COpcHdaItemHandle* Find(OPCHANDLE serverHandle) const;

    // Closes the handle and hands its record to the caller; null when it was not open.
    std::unique_ptr<COpcHdaItemHandle> Remove(OPCHANDLE serverHandle);

    // Closes every handle.
    void Clear();

    std::size_t GetCount() const { return m_handles.size(); }

private:
    OPCHANDLE NextFreeHandle() const;

    // Keyed by the handle itself: handles are consecutive counter values, which
    // the library's key / 16 hash for addresses would crowd into few buckets.
    std::unordered_map<OPCHANDLE, std::unique_ptr<COpcHdaItemHandle>> m_handles;
};
