/*
 * Meters the values and the string and array bytes a reply has taken, and trims entries that go
 * past what is left. Each Keep overload hands Charge a function giving one value's bytes; Charge
 * draws down the two shared counters and returns how many leading values fit, and OpcHdaCutEntry
 * releases the rest. The counters only fall and the overflow flag is never cleared, so one budget
 * serves one call and entries must be kept in the order they are filled.
 */
#include "server/OpcHdaReplyBound.h"

#include <oleauto.h>

#include <cwchar>

namespace
{

const ULONGLONG UNBOUNDED = ~0ull;

// Tests against the remaining room before adding, so the sum sticks at UNBOUNDED instead of
// wrapping to a small number that would pass the budget.
ULONGLONG SaturatingAdd(ULONGLONG a, ULONGLONG b)
{
    return a > UNBOUNDED - b ? UNBOUNDED : a + b;
}

ULONGLONG TextBytes(const WCHAR* text)
{
    return text != nullptr ? (wcslen(text) + 1) * sizeof(WCHAR) : 0;
}

// The length comes from the BSTR's own prefix, so embedded nulls count; it leaves out the
// terminator, which is added here. "abc" gives 6 + 2 = 8 bytes.
ULONGLONG StringBytes(BSTR text)
{
    return text != nullptr ? ::SysStringByteLen(text) + sizeof(WCHAR) : 0;
}

ULONGLONG ArrayBytes(const SAFEARRAY* array)
{
    if (array == nullptr) return 0;
    ULONGLONG elements = 1;
    for (USHORT d = 0; d < array->cDims; ++d)
    {
        const ULONGLONG extent = array->rgsabound[d].cElements;
        // The division detects an overflowing product beforehand, and the zero test keeps it from
        // dividing by zero. Extents 3 and 4 give 12 elements; an extent of 0 makes the total 0.
        elements = (extent != 0 && elements > UNBOUNDED / extent) ? UNBOUNDED : elements * extent;
    }
    if (elements == UNBOUNDED) return UNBOUNDED;

    ULONGLONG bytes = elements * array->cbElements;
    if (array->pvData == nullptr) return bytes;
    if ((array->fFeatures & FADF_BSTR) != 0)
    {
        const BSTR* texts = static_cast<const BSTR*>(array->pvData);
        // The slots themselves are already in bytes through cbElements; this adds the text each
        // one points to. The data is one contiguous block, so a single index covers all
        // dimensions.
        for (ULONGLONG i = 0; i < elements; ++i) bytes = SaturatingAdd(bytes, StringBytes(texts[i]));
    }
    else if ((array->fFeatures & FADF_VARIANT) != 0)
    {
        const VARIANT* values = static_cast<const VARIANT*>(array->pvData);
        for (ULONGLONG i = 0; i < elements; ++i)
        {
            // Recurses through PayloadBytes, so arrays nested inside variants are counted too.
            bytes = SaturatingAdd(bytes, COpcHdaReplyBudget::PayloadBytes(values[i]));
        }
    }
    return bytes;
}

template <class TText>
void FreeTextsFrom(TText*& texts, DWORD from, DWORD count)
{
    for (DWORD i = from; texts != nullptr && i < count; ++i)
    {
        ::CoTaskMemFree(texts[i]);
        // A nulled slot makes a later free of the same array harmless, as CoTaskMemFree ignores
        // null.
        texts[i] = nullptr;
    }
}

void ClearValuesFrom(VARIANT* values, DWORD from, DWORD count)
{
    for (DWORD i = from; values != nullptr && i < count; ++i) ::VariantClear(&values[i]);
}

// Releases only the outer block; strings and variants inside it must be released first.
template <class T>
void FreeArray(T*& array)
{
    ::CoTaskMemFree(array);
    array = nullptr;
}

} // namespace

COpcHdaReplyBudget::COpcHdaReplyBudget(DWORD maxValues, ULONGLONG maxPayloadBytes)
    : m_valuesLeft(maxValues), m_bytesLeft(maxPayloadBytes), m_overflowed(false)
{
}

bool COpcHdaReplyBudget::Admits(DWORD entries, ULONGLONG valuesPerEntry) const
{
    // Divides rather than multiplies, so large arguments cannot overflow. With 1000000 values left
    // and 10000 per entry, 100 entries pass and 101 do not.
    return valuesPerEntry == 0 || entries <= m_valuesLeft / valuesPerEntry;
}

DWORD COpcHdaReplyBudget::RawLimit(DWORD requested, DWORD maxPerItem) const
{
    if (m_overflowed || m_valuesLeft == 0) return 0;
    // Returned as asked because raw requests above maxPerItem are refused by CheckRawRange. With
    // 300 left and a maximum of 10000, a request for 200 stays 200, while 500 or 0 becomes 301.
    if (m_valuesLeft >= maxPerItem) return requested;
    if (requested != 0 && requested <= m_valuesLeft) return requested;
    // One value more than fits: Keep cuts it, and the cut tells that more
    // follow even where the read itself would not (an open end ends at its limit).
    return m_valuesLeft + 1;
}

bool COpcHdaReplyBudget::IsSpent() const
{
    return m_overflowed || m_valuesLeft == 0;
}

ULONGLONG COpcHdaReplyBudget::PayloadBytes(const VARIANT& value)
{
    const VARTYPE type = V_VT(&value);
    // Must come before the array test: a by-reference variant holds a pointer to someone else's
    // data, which V_ARRAY would misread and VariantClear does not free.
    if ((type & VT_BYREF) != 0) return 0;
    if ((type & VT_ARRAY) != 0) return ArrayBytes(V_ARRAY(&value));
    return type == VT_BSTR ? StringBytes(V_BSTR(&value)) : 0;
}

template <class TPayload>
DWORD COpcHdaReplyBudget::Charge(DWORD count, TPayload payload)
{
    DWORD fitting = 0;
    // Stops at the first value that does not fit, even if a later one is smaller, so the kept
    // values are a gapless prefix. Using up the budget exactly is no overflow; the next value sets
    // the flag. An entry with no values always fits.
    while (fitting < count && !m_overflowed)
    {
        const ULONGLONG bytes = payload(fitting);
        if (m_valuesLeft == 0 || bytes > m_bytesLeft)
        {
            m_overflowed = true;
            break;
        }
        --m_valuesLeft;
        m_bytesLeft -= bytes;
        ++fitting;
    }
    return fitting;
}

bool COpcHdaReplyBudget::Keep(OPCHDA_ITEM& entry)
{
    const DWORD fitting =
        Charge(entry.dwCount, [&](DWORD i) { return PayloadBytes(entry.pvDataValues[i]); });
    if (fitting == entry.dwCount) return true;
    OpcHdaCutEntry(entry, fitting);
    return false;
}

bool COpcHdaReplyBudget::Keep(OPCHDA_MODIFIEDITEM& entry)
{
    // A value and its user name are one charge, so they are kept or cut together.
    const DWORD fitting = Charge(entry.dwCount, [&](DWORD i) {
        return SaturatingAdd(PayloadBytes(entry.pvDataValues[i]),
                             entry.szUser != nullptr ? TextBytes(entry.szUser[i]) : 0);
    });
    if (fitting == entry.dwCount) return true;
    OpcHdaCutEntry(entry, fitting);
    return false;
}

bool COpcHdaReplyBudget::Keep(OPCHDA_ATTRIBUTE& entry)
{
    const DWORD fitting =
        Charge(entry.dwNumValues, [&](DWORD i) { return PayloadBytes(entry.vAttributeValues[i]); });
    if (fitting == entry.dwNumValues) return true;
    OpcHdaCutEntry(entry, fitting);
    return false;
}

bool COpcHdaReplyBudget::Keep(OPCHDA_ANNOTATION& entry)
{
    const DWORD fitting = Charge(entry.dwNumValues, [&](DWORD i) {
        return SaturatingAdd(entry.szAnnotation != nullptr ? TextBytes(entry.szAnnotation[i]) : 0,
                             entry.szUser != nullptr ? TextBytes(entry.szUser[i]) : 0);
    });
    if (fitting == entry.dwNumValues) return true;
    OpcHdaCutEntry(entry, fitting);
    return false;
}

// ---- cutting entries -----------------------------------------------------------

void OpcHdaCutEntry(OPCHDA_ITEM& entry, DWORD count)
{
    // A count of 0 goes on even for an entry that is already empty, because its arrays may still
    // be allocated.
    if (count != 0 && count >= entry.dwCount) return;
    // Runs before the count is lowered, since the old count marks where the values to release end.
    ClearValuesFrom(entry.pvDataValues, count, entry.dwCount);
    entry.dwCount = count;
    // A partly cut entry keeps its arrays at their allocated size; only the count shrinks.
    if (count != 0) return;
    FreeArray(entry.pftTimeStamps);
    FreeArray(entry.pdwQualities);
    FreeArray(entry.pvDataValues);
}

void OpcHdaCutEntry(OPCHDA_MODIFIEDITEM& entry, DWORD count)
{
    if (count != 0 && count >= entry.dwCount) return;
    ClearValuesFrom(entry.pvDataValues, count, entry.dwCount);
    FreeTextsFrom(entry.szUser, count, entry.dwCount);
    entry.dwCount = count;
    if (count != 0) return;
    FreeArray(entry.pftTimeStamps);
    FreeArray(entry.pdwQualities);
    FreeArray(entry.pvDataValues);
    FreeArray(entry.pftModificationTime);
    FreeArray(entry.pEditType);
    FreeArray(entry.szUser);
}

void OpcHdaCutEntry(OPCHDA_ATTRIBUTE& entry, DWORD count)
{
    if (count != 0 && count >= entry.dwNumValues) return;
    ClearValuesFrom(entry.vAttributeValues, count, entry.dwNumValues);
    entry.dwNumValues = count;
    if (count != 0) return;
    FreeArray(entry.ftTimeStamps);
    FreeArray(entry.vAttributeValues);
}

void OpcHdaCutEntry(OPCHDA_ANNOTATION& entry, DWORD count)
{
    if (count != 0 && count >= entry.dwNumValues) return;
    FreeTextsFrom(entry.szAnnotation, count, entry.dwNumValues);
    FreeTextsFrom(entry.szUser, count, entry.dwNumValues);
    entry.dwNumValues = count;
    // At 0 the texts are already freed above, so only the four outer arrays remain.
    if (count != 0) return;
    FreeArray(entry.ftTimeStamps);
    FreeArray(entry.szAnnotation);
    FreeArray(entry.ftAnnotationTime);
    FreeArray(entry.szUser);
}
