/*
 * Holds one value, either a scalar kept in place or an array in CoTaskMem storage, and moves it to
 * and from VARIANTs, copies it and orders it. The type code and the count together say how m_data
 * is read: a count of -1 means the scalar itself, 0 or more means the element pointer. Conversion,
 * copying and comparison all come down to one-element steps that switch on the type code, so the
 * code must be set before such a step runs. Nested values recurse through the same methods, with a
 * depth passed along on the way in to stop endless nesting.
 */
#include "foundation/OpcTypedValue.h"

#include <objbase.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "foundation/OpcVariantArray.h"

namespace
{

// Compares with operator< alone, which avoids the overflow a subtraction could give: Order(-1, 0)
// is -1.
template <class T>
int Order(T a, T b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Copies the bytes out instead of casting the pointer, so one slot can be viewed as whichever type
// the code names without breaking aliasing or alignment rules.
template <class T>
T Read(const void* element)
{
    T value;
    memcpy(&value, element, sizeof(T));
    return value;
}

// T decides how many bytes are written and must match ElementSize of the value's type. That is why
// StoreElement names BYTE for a bool: the deduced type would be int and write four bytes into a
// one-byte element.
template <class T>
void Write(void* element, T value)
{
    memcpy(element, &value, sizeof(T));
}

// Stores a copy of the text at element (null for null or empty text).
void WriteTextCopy(void* element, const WCHAR* text)
{
    Write(element, OpcDuplicateText(text));
}

}  // namespace

// ---- storage ------------------------------------------------------------------------

size_t COpcTypedValue::ElementSize(DWORD type)
{
    // Text is stored as an owned pointer and a nested value as a whole COpcTypedValue. Size 0
    // marks a code without storage, OpcTypeEmpty included, and makes Allocate refuse it.
    switch (type)
    {
    case OpcTypeBool:
    case OpcTypeI1:
    case OpcTypeUI1: return 1;
    case OpcTypeI2:
    case OpcTypeUI2: return 2;
    case OpcTypeI4:
    case OpcTypeUI4:
    case OpcTypeR4: return 4;
    case OpcTypeI8:
    case OpcTypeUI8:
    case OpcTypeR8:
    case OpcTypeCy:
    case OpcTypeDate: return 8;
    case OpcTypeString: return sizeof(WCHAR*);
    case OpcTypeVariant: return sizeof(COpcTypedValue);
    default: return 0;
    }
}

// Gives the scalar's slot while the count is negative, whatever the index. In an array it steps by
// the element size, so index 3 of OpcTypeI4 lies 12 bytes in. Type and count must be set
// beforehand, and the index is not checked.
void* COpcTypedValue::ElementAt(int index) const
{
    if (m_count < 0) return const_cast<Data*>(&m_data);
    return static_cast<BYTE*>(m_data.elements) + static_cast<size_t>(index) * ElementSize(m_type);
}

// Text and nested values are the only elements that own memory. CoTaskMemFree ignores null, so
// zeroed text elements that were never filled can be cleared too. The nested case arises only in
// arrays, because FromVariantAt refuses a bare VT_VARIANT; m_data itself is never destroyed as a
// COpcTypedValue.
void COpcTypedValue::ClearElement(void* element) const
{
    if (m_type == OpcTypeString) CoTaskMemFree(Read<WCHAR*>(element));
    if (m_type == OpcTypeVariant) static_cast<COpcTypedValue*>(element)->~COpcTypedValue();
}

void COpcTypedValue::Clear()
{
    if (m_count < 0)
    {
        ClearElement(&m_data);
    }
    else if (m_data.elements != nullptr)
    {
        // Elements go before their block, while type and count still describe them.
        for (int i = 0; i < m_count; ++i) ClearElement(ElementAt(i));
        CoTaskMemFree(m_data.elements);
    }
    // From here the value owns nothing, so a second Clear or the destructor finds nothing to free.
    m_type = OpcTypeEmpty;
    m_count = -1;
    m_data = Data();
}

bool COpcTypedValue::Allocate(DWORD type, int n)
{
    Clear();
    const size_t size = ElementSize(type);
    // The division keeps the test itself from overflowing; n times size is formed only once it is
    // known to fit.
    if (size == 0 || n < 0 || static_cast<size_t>(n) > SIZE_MAX / size) return false;

    void* elements = nullptr;
    // An array without elements keeps a null pointer and count 0, which still tells it apart from
    // a scalar.
    if (n > 0)
    {
        elements = CoTaskMemAlloc(static_cast<size_t>(n) * size);
        if (elements == nullptr) throw std::bad_alloc();
        memset(elements, 0, static_cast<size_t>(n) * size);
    }
    // Set only once the storage exists, so a throw above leaves the value empty, yet before the
    // loop below, because ElementAt works from type and count.
    m_type = type;
    m_count = n;
    m_data.elements = elements;
    // Zeroed bytes are not an empty nested value, whose count is -1, so each element must be
    // constructed before it is assigned to or destroyed.
    if (type == OpcTypeVariant)
    {
        for (int i = 0; i < n; ++i) new (ElementAt(i)) COpcTypedValue();
    }
    return true;
}

// ---- scalars --------------------------------------------------------------------------

void COpcTypedValue::SetI2(SHORT value)
{
    Clear();
    m_type = OpcTypeI2;
    m_data.i2 = value;
}

void COpcTypedValue::SetR8(double value)
{
    Clear();
    m_type = OpcTypeR8;
    m_data.r8 = value;
}

void COpcTypedValue::SetCy(LONGLONG value)
{
    Clear();
    m_type = OpcTypeCy;
    m_data.i8 = value;
}

void COpcTypedValue::SetString(const COpcSharedString& text)
{
    Clear();
    // This copy may throw. The type is set after it, so the value then simply stays empty.
    WriteTextCopy(&m_data, text);
    m_type = OpcTypeString;
}

// Clearing a half-built value works because elements not yet reached are still zero or
// default-constructed.
template <class TBuild>
auto COpcTypedValue::EmptiedOnThrow(TBuild build) -> decltype(build())
{
    try
    {
        return build();
    }
    catch (...)
    {
        Clear();
        throw;
    }
}

// ---- VARIANT in ---------------------------------------------------------------------------

// value carries exactly the VARTYPE of this value's type; element is zeroed.
HRESULT COpcTypedValue::StoreElement(void* element, const VARIANT& value, int depth) const
{
    switch (m_type)
    {
    case OpcTypeBool: Write<BYTE>(element, V_BOOL(&value) == VARIANT_TRUE ? 1 : 0); break;
    case OpcTypeI1: Write(element, V_I1(&value)); break;
    case OpcTypeUI1: Write(element, V_UI1(&value)); break;
    case OpcTypeI2: Write(element, V_I2(&value)); break;
    case OpcTypeUI2: Write(element, V_UI2(&value)); break;
    case OpcTypeI4: Write(element, V_I4(&value)); break;
    case OpcTypeUI4: Write(element, V_UI4(&value)); break;
    case OpcTypeI8: Write(element, V_I8(&value)); break;
    case OpcTypeUI8: Write(element, V_UI8(&value)); break;
    case OpcTypeR4: Write(element, V_R4(&value)); break;
    case OpcTypeR8: Write(element, V_R8(&value)); break;
    case OpcTypeCy: Write(element, V_CY(&value).int64); break;
    case OpcTypeString: WriteTextCopy(element, V_BSTR(&value)); break;
    // Dates are held as signed tick counts instead of doubles, so they can be ordered as integers;
    // LoadElement turns them back.
    case OpcTypeDate: Write(element, DateToFileTime(V_DATE(&value))); break;
    // The depth passes on unchanged, since FromArray has already added the level for its elements.
    case OpcTypeVariant: return static_cast<COpcTypedValue*>(element)->FromVariantAt(value, depth);
    default: break;
    }
    return S_OK;
}

void COpcTypedValue::FromVariant(const VARIANT& value)
{
    // Too deep a value is one this form cannot hold, like an unsupported type:
    // it is left empty.
    EmptiedOnThrow([&] { FromVariantAt(value, 0); });
}

// The array test comes first because an array by reference carries VT_BYREF as well. A reference
// is then resolved by another call one level deeper, and what remains is a plain scalar.
// Unsupported types end as S_OK with an empty value; excessive depth is what gives a failure.
HRESULT COpcTypedValue::FromVariantAt(const VARIANT& value, int depth)
{
    Clear();
    const VARTYPE vt = V_VT(&value);
    const DWORD type = TypeCodeOf(vt);
    if ((vt & VT_ARRAY) != 0) return type == OpcTypeEmpty ? S_OK : FromArray(value, depth);  // also by reference
    if ((vt & VT_BYREF) != 0)
    {
        // Read what the reference points at, in place: a copy would follow a
        // value that holds itself without end. A null reference holds nothing.
        if (value.byref == nullptr) return S_OK;
        // A VARIANT reference that leads back to itself ends here: references are followed at
        // depths 0 to 31 and refused at 32.
        if (depth >= kOpcMaxValueNesting) return E_INVALIDARG;
        VARIANT borrowed;
        return FromVariantAt(COpcVariantArray::Borrow(vt & VT_TYPEMASK, value.byref, borrowed), depth + 1);
    }
    if (type == OpcTypeEmpty || type == OpcTypeVariant) return S_OK;  // a bare VT_VARIANT holds nothing
    // StoreElement switches on m_type and expects a zeroed slot, which the Clear above has
    // provided.
    m_type = type;
    const HRESULT hr = StoreElement(&m_data, value, depth);
    if (FAILED(hr)) Clear();
    return hr;
}

// Runs on a value that FromVariantAt has just cleared, so the early returns leave it empty. An
// array at depth 31 is still taken; its elements get depth 32, where a scalar is stored but a
// further array fails the whole value.
HRESULT COpcTypedValue::FromArray(const VARIANT& value, int depth)
{
    if (depth >= kOpcMaxValueNesting) return E_INVALIDARG;
    const COpcVariantArray array(value);
    // The count has to fit m_count, which is an int.
    if (!array.IsValid() || array.GetCount() > 0x7FFFFFFFu) return S_OK;
    // The element type is known here, so only a count past what can be
    // addressed is refused: more than any memory holds.
    if (!Allocate(TypeCodeOf(array.GetElementType()), static_cast<int>(array.GetCount()))) throw std::bad_alloc();
    for (int i = 0; i < m_count; ++i)
    {
        VARIANT borrowed;
        const HRESULT hr = StoreElement(ElementAt(i), array.GetElement(static_cast<ULONG>(i), borrowed), depth + 1);
        if (FAILED(hr))
        {
            Clear();  // all or nothing: no value cut off at some depth or copy
            return hr;
        }
    }
    return S_OK;
}

// ---- VARIANT out ------------------------------------------------------------------------------

// value is empty on entry.
HRESULT COpcTypedValue::LoadElement(const void* element, VARIANT& value) const
{
    // A nested value sets its own VARTYPE, so the output carries the type it holds and not
    // VT_VARIANT.
    if (m_type == OpcTypeVariant) return static_cast<const COpcTypedValue*>(element)->ToVariant(value);

    V_VT(&value) = VarTypeOf(m_type);
    switch (m_type)
    {
    case OpcTypeBool: V_BOOL(&value) = Read<BYTE>(element) == 1 ? VARIANT_TRUE : VARIANT_FALSE; break;
    case OpcTypeI1: V_I1(&value) = Read<CHAR>(element); break;
    case OpcTypeUI1: V_UI1(&value) = Read<BYTE>(element); break;
    case OpcTypeI2: V_I2(&value) = Read<SHORT>(element); break;
    case OpcTypeUI2: V_UI2(&value) = Read<USHORT>(element); break;
    case OpcTypeI4: V_I4(&value) = Read<LONG>(element); break;
    case OpcTypeUI4: V_UI4(&value) = Read<ULONG>(element); break;
    case OpcTypeI8: V_I8(&value) = Read<LONGLONG>(element); break;
    case OpcTypeUI8: V_UI8(&value) = Read<ULONGLONG>(element); break;
    case OpcTypeR4: V_R4(&value) = Read<float>(element); break;
    case OpcTypeR8: V_R8(&value) = Read<double>(element); break;
    case OpcTypeCy: V_CY(&value).int64 = Read<LONGLONG>(element); break;
    case OpcTypeDate: V_DATE(&value) = FileTimeToDate(Read<LONGLONG>(element)); break;
    case OpcTypeString:
    {
        const WCHAR* text = Read<WCHAR*>(element);
        V_BSTR(&value) = SysAllocString(text);
        // Empty text is stored as null and leaves as a null BSTR, which OLE Automation treats as
        // an empty string. Only null for text that exists means that memory ran out.
        if (V_BSTR(&value) == nullptr && text != nullptr) throw std::bad_alloc();
        break;
    }
    default: break;
    }
    return S_OK;
}

// LoadValue can stop with an array partly filled. Both failure paths clear it, so the caller gets
// the whole value or VT_EMPTY.
HRESULT COpcTypedValue::ToVariant(VARIANT& value) const
{
    ClearVariant(&value);
    try
    {
        const HRESULT hr = LoadValue(value);
        if (FAILED(hr)) ClearVariant(&value);
        return hr;
    }
    catch (...)
    {
        ClearVariant(&value);
        throw;
    }
}

HRESULT COpcTypedValue::LoadValue(VARIANT& value) const
{
    if (m_type == OpcTypeEmpty) return S_OK;
    if (m_count < 0) return LoadElement(&m_data, value);

    const HRESULT created = COpcVariantArray::Create(VarTypeOf(m_type), static_cast<ULONG>(m_count), value);
    if (FAILED(created)) return created;
    COpcVariantArray target(value);
    if (!target.IsValid()) return E_FAIL;
    for (int i = 0; i < m_count; ++i)
    {
        VARIANT element;
        memset(&element, 0, sizeof(element));
        const HRESULT hr = LoadElement(ElementAt(i), element);
        // Handed over before the result is checked: a failed load comes from a nested ToVariant,
        // which has already emptied the element.
        target.PutElement(static_cast<ULONG>(i), element);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// ---- copying ---------------------------------------------------------------------------------

COpcTypedValue::COpcTypedValue(const COpcTypedValue& other)
{
    CopyFrom(other);
}

COpcTypedValue& COpcTypedValue::operator=(const COpcTypedValue& other)
{
    CopyFrom(other);
    return *this;
}

// Both slots are of this value's type. Text gets its own allocation and nested values are copied
// in turn, because a byte copy would leave two owners freeing the same memory.
void COpcTypedValue::CopyElement(void* target, const void* source) const
{
    switch (m_type)
    {
    case OpcTypeString: WriteTextCopy(target, Read<WCHAR*>(source)); break;
    case OpcTypeVariant:
        static_cast<COpcTypedValue*>(target)->CopyFrom(*static_cast<const COpcTypedValue*>(source));
        break;
    default: memcpy(target, source, ElementSize(m_type)); break;
    }
}

void COpcTypedValue::CopyFrom(const COpcTypedValue& other)
{
    // Without this test, Clear would destroy the source before it is read.
    if (&other == this) return;
    Clear();
    // Copied aside and then swapped in, so a map copy that throws leaves m_map as it was.
    COpcStringPairMap map(other.m_map);
    m_map.swap(map);
    for (int i = 0; i < kDescriptiveStrings; ++i) m_strings[i] = other.m_strings[i];

    if (other.m_type == OpcTypeEmpty) return;
    EmptiedOnThrow([&] {
        if (other.m_count < 0)
        {
            // CopyElement switches on this type. If the text copy throws, m_data is still zero and
            // can be cleared.
            m_type = other.m_type;
            CopyElement(&m_data, &other.m_data);
            return;
        }
        // The other value holds this type and count, so only memory can refuse them, and that throws.
        Allocate(other.m_type, other.m_count);
        for (int i = 0; i < m_count; ++i) CopyElement(ElementAt(i), other.ElementAt(i));
    });
}

// ---- ordering ------------------------------------------------------------------------------------

int COpcTypedValue::CompareElement(const void* a, const void* b) const
{
    // Each type is read with its own signedness: the bits 0xFFFF sort as -1 for OpcTypeI2 but as
    // 65535 for OpcTypeUI2.
    switch (m_type)
    {
    case OpcTypeI1: return Order(Read<CHAR>(a), Read<CHAR>(b));
    case OpcTypeI2: return Order(Read<SHORT>(a), Read<SHORT>(b));
    case OpcTypeI4: return Order(Read<LONG>(a), Read<LONG>(b));
    // Dates before 1601 are negative tick counts: as signed numbers they stay
    // before the later ones.
    case OpcTypeI8:
    case OpcTypeCy:
    case OpcTypeDate: return Order(Read<LONGLONG>(a), Read<LONGLONG>(b));
    case OpcTypeBool:
    case OpcTypeUI1: return Order(Read<BYTE>(a), Read<BYTE>(b));
    case OpcTypeUI2: return Order(Read<USHORT>(a), Read<USHORT>(b));
    case OpcTypeUI4: return Order(Read<ULONG>(a), Read<ULONG>(b));
    case OpcTypeUI8: return Order(Read<ULONGLONG>(a), Read<ULONGLONG>(b));
    case OpcTypeR4: return Order(Read<float>(a), Read<float>(b));
    case OpcTypeR8: return Order(Read<double>(a), Read<double>(b));
    case OpcTypeString: return OpcCompareText(Read<WCHAR*>(a), Read<WCHAR*>(b));
    default: return 0;
    }
}

// The first difference decides, and the descriptive fields take no part. An OpcTypeI2 scalar 9
// comes before an OpcTypeI4 scalar 3, because codes 4 and 6 are compared first. A scalar, with
// count -1, comes before even an empty array of its type.
int COpcTypedValue::Compare(const COpcTypedValue& other) const
{
    if (m_type != other.m_type) return Order(m_type, other.m_type);
    if (m_count != other.m_count) return Order(m_count, other.m_count);
    // Nested values are not looked into: two OpcTypeVariant arrays of equal count compare as 0.
    if (m_type == OpcTypeEmpty || m_type == OpcTypeVariant) return 0;
    if (m_count < 0) return CompareElement(&m_data, &other.m_data);
    for (int i = 0; i < m_count; ++i)
    {
        const int order = CompareElement(ElementAt(i), other.ElementAt(i));
        if (order != 0) return order;
    }
    return 0;
}

// ---- descriptive fields --------------------------------------------------------------------------

const COpcSharedString& COpcTypedValue::GetDescriptiveString(int index) const
{
    // Static, so the reference returned for an index out of range outlives the call.
    static const COpcSharedString none;
    return index >= 0 && index < kDescriptiveStrings ? m_strings[index] : none;
}

void COpcTypedValue::SetDescriptiveString(int index, const COpcSharedString& text)
{
    // An index out of range is ignored.
    if (index >= 0 && index < kDescriptiveStrings) m_strings[index] = text;
}
