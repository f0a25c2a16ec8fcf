#pragma once

#include <windows.h>
#include <oleauto.h>

#include "foundation/OpcContainers.h"
#include "foundation/OpcSharedString.h"
#include "foundation/OpcVariant.h"

// A value in a compact typed form (attribute values, browse filters): one
// scalar or one array of a type code (OpcTypeBool .. OpcTypeVariant, see
// OpcVariant.h), built from a VARIANT and turned back into one, deep-copied,
// and ordered by Compare. Four descriptive strings and a descriptive map
// travel with the value; their meaning belongs to the owner.
//
// Memory running out is never a silent change of the value: every operation
// that copies text or storage throws std::bad_alloc and leaves the value empty.
class COpcTypedValue
{
public:
    static const int kDescriptiveStrings = 4;

    COpcTypedValue() = default;
    COpcTypedValue(const COpcTypedValue& other);
    COpcTypedValue& operator=(const COpcTypedValue& other);
    ~COpcTypedValue() { Clear(); }

    // Frees the value (the descriptive fields stay): type 0, count -1.
    void Clear();

    // Clears, then holds an array of n zeroed elements of type (nested values
    // empty for OpcTypeVariant). False, and empty, for an unknown type, a
    // negative n or more elements than can be addressed; std::bad_alloc, and
    // empty, when the storage cannot be allocated.
    bool Allocate(DWORD type, int n);

    void SetI2(SHORT value);
    void SetR8(double value);
    void SetCy(LONGLONG value);
    void SetString(const COpcSharedString& text);

    // Unsupported types (and arrays of them) give the empty value, and so do
    // arrays nested deeper than kOpcMaxValueNesting (or holding themselves).
    void FromVariant(const VARIANT& value);
    // The output is cleared first; an empty value gives VT_EMPTY. A failure
    // other than memory (an array the system will not make) is returned, with
    // the output empty.
    HRESULT ToVariant(VARIANT& value) const;

    // Everything, deeply: the value and the descriptive fields.
    void CopyFrom(const COpcTypedValue& other);

    // -1, 0 or 1: by type code, then count (scalars first), then value or
    // elements in the type's natural order.
    int Compare(const COpcTypedValue& other) const;

    DWORD GetType() const { return m_type; }
    int GetCount() const { return m_count; }
    bool IsEmpty() const { return m_type == 0; }
    bool IsArray() const { return m_count >= 0; }

    // Scalar reads, for owners that know the type they stored.
    SHORT GetI2() const { return m_data.i2; }
    double GetR8() const { return m_data.r8; }
    LONGLONG GetCy() const { return m_data.i8; }
    const WCHAR* GetString() const { return m_type == OpcTypeString && m_count < 0 ? m_data.text : nullptr; }

    const COpcSharedString& GetDescriptiveString(int index) const;
    void SetDescriptiveString(int index, const COpcSharedString& text);
    const COpcStringPairMap& GetDescriptiveMap() const { return m_map; }
    COpcStringPairMap& GetDescriptiveMap() { return m_map; }

private:
    // A scalar in place, or the array storage. The 8-byte member comes first
    // so that value-initialisation zeroes all of it.
    union Data
    {
        ULONGLONG u8;
        BYTE u1;
        CHAR i1;
        SHORT i2;
        USHORT u2;
        LONG i4;
        ULONG u4;
        LONGLONG i8;
        float r4;
        double r8;
        WCHAR* text;
        void* elements;
    };

    static size_t ElementSize(DWORD type);

    void* ElementAt(int index) const;
    void ClearElement(void* element) const;
    // Runs build; when it throws, the value is emptied before the exception
    // passes on, so no half-built value is ever seen.
    template <class TBuild>
    auto EmptiedOnThrow(TBuild build) -> decltype(build());

    // depth: how many arrays and references the value sits in. E_INVALIDARG,
    // with the value empty, when it nests too deep.
    HRESULT FromVariantAt(const VARIANT& value, int depth);
    HRESULT FromArray(const VARIANT& value, int depth);
    HRESULT StoreElement(void* element, const VARIANT& value, int depth) const;
    HRESULT LoadValue(VARIANT& value) const;
    HRESULT LoadElement(const void* element, VARIANT& value) const;
    void CopyElement(void* target, const void* source) const;
    int CompareElement(const void* a, const void* b) const;

    DWORD m_type = 0;
    COpcSharedString m_strings[kDescriptiveStrings];
    COpcStringPairMap m_map;
    int m_count = -1;
    Data m_data = {};
};
