/*
 * Gives access by index to the SAFEARRAY inside a VARIANT and creates such arrays. The constructor
 * finds the array, counts its elements, compares element sizes and locks the data; m_valid is set
 * only when these steps succeed. GetElementData tests that flag, so for a refused array GetElement
 * yields an empty VARIANT and PutElement discards its argument. The object does not own the array,
 * so the VARIANT must keep it until the destructor has run.
 */
#include "foundation/OpcVariantArray.h"

#include <cstring>
#include <new>

namespace
{

// The array behind value and its element type; null when there is none.
// References to references are followed a few levels deep, never around a cycle.
SAFEARRAY* ArrayOf(const VARIANT& value, VARTYPE& elementType, int depth = 0)
{
    const VARTYPE vt = V_VT(&value);
    if (vt == (VT_BYREF | VT_VARIANT))
    {
        const VARIANT* inner = V_VARIANTREF(&value);
        // Depth starts at 0, so four references in a row are followed and a fifth gives null.
        return inner != nullptr && depth < 4 ? ArrayOf(*inner, elementType, depth + 1) : nullptr;
    }
    if ((vt & VT_ARRAY) == 0) return nullptr;
    elementType = vt & VT_TYPEMASK;
    if ((vt & VT_BYREF) != 0) return V_ARRAYREF(&value) != nullptr ? *V_ARRAYREF(&value) : nullptr;
    return V_ARRAY(&value);
}

// Every element of every dimension; false when the count leaves the 31-bit range.
bool ElementCount(const SAFEARRAY& array, ULONG& count)
{
    ULONGLONG total = array.cDims > 0 ? 1 : 0;
    for (USHORT i = 0; i < array.cDims; ++i)
    {
        total *= array.rgsabound[i].cElements;
        // Testing after each factor keeps total below 2^31, so the next 32-bit factor cannot
        // overflow 64 bits. Bounds of 65536 and 32768 give 2^31 and are refused.
        if (total > 0x7FFFFFFFull) return false;
    }
    count = static_cast<ULONG>(total);
    return true;
}

}  // namespace

COpcVariantArray::COpcVariantArray(const VARIANT& value)
{
    m_array = ArrayOf(value, m_elementType);
    if (m_array == nullptr || !ElementCount(*m_array, m_count)) return;
    const ULONG size = ElementSize(m_elementType);
    // GetElementData steps by the size of the tagged type, so a different real element size would
    // put its pointers at wrong offsets or past the data.
    if (size == 0 || SafeArrayGetElemsize(m_array) != size) return;
    if (FAILED(SafeArrayAccessData(m_array, reinterpret_cast<void**>(&m_data))))
    {
        // The destructor unlocks when m_data is not null, so a failed lock must leave it null.
        m_data = nullptr;
        return;
    }
    m_valid = m_count == 0 || m_data != nullptr;
}

COpcVariantArray::~COpcVariantArray()
{
    if (m_data != nullptr) SafeArrayUnaccessData(m_array);
}

bool COpcVariantArray::IsArray(const VARIANT& value)
{
    VARTYPE elementType = VT_EMPTY;
    return (V_VT(&value) & VT_ARRAY) != 0 || ArrayOf(value, elementType) != nullptr;
}

HRESULT COpcVariantArray::Create(VARTYPE elementType, ULONG count, VARIANT& value)
{
    // The old content is released before the type check, so value must be initialised on entry,
    // and it is empty when the type is refused or the allocation throws.
    VariantClear(&value);
    memset(&value, 0, sizeof(value));
    if (ElementSize(elementType) == 0) return DISP_E_TYPEMISMATCH;

    SAFEARRAYBOUND bound = {count, 0};
    SAFEARRAY* array = SafeArrayCreate(elementType, 1, &bound);
    if (array == nullptr) throw std::bad_alloc();
    V_VT(&value) = VT_ARRAY | elementType;
    V_ARRAY(&value) = array;
    return S_OK;
}

ULONG COpcVariantArray::ElementSize(VARTYPE elementType)
{
    switch (elementType)
    {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR: return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE: return 8;
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_UNKNOWN: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    case VT_DECIMAL: return sizeof(DECIMAL);
    default: return 0;
    }
}

BYTE* COpcVariantArray::GetElementData(ULONG index) const
{
    if (!m_valid || index >= m_count) return nullptr;
    // Index 3 of a VT_R8 array lies at byte 24. In a 64-bit build the widening matters: index
    // 300000000 times 16 no longer fits in 32 bits.
    return m_data + static_cast<size_t>(index) * ElementSize(m_elementType);
}

const VARIANT& COpcVariantArray::Borrow(VARTYPE elementType, const void* data, VARIANT& borrowed)
{
    memset(&borrowed, 0, sizeof(borrowed));
    const ULONG size = ElementSize(elementType);
    if (data == nullptr || size == 0) return borrowed;
    if (elementType == VT_VARIANT) return *static_cast<const VARIANT*>(data);

    if (elementType == VT_DECIMAL)
    {
        memcpy(&V_DECIMAL(&borrowed), data, sizeof(DECIMAL));  // overlaps vt: set it after
    }
    else
    {
        memcpy(&V_UI1(&borrowed), data, size);
    }
    V_VT(&borrowed) = elementType;
    return borrowed;
}

const VARIANT& COpcVariantArray::GetElement(ULONG index, VARIANT& borrowed) const
{
    return Borrow(m_elementType, GetElementData(index), borrowed);
}

void COpcVariantArray::PutElement(ULONG index, VARIANT& element)
{
    BYTE* slot = GetElementData(index);
    // Nothing is converted: a VT_INT array refuses a VT_I4 element although both take 4 bytes. A
    // refused element is cleared, so the caller has nothing left to release.
    if (slot == nullptr || (m_elementType != VT_VARIANT && V_VT(&element) != m_elementType))
    {
        VariantClear(&element);
        return;
    }
    switch (m_elementType)
    {
    case VT_VARIANT:
        VariantClear(reinterpret_cast<VARIANT*>(slot));
        memcpy(slot, &element, sizeof(VARIANT));
        break;
    case VT_DECIMAL:
        memcpy(slot, &V_DECIMAL(&element), sizeof(DECIMAL));
        break;
    case VT_BSTR:
        SysFreeString(*reinterpret_cast<BSTR*>(slot));
        memcpy(slot, &V_BSTR(&element), sizeof(BSTR));
        break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
        VariantClear(&element);  // object elements are left empty
        break;
    default:
        memcpy(slot, &V_UI1(&element), ElementSize(m_elementType));
        break;
    }
    // VariantClear here would free the string or VARIANT content that the slot now holds.
    memset(&element, 0, sizeof(element));  // ownership went to the slot
}
