#include "processing/OpcHdaValueBuffer.h"

#include "foundation/OpcRequireMemory.h"

#include "OpcHdaDefs.h"

HRESULT OpcHdaCopyOwningVariant(VARIANT& to, const VARIANT& from)
{
    ::VariantInit(&to);
    const HRESULT hr = ::VariantCopy(&to, const_cast<VARIANT*>(&from));
    if (FAILED(hr)) ::VariantInit(&to);
    return OpcRequireMemory(hr);
}


void OpcHdaValueEntry::Fresh(OpcHdaValueEntry& entry)
{
    ::VariantInit(&entry.value);
    entry.timestamp.dwLowDateTime = 0;
    entry.timestamp.dwHighDateTime = 0;
    entry.quality = OPCHDA_NODATA;
    entry.reserved = 0;
}

// The timestamp comes from the source entry, not from the array's key, so a caller of the
// inherited Append or Insert must pass a t that matches it.
bool OpcHdaValueEntry::Copy(OpcHdaValueEntry& to, const OpcHdaValueEntry& from)
{
    to.timestamp = from.timestamp;
    to.quality = from.quality;
    return SUCCEEDED(OpcHdaCopyVariant(to.value, from.value));
}

bool COpcHdaValueBuffer::Append(LONGLONG t, const VARIANT& value, DWORD quality)
{
    OpcHdaValueEntry* slot = AppendSlot(t);
    if (slot == nullptr) return false;
    slot->timestamp = TicksToFileTime(t);
    slot->quality = quality;
    // A value of a type the copy does not know is kept as VT_EMPTY: its time and
    // quality still count. One lost to a lack of memory throws, and is never kept.
    FillAt(GetCount() - 1, [&] { OpcHdaCopyVariant(slot->value, value); });
    return true;
}

HRESULT COpcHdaValueBuffer::GetValue(LONG i, VARIANT& value, DWORD& quality) const
{
    ::VariantInit(&value);
    // A bad index is no error: the -1 of a failed search gives S_OK, and only the quality tells
    // that there is no value.
    if (!IsValidIndex(i))
    {
        quality = OPCHDA_NODATA;
        return S_OK;
    }
    const OpcHdaValueEntry& entry = (*this)[i];
    quality = entry.quality;
    return OpcHdaCopyVariant(value, entry.value);
}

DWORD COpcHdaValueBuffer::Quality(LONG i) const
{
    return IsValidIndex(i) ? (*this)[i].quality : OPCHDA_NODATA;
}
