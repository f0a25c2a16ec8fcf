/*
 * Stores attribute values in time order, each entry with its own copy of the VARIANT. Append first
 * obtains a slot, then fills it.
 */
#include "processing/OpcHdaAttributeValues.h"

// VariantInit frees nothing, so the entry must not already own a value.
void OpcHdaAttributeEntry::Fresh(OpcHdaAttributeEntry& entry)
{
    entry.attributeId = 0;
    ::VariantInit(&entry.value);
    entry.timestamp.dwLowDateTime = 0;
    entry.timestamp.dwHighDateTime = 0;
}

bool OpcHdaAttributeEntry::Copy(OpcHdaAttributeEntry& to, const OpcHdaAttributeEntry& from)
{
    // These two fields are already overwritten when a failed variant copy makes this return false.
    to.attributeId = from.attributeId;
    to.timestamp = from.timestamp;
    return SUCCEEDED(OpcHdaCopyVariant(to.value, from.value));
}

void OpcHdaAttributeEntry::Release(OpcHdaAttributeEntry& entry)
{
    ::VariantClear(&entry.value);
}

// The item pointer is only stored; this class never deletes it.
COpcHdaAttributeValues::COpcHdaAttributeValues(COpcHdaItem* item, DWORD reserve)
    : m_item(item)
{
    m_buffer.Reserve(reserve);
}

bool COpcHdaAttributeValues::Append(DWORD attributeId, const VARIANT& value, LONGLONG timestamp)
{
    OpcHdaAttributeEntry* slot = m_buffer.AppendSlot(timestamp);
    if (slot == nullptr) return false;
    slot->attributeId = attributeId;
    slot->timestamp = TicksToFileTime(timestamp);
    // As for raw values: an unknown type is kept empty, a lack of memory throws.
    m_buffer.FillAt(m_buffer.GetCount() - 1, [&] { OpcHdaCopyVariant(slot->value, value); });
    return true;
}
