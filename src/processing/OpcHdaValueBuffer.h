#pragma once

#include "processing/OpcHdaTime.h"
#include "processing/OpcHdaTimeArray.h"

#include <oleauto.h>

// One raw value as the host delivered it: 32 bytes, owning its VARIANT.
struct OpcHdaValueEntry
{
    VARIANT value;
    FILETIME timestamp;
    DWORD quality;
    DWORD reserved;

    static void Fresh(OpcHdaValueEntry& entry);
    static bool Copy(OpcHdaValueEntry& to, const OpcHdaValueEntry& from);
    static void Release(OpcHdaValueEntry& entry);
};

static_assert(sizeof(OpcHdaValueEntry) == 32, "value entries are 32 bytes");

// COpcHdaValueBuffer
//
// The time-sorted raw values of one item for one request. Searches (Find,
// FindExact, FindAtOrBefore, FindAtOrAfter) are binary over the parallel times
// array; Append refuses values earlier than the last one, Insert keeps runs of
// equal timestamps in insertion order.
class COpcHdaValueBuffer : public COpcHdaTimeArray<OpcHdaValueEntry>
{
public:
    using COpcHdaTimeArray<OpcHdaValueEntry>::Append;

    // Appends a copy of the value; false (buffer unchanged) when t is earlier than
    // the last timestamp or the buffer is full. A value of an unknown type is
    // kept as VT_EMPTY; a growth or a copy of the value that runs out of memory
    // throws std::bad_alloc, with the buffer unchanged.
    bool Append(LONGLONG t, const VARIANT& value, DWORD quality);

    // Appends the value itself: the buffer owns it from then on and the
    // caller's VARIANT is left empty. False, the value still the caller's, when
    // t is earlier than the last timestamp or the buffer is full; so is a growth
    // that throws std::bad_alloc.
    bool AppendTaking(LONGLONG t, VARIANT& value, DWORD quality)
    {
        OpcHdaValueEntry entry;
        entry.value = value;
        entry.timestamp = TicksToFileTime(t);
        entry.quality = quality;
        entry.reserved = 0;
        if (!AppendMoved(t, entry)) return false;
        value.vt = VT_EMPTY;
        return true;
    }

    // A copy of the entry's value and its quality word; out of range gives an
    // empty VARIANT and OPCHDA_NODATA. The caller clears the copy. A copy that
    // fails for another reason than memory (the value then VT_EMPTY) is
    // returned, so no reader mistakes it for an empty value.
    HRESULT GetValue(LONG i, VARIANT& value, DWORD& quality) const;

    DWORD Quality(LONG i) const;

    // Good: both bits of 0xC0 set. The one rule every good-entry walk uses.
    static bool IsGoodQuality(DWORD quality) { return (quality & 0xC0) == 0xC0; }
    // Unchecked, like operator[].
    bool IsGood(LONG i) const { return IsGoodQuality((*this)[i].quality); }
};

// Types whose VARIANT owns nothing, so a bitwise copy equals VariantCopy:
// VT_EMPTY up to VT_DATE, VT_ERROR, VT_BOOL and VT_I1 up to VT_UINT.
inline bool OpcHdaIsPlainScalar(VARTYPE vt)
{
    const DWORD PLAIN_TYPES = 0x00FF0CFFu;
    return vt < 32 && ((PLAIN_TYPES >> vt) & 1u) != 0;
}

// OpcHdaCopyVariant of a value that may own memory or point elsewhere.
HRESULT OpcHdaCopyOwningVariant(VARIANT& to, const VARIANT& from);

// VariantCopy with a fast path for the plain scalar types, which own nothing and
// are copied bit for bit. On failure the target is left VT_EMPTY; a lack of
// memory throws std::bad_alloc, as every copy does. Inline, as this and the
// clear below run once for every record a read brings.
inline HRESULT OpcHdaCopyVariant(VARIANT& to, const VARIANT& from)
{
    if (!OpcHdaIsPlainScalar(from.vt)) return OpcHdaCopyOwningVariant(to, from);
    to = from;
    return S_OK;
}

// VariantClear without the call for the plain scalar types, which own nothing.
inline void OpcHdaClearVariant(VARIANT& value)
{
    if (OpcHdaIsPlainScalar(value.vt)) value.vt = VT_EMPTY;
    else ::VariantClear(&value);
}

// Inline: a read's container releases every entry when it goes.
inline void OpcHdaValueEntry::Release(OpcHdaValueEntry& entry)
{
    OpcHdaClearVariant(entry.value);
}
