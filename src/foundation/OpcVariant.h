#pragma once

#include <windows.h>
#include <oleauto.h>

#include "foundation/OpcSharedString.h"

// VARIANT helpers with fixed rules, and the one conversion every part of the
// library uses when a value changes type. Like every copy in the library,
// these throw std::bad_alloc when memory runs out (also where OLE Automation
// reports it as E_OUTOFMEMORY); an HRESULT they return names another reason.

// A VARIANT of its own, cleared when it goes out of scope.
class COpcScopedVariant
{
public:
    COpcScopedVariant() { ::VariantInit(&m_value); }
    ~COpcScopedVariant() { ::VariantClear(&m_value); }
    COpcScopedVariant(const COpcScopedVariant&) = delete;
    COpcScopedVariant& operator=(const COpcScopedVariant&) = delete;

    VARIANT& Get() { return m_value; }
    // Hands the value on; this one is left empty.
    VARIANT Detach()
    {
        VARIANT value = m_value;
        ::VariantInit(&m_value);
        return value;
    }

private:
    VARIANT m_value;
};

// VariantClear, then all bytes zero. Nothing for a null pointer.
void ClearVariant(VARIANT* value);

// Clear, then VT_R8 with the number.
void SetDouble(VARIANT* value, double number);

// Clear, then VT_BSTR with a copy of the text (a null BSTR for the empty string).
HRESULT SetString(VARIANT* value, const COpcSharedString& text);

// Clear the target, then VariantCopy from the source. Nothing happens for a
// null source or when the source is the target.
HRESULT CopyVariant(VARIANT* target, const VARIANT* source);

// Clear the target, then a copy that owns its whole value: a reference
// (VT_BYREF, also through up to kOpcMaxReferenceDepth VT_VARIANT links) is
// followed and what it names copied, so the copy never points into the
// source's memory. E_INVALIDARG for a reference that leads nowhere (a null
// pointer, or a chain of variant references that does not end), which OLE
// Automation would follow blindly; the target is then left empty.
constexpr int kOpcMaxReferenceDepth = 4;
HRESULT CopyVariantValue(VARIANT* target, const VARIANT* source);

// Arrays nest inside arrays (through VT_VARIANT elements) at most this deep;
// conversions refuse deeper values, and with them values that contain themselves.
constexpr int kOpcMaxValueNesting = 32;

// Converts source to vt with the locale lcid (the historian uses 0):
// - vt VT_EMPTY, VT_VARIANT or the source's own type: a copy (VariantCopy's,
//   which takes the value as it stands);
// - an array source (also behind VT_BYREF) to VT_BSTR: the text
//   "{e0 | e1 | ...}"; to VT_ARRAY | e: a new one-dimensional array of e with
//   lower bound 0; to anything else: DISP_E_TYPEMISMATCH. A failing element
//   makes the result DISP_E_OVERFLOW;
// - a scalar: VariantChangeTypeEx (VARIANT_NOVALUEPROP), with DISP_E_OVERFLOW
//   when the sign would be lost between signed and unsigned integers;
// - a reference that is null or leads round in a circle, or an array nested
//   deeper than kOpcMaxValueNesting: E_INVALIDARG (DISP_E_OVERFLOW from the
//   array that holds it).
// On failure the target is left empty (unless it is the source, which then
// keeps its value). Target and source may be the same VARIANT.
HRESULT ConvertVariant(VARIANT* target, const VARIANT* source, LCID lcid, VARTYPE vt);

// OLE dates (days since 1899-12-30, rounded to 1e-9 day) and absolute times
// (100-ns ticks since 1601-01-01 UTC, as a signed 64-bit number).
double FileTimeToDate(LONGLONG ticks);
// Truncates toward zero; a date that is not a number or lies beyond the 64-bit
// tick range gives 0, the time that is not given.
LONGLONG DateToFileTime(double date);

// Type codes of typed values, and the VARTYPE each stands for.
enum EOpcTypeCode : DWORD
{
    OpcTypeEmpty = 0,
    OpcTypeBool = 1,
    OpcTypeI1 = 2,
    OpcTypeUI1 = 3,
    OpcTypeI2 = 4,
    OpcTypeUI2 = 5,
    OpcTypeI4 = 6,
    OpcTypeUI4 = 7,
    OpcTypeI8 = 8,
    OpcTypeUI8 = 9,
    OpcTypeR4 = 10,
    OpcTypeR8 = 11,
    OpcTypeCy = 12,
    OpcTypeString = 13,
    OpcTypeDate = 14,
    OpcTypeVariant = 15,
};

// Code of vt without its array and reference flags; 0 when vt has none.
DWORD TypeCodeOf(VARTYPE vt);
// VARTYPE of a code; VT_EMPTY for 0 and for unknown codes.
VARTYPE VarTypeOf(DWORD code);
