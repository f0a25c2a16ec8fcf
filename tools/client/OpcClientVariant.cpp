/*
 * Turns VARIANTs into result cells for display, and number text into a VARIANT. ToCell is the
 * entry point: it maps the common types directly, hands arrays to ArrayCell and leaves the rest to
 * ConvertedCell, which asks OLE for a string. ArrayCell calls ToCell again for each element, so
 * nested arrays work the same way. A value that cannot be shown becomes its type name in angle
 * brackets.
 */
#include "OpcClientVariant.h"

#include "OpcClientText.h"
#include "OpcClientTime.h"

#include <oleauto.h>

#include <cwchar>

namespace
{
    // Frees the VARIANT a conversion produced.
    class CVariantHolder
    {
    public:
        // VariantClear and the conversion functions need an initialised VARIANT, so this must come
        // before any use.
        CVariantHolder() { VariantInit(&m_value); }
        ~CVariantHolder() { VariantClear(&m_value); }
        // Not copyable, because two holders would clear the same string or array twice.
        CVariantHolder(const CVariantHolder&) = delete;
        CVariantHolder& operator=(const CVariantHolder&) = delete;
        VARIANT* Get() { return &m_value; }

    private:
        VARIANT m_value;
    };
}

COpcResultCell COpcClientVariant::ToCell(const VARIANT& value)
{
    // VT_ARRAY is a flag combined with the element type, so it must be tested before the switch,
    // where no case would match it.
    if (value.vt & VT_ARRAY) return ArrayCell(value);
    switch (value.vt)
    {
    case VT_EMPTY:
    case VT_NULL:  return COpcResultCell();
    case VT_BOOL:  return COpcResultCell::Boolean(value.boolVal != VARIANT_FALSE);
    case VT_I1:    return COpcResultCell::Integer(value.cVal);
    case VT_UI1:   return COpcResultCell::Integer(value.bVal);
    case VT_I2:    return COpcResultCell::Integer(value.iVal);
    case VT_UI2:   return COpcResultCell::Integer(value.uiVal);
    case VT_I4:
    case VT_INT:   return COpcResultCell::Integer(value.lVal);
    case VT_UI4:
    case VT_UINT:  return COpcResultCell::Integer(value.ulVal);
    case VT_I8:    return COpcResultCell::Integer(value.llVal);
    // Kept as digits in text, so values up to 18446744073709551615 stay exact.
    case VT_UI8:   return COpcResultCell::Text(std::to_string(value.ullVal));
    case VT_R4:    return COpcResultCell::Number(value.fltVal);
    case VT_R8:    return COpcResultCell::Number(value.dblVal);
    // A null BSTR is a valid empty string and gives empty text.
    case VT_BSTR:  return COpcResultCell::Text(COpcClientText::Utf8(value.bstrVal));
    case VT_DATE:
    {
        SYSTEMTIME time;
        FILETIME file;
        // No time zone shift is applied. A VARIANT date can lie before 1601, where no FILETIME
        // exists; it is then shown as converted text.
        if (VariantTimeToSystemTime(value.date, &time) && SystemTimeToFileTime(&time, &file))
            return COpcResultCell::Time(COpcClientTime::Ticks(file));
        return ConvertedCell(value);
    }
    case VT_CY:
    case VT_DECIMAL:
    {
        CVariantHolder number;
        if (SUCCEEDED(VariantChangeType(number.Get(), const_cast<VARIANT*>(&value), 0, VT_R8))) return COpcResultCell::Number(number.Get()->dblVal);
        return ConvertedCell(value);
    }
    default:
        return ConvertedCell(value);
    }
}

COpcResultCell COpcClientVariant::ArrayCell(const VARIANT& value)
{
    // With VT_BYREF the VARIANT holds a pointer to the array pointer, hence the extra step.
    SAFEARRAY* array = (value.vt & VT_BYREF) ? *value.pparray : value.parray;
    if (array == nullptr || SafeArrayGetDim(array) != 1) return COpcResultCell::Text("<" + TypeName(value.vt) + ">");
    LONG lower = 0;
    // The starting bounds describe an empty array, so if they cannot be read the loop is skipped
    // and the text is "[]".
    LONG upper = -1;
    SafeArrayGetLBound(array, 1, &lower);
    SafeArrayGetUBound(array, 1, &upper);
    std::string text = "[";
    for (LONG i = lower; i <= upper; ++i)
    {
        // A new holder for each element frees its string before the next one is fetched.
        CVariantHolder element;
        const VARTYPE elementType = static_cast<VARTYPE>(value.vt & VT_TYPEMASK);
        if (elementType == VT_VARIANT)
        {
            SafeArrayGetElement(array, &i, element.Get());
        }
        else
        {
            // The element lands in the union (a DECIMAL fills the whole VARIANT,
            // so the type is set afterwards); BSTRs come back owned.
            VARIANT* target = element.Get();
            void* slot = (elementType == VT_DECIMAL) ? static_cast<void*>(&target->decVal) : &target->llVal;
            // The type is set only after a successful fetch. Otherwise the element stays VT_EMPTY,
            // prints as "null", and the holder has nothing to free.
            if (SUCCEEDED(SafeArrayGetElement(array, &i, slot))) target->vt = elementType;
        }
        const COpcResultCell cell = ToCell(*element.Get());
        text += (i != lower ? ", " : "") + (cell.GetKind() == COpcResultCell::Kind::Empty ? "null" : cell.Display(false));
    }
    return COpcResultCell::Text(text + "]");
}

COpcResultCell COpcClientVariant::ConvertedCell(const VARIANT& value)
{
    CVariantHolder text;
    // The invariant locale keeps the text the same whatever the user's regional settings are.
    if (SUCCEEDED(VariantChangeTypeEx(text.Get(), const_cast<VARIANT*>(&value), LOCALE_INVARIANT, 0, VT_BSTR)))
        return COpcResultCell::Text(COpcClientText::Utf8(text.Get()->bstrVal));
    return COpcResultCell::Text("<" + TypeName(value.vt) + ">");
}

std::string COpcClientVariant::TypeName(VARTYPE type)
{
    static const struct { VARTYPE type; const char* name; } names[] = {
        {VT_EMPTY, "empty"}, {VT_NULL, "null"}, {VT_I1, "int8"}, {VT_UI1, "uint8"}, {VT_I2, "int16"},
        {VT_UI2, "uint16"}, {VT_I4, "int32"}, {VT_UI4, "uint32"}, {VT_INT, "int"}, {VT_UINT, "uint"},
        {VT_I8, "int64"}, {VT_UI8, "uint64"}, {VT_R4, "float"}, {VT_R8, "double"}, {VT_CY, "currency"},
        {VT_DATE, "date"}, {VT_BSTR, "string"}, {VT_BOOL, "boolean"}, {VT_DECIMAL, "decimal"},
        {VT_VARIANT, "variant"}, {VT_ERROR, "error"}};
    const VARTYPE base = static_cast<VARTYPE>(type & VT_TYPEMASK);
    // The fallback for a type not in the list is its number. For an array of doubles the mask
    // leaves VT_R8, and the flag then gives "array of double".
    std::string name = "vt " + std::to_string(base);
    for (const auto& entry : names)
        if (entry.type == base) name = entry.name;
    return (type & VT_ARRAY) ? "array of " + name : name;
}

bool COpcClientVariant::FromNumber(const std::wstring& text, VARIANT& value)
{
    // The character filter keeps out blanks, hex, "inf" and "nan", which wcstod would accept.
    if (text.empty() || text.find_first_not_of(L"0123456789+-.eE") != std::wstring::npos) return false;
    wchar_t* stop = nullptr;
    const double number = std::wcstod(text.c_str(), &stop);
    // Catches text that passes the filter but is not one number, such as "1-2" or "1e". The
    // caller's value is cleared only after this test, and it must be an initialised VARIANT.
    if (stop == nullptr || *stop != L'\0') return false;
    VariantClear(&value);
    value.vt = VT_R8;
    value.dblVal = number;
    return true;
}
