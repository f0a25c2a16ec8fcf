#pragma once

#include "processing/OpcHdaTimeArray.h"
#include "processing/OpcHdaValueBuffer.h"

class COpcHdaItem;

// One attribute value as the host delivered it, owning its VARIANT.
struct OpcHdaAttributeEntry
{
    DWORD attributeId;
    VARIANT value;
    FILETIME timestamp;

    static void Fresh(OpcHdaAttributeEntry& entry);
    static bool Copy(OpcHdaAttributeEntry& to, const OpcHdaAttributeEntry& from);
    static void Release(OpcHdaAttributeEntry& entry);
};

// COpcHdaAttributeValues
//
// The attribute values of one item for one request, in ascending time order (the
// same array, search and append rule as the raw values).
class COpcHdaAttributeValues
{
public:
    using Buffer = COpcHdaTimeArray<OpcHdaAttributeEntry>;

    COpcHdaAttributeValues(COpcHdaItem* item, DWORD reserve);

    COpcHdaAttributeValues(const COpcHdaAttributeValues&) = delete;
    COpcHdaAttributeValues& operator=(const COpcHdaAttributeValues&) = delete;

    COpcHdaItem* GetItem() const { return m_item; }

    // Appends a copy of the value; false (and dropped) when it is earlier than the
    // last one appended or the buffer is full. A value of an unknown type is
    // kept as VT_EMPTY; a growth or copy that runs out of memory throws, nothing
    // appended.
    bool Append(DWORD attributeId, const VARIANT& value, LONGLONG timestamp);
    bool Append(DWORD attributeId, const VARIANT& value, const FILETIME& timestamp)
    {
        return Append(attributeId, value, FileTimeToTicks(timestamp));
    }

    DWORD GetCount() const { return m_buffer.GetCount(); }
    const Buffer& GetBuffer() const { return m_buffer; }
    Buffer& GetBuffer() { return m_buffer; }

private:
    COpcHdaItem* m_item;
    Buffer m_buffer;
};
