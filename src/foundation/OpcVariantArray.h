#pragma once

#include <windows.h>
#include <oleauto.h>

// Element access to the SAFEARRAY of an array VARIANT (VT_ARRAY | e, also by
// reference or behind a VT_VARIANT reference), read as one dimension in
// storage order. The array is locked (SafeArrayAccessData) while the object
// lives. Elements whose size does not match the VARIANT's element type are
// never touched: such an array is not valid.
class COpcVariantArray
{
public:
    explicit COpcVariantArray(const VARIANT& value);
    ~COpcVariantArray();

    COpcVariantArray(const COpcVariantArray&) = delete;
    COpcVariantArray& operator=(const COpcVariantArray&) = delete;

    // True when value holds an array (which may still be unreadable).
    static bool IsArray(const VARIANT& value);

    // Clears value and makes it VT_ARRAY | elementType with a new zeroed
    // one-dimensional array of count elements, lower bound 0.
    // DISP_E_TYPEMISMATCH for a type no array holds; std::bad_alloc when
    // memory runs out.
    static HRESULT Create(VARTYPE elementType, ULONG count, VARIANT& value);

    // Bytes one element of the type takes in an array; 0 for types not handled.
    static ULONG ElementSize(VARTYPE elementType);

    // The value of one element of the type stored at data, as a VARIANT: a
    // VT_VARIANT element in place, others through borrowed, which shares the
    // element's data and must not be cleared. Types without an element size
    // give the empty borrowed VARIANT. Serves references (data = byref) too.
    static const VARIANT& Borrow(VARTYPE elementType, const void* data, VARIANT& borrowed);

    bool IsValid() const { return m_valid; }
    ULONG GetCount() const { return m_count; }
    VARTYPE GetElementType() const { return m_elementType; }

    BYTE* GetElementData(ULONG index) const;

    // The element as a VARIANT, by Borrow.
    const VARIANT& GetElement(ULONG index, VARIANT& borrowed) const;

    // Moves element (a value of the element type, or any VARIANT for VT_VARIANT
    // arrays) into the slot; element is left empty. Object types are not stored.
    void PutElement(ULONG index, VARIANT& element);

private:
    SAFEARRAY* m_array = nullptr;
    VARTYPE m_elementType = VT_EMPTY;
    BYTE* m_data = nullptr;
    ULONG m_count = 0;
    bool m_valid = false;
};
