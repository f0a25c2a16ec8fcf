/*
 * Clears, copies and converts VARIANTs, translates between OLE dates and 100-ns tick counts, and
 * maps type codes to VARTYPEs. A conversion enters through ConvertVariant and reaches ConvertAt,
 * which copies, converts a scalar, or takes an array apart and calls itself for the elements one
 * level deeper. Its result is built in a scoped VARIANT and moved to the target only on success,
 * so a failure part way leaves nothing half-done behind. References are checked before OLE
 * Automation is allowed to follow them.
 */
#include "foundation/OpcVariant.h"

#include "foundation/OpcRequireMemory.h"
#include "foundation/OpcVariantArray.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string>

namespace
{

// 86,400 seconds of 10,000,000 ticks each.
const double kTicksPerDay = 864000000000.0;
// From 1601-01-01, where tick counts start, to 1899-12-30, day 0 of OLE dates.
const double kDaysFrom1601To1899 = 109205.0;
// Rounding steps per day in FileTimeToDate; one step is 864 ticks, or 86.4 microseconds.
const double kDateRounding = 1000000000.0;

// ---- classification -----------------------------------------------------------------

bool IsUnsignedInteger(VARTYPE vt)
{
    return vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 || vt == VT_UI8;
}

bool IsSignedInteger(VARTYPE vt)
{
    return vt == VT_I1 || vt == VT_I2 || vt == VT_I4 || vt == VT_I8;
}

// The value of a signed integer VARIANT, direct or by reference, is below zero.
bool IsNegativeSigned(const VARIANT& value)
{
    const bool byRef = (V_VT(&value) & VT_BYREF) != 0;
    // A null reference counts as not negative, so it is never read through.
    if (byRef && value.byref == nullptr) return false;
    switch (V_VT(&value) & ~VT_BYREF)
    {
    case VT_I1: return (byRef ? *V_I1REF(&value) : V_I1(&value)) < 0;
    case VT_I2: return (byRef ? *V_I2REF(&value) : V_I2(&value)) < 0;
    case VT_I4: return (byRef ? *V_I4REF(&value) : V_I4(&value)) < 0;
    case VT_I8: return (byRef ? *V_I8REF(&value) : V_I8(&value)) < 0;
    default: return false;
    }
}

// ---- array conversion ---------------------------------------------------------------

HRESULT ConvertAt(VARIANT* target, const VARIANT* source, LCID lcid, VARTYPE vt, int depth);

// Elements become text through ConvertAt, so an inner array brings its own braces, as in "{1 | {2
// | 3}}", and an array without elements gives "{}". A null BSTR adds nothing between its
// separators.
HRESULT ConvertArrayToText(const COpcVariantArray& source, LCID lcid, int depth, VARIANT& result)
{
    std::wstring text(L"{");
    for (ULONG i = 0; i < source.GetCount(); ++i)
    {
        VARIANT borrowed;
        COpcScopedVariant converted;
        if (FAILED(ConvertAt(&converted.Get(), &source.GetElement(i, borrowed), lcid, VT_BSTR, depth + 1)))
        {
            return DISP_E_OVERFLOW;
        }
        const BSTR element = V_BSTR(&converted.Get());
        if (i > 0) text.append(L" | ");
        if (element != nullptr) text.append(element, SysStringLen(element));
    }
    text.append(L"}");

    V_BSTR(&result) = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (V_BSTR(&result) == nullptr) throw std::bad_alloc();
    // The type is set last: if the allocation fails, result is still VT_EMPTY when the exception
    // leaves.
    V_VT(&result) = VT_BSTR;
    return S_OK;
}

// Fills a new array in result element by element. When an element fails, the partly filled array
// stays in result, and the scoped VARIANT in ConvertAt frees it.
HRESULT ConvertArrayToArray(const COpcVariantArray& source, LCID lcid, VARTYPE elementType, int depth,
                            VARIANT& result)
{
    if (elementType == VT_DISPATCH || elementType == VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
    const HRESULT hr = COpcVariantArray::Create(elementType, source.GetCount(), result);
    if (FAILED(hr)) return hr;

    COpcVariantArray target(result);
    if (!target.IsValid()) return E_FAIL;
    for (ULONG i = 0; i < source.GetCount(); ++i)
    {
        VARIANT borrowed, converted;
        VariantInit(&converted);
        if (FAILED(ConvertAt(&converted, &source.GetElement(i, borrowed), lcid, elementType, depth + 1)))
        {
            return DISP_E_OVERFLOW;
        }
        target.PutElement(i, converted);
    }
    return S_OK;
}

HRESULT ConvertArray(const VARIANT& source, LCID lcid, VARTYPE vt, int depth, VARIANT& result)
{
    // An array holding itself, directly or a level down, would recurse without end.
    if (depth >= kOpcMaxValueNesting) return E_INVALIDARG;
    // An array can become text or an array held by value; a scalar or by-reference target type is
    // refused.
    if (vt != VT_BSTR && ((vt & VT_ARRAY) == 0 || (vt & VT_BYREF) != 0)) return DISP_E_TYPEMISMATCH;
    // Locked while it is read.
    const COpcVariantArray array(source);
    if (!array.IsValid()) return DISP_E_TYPEMISMATCH;
    return vt == VT_BSTR ? ConvertArrayToText(array, lcid, depth, result)
                         : ConvertArrayToArray(array, lcid, vt & VT_TYPEMASK, depth, result);
}

// A reference that leads nowhere (OLE Automation would follow it blindly).
bool HasBrokenReference(const VARIANT& value, int depth = 0)
{
    // Tested before the depth, so a chain of four references that ends in a plain value passes,
    // while a fifth reference counts as broken.
    if ((V_VT(&value) & VT_BYREF) == 0) return false;
    if (value.byref == nullptr || depth >= 4) return true;
    return V_VT(&value) == (VT_BYREF | VT_VARIANT) && HasBrokenReference(*V_VARIANTREF(&value), depth + 1);
}

HRESULT ConvertScalar(const VARIANT& source, LCID lcid, VARTYPE vt, VARIANT& result)
{
    if (HasBrokenReference(source)) return E_INVALIDARG;
    const HRESULT hr =
        OpcRequireMemory(VariantChangeTypeEx(&result, const_cast<VARIANT*>(&source), lcid, VARIANT_NOVALUEPROP, vt));
    if (FAILED(hr)) return hr;

    const VARTYPE sourceType = V_VT(&source) & ~VT_BYREF;
    // These two tests catch a sign lost in either direction: -1 as VT_I4 is refused for VT_UI4,
    // and a VT_UI4 source is refused if its VT_I4 result came out below zero.
    if (IsUnsignedInteger(vt) && IsSignedInteger(sourceType) && IsNegativeSigned(source)) return DISP_E_OVERFLOW;
    if (IsUnsignedInteger(sourceType) && IsSignedInteger(vt) && IsNegativeSigned(result)) return DISP_E_OVERFLOW;
    return S_OK;
}

// depth: how many arrays the source sits in.
HRESULT ConvertAt(VARIANT* target, const VARIANT* source, LCID lcid, VARTYPE vt, int depth)
{
    if (target == nullptr || source == nullptr) return E_POINTER;
    // A matching type is copied as it stands, so arrays of the wanted type skip the
    // element-by-element path.
    if (vt == VT_EMPTY || vt == VT_VARIANT || vt == V_VT(source)) return CopyVariant(target, source);

    // Built apart from the target, so that a target which is also the source
    // is read in full before it is replaced. Any other target's value goes in
    // every outcome, so it goes first.
    if (target != source) ClearVariant(target);
    COpcScopedVariant result;
    const HRESULT hr = COpcVariantArray::IsArray(*source) ? ConvertArray(*source, lcid, vt, depth, result.Get())
                                                          : ConvertScalar(*source, lcid, vt, result.Get());
    if (FAILED(hr)) return hr;
    // This matters when the target is the source: its old value is freed only now, after the
    // conversion has succeeded. Any other target is already empty.
    ClearVariant(target);
    *target = result.Detach();
    return S_OK;
}

}  // namespace

// ---- VARIANT helpers ---------------------------------------------------------------

void ClearVariant(VARIANT* value)
{
    if (value == nullptr) return;
    // VariantClear has to come first, since zeroing the bytes would lose the pointer to a string
    // or array still owned.
    VariantClear(value);
    memset(value, 0, sizeof(VARIANT));
}

void SetDouble(VARIANT* value, double number)
{
    if (value == nullptr) return;
    ClearVariant(value);
    V_VT(value) = VT_R8;
    V_R8(value) = number;
}

HRESULT SetString(VARIANT* value, const COpcSharedString& text)
{
    if (value == nullptr) return E_POINTER;
    ClearVariant(value);
    V_VT(value) = VT_BSTR;
    V_BSTR(value) = SysAllocString(text);
    if (V_BSTR(value) == nullptr && !text.IsEmpty())
    {
        // Leaves the caller an empty VARIANT, not a VT_BSTR whose text is missing.
        V_VT(value) = VT_EMPTY;
        throw std::bad_alloc();
    }
    return S_OK;
}

HRESULT CopyVariant(VARIANT* target, const VARIANT* source)
{
    if (target == nullptr) return E_POINTER;
    // For a self-copy, the ClearVariant below would destroy the value about to be copied.
    if (source == nullptr || source == target) return S_OK;
    ClearVariant(target);
    return OpcRequireMemory(VariantCopy(target, const_cast<VARIANT*>(source)));
}

HRESULT CopyVariantValue(VARIANT* target, const VARIANT* source)
{
    if (target == nullptr || source == nullptr) return E_POINTER;
    const VARIANT* value = source;
    bool leadsSomewhere = true;
    // Walks the VT_VARIANT links without touching the target. Links are followed at depths 0 to 3;
    // a value that is still such a link at depth 4 is given up as endless.
    for (int depth = 0; leadsSomewhere && V_VT(value) == (VT_BYREF | VT_VARIANT); ++depth)
    {
        leadsSomewhere = V_VARIANTREF(value) != nullptr && depth < kOpcMaxReferenceDepth;
        if (leadsSomewhere) value = V_VARIANTREF(value);
    }
    // The chain may end in a reference to a plain type, such as VT_BYREF with VT_I4, whose pointer
    // must not be null either.
    leadsSomewhere = leadsSomewhere && ((V_VT(value) & VT_BYREF) == 0 || V_BYREF(value) != nullptr);
    // The chain can lead back to the target. Clearing it would destroy the very value wanted, so
    // it is left as it is.
    if (value == target) return leadsSomewhere ? S_OK : E_INVALIDARG;

    ClearVariant(target);
    if (!leadsSomewhere) return E_INVALIDARG;
    return OpcRequireMemory(VariantCopyInd(target, const_cast<VARIANT*>(value)));
}

HRESULT ConvertVariant(VARIANT* target, const VARIANT* source, LCID lcid, VARTYPE vt)
{
    return ConvertAt(target, source, lcid, vt, 0);
}

// ---- dates -----------------------------------------------------------------------------

namespace
{

// OLE dates before their epoch count the day backwards but the time of day
// forwards: -1.25 is 1899-12-29 06:00, a quarter day into day -1. These turn
// such a date into a plain count of days since the epoch and back.
double OleDateToDays(double date)
{
    // For -1.25, ceil gives -1 and the result is -2 + 1.25 = -0.75, three quarters of a day before
    // the epoch.
    return date < 0 ? 2 * std::ceil(date) - date : date;
}

double DaysToOleDate(double days)
{
    // The inverse: for -0.75, floor gives -1 and the result is -2 + 0.75 = -1.25.
    return days < 0 ? 2 * std::floor(days) - days : days;
}

}  // namespace

double FileTimeToDate(LONGLONG ticks)
{
    const double days = static_cast<double>(ticks) / kTicksPerDay - kDaysFrom1601To1899;
    // Rounding must come before the change to OLE form, which jumps at whole days below zero. A
    // count of -0.0000000001 rounds to 0, the epoch; changed first, it would be about
    // -1.9999999999 and round to -2, two days early.
    return DaysToOleDate(std::floor(days * kDateRounding + 0.5) / kDateRounding);
}

// The date becomes a plain day count before the shift to 1601, so -1.25 gives 109204.25 days'
// worth of ticks. The negated range test also catches NaN, for which both comparisons are false.
LONGLONG DateToFileTime(double date)
{
    const double ticks = (OleDateToDays(date) + kDaysFrom1601To1899) * kTicksPerDay;
    // Out-of-range casts are undefined: refuse what a 64-bit tick count cannot hold.
    if (!(ticks > -9.2e18 && ticks < 9.2e18)) return 0;
    return static_cast<LONGLONG>(ticks);
}

// ---- type codes ---------------------------------------------------------------------------

namespace
{

struct CTypeCodeEntry
{
    DWORD code;
    VARTYPE vt;
};

// Both lookups below read this one table, so they stay inverse to each other. A new code also
// needs its cases in the switches of COpcTypedValue, starting with ElementSize.
const CTypeCodeEntry kTypeCodes[] = {
    {OpcTypeBool, VT_BOOL}, {OpcTypeI1, VT_I1},   {OpcTypeUI1, VT_UI1},       {OpcTypeI2, VT_I2},
    {OpcTypeUI2, VT_UI2},   {OpcTypeI4, VT_I4},   {OpcTypeUI4, VT_UI4},       {OpcTypeI8, VT_I8},
    {OpcTypeUI8, VT_UI8},   {OpcTypeR4, VT_R4},   {OpcTypeR8, VT_R8},         {OpcTypeCy, VT_CY},
    {OpcTypeString, VT_BSTR}, {OpcTypeDate, VT_DATE}, {OpcTypeVariant, VT_VARIANT},
};

}  // namespace

// An array of VT_R8 gives OpcTypeR8 just as a scalar does, so callers must test VT_ARRAY and
// VT_BYREF themselves.
DWORD TypeCodeOf(VARTYPE vt)
{
    const VARTYPE base = vt & VT_TYPEMASK;
    for (const CTypeCodeEntry& entry : kTypeCodes)
    {
        if (entry.vt == base) return entry.code;
    }
    return OpcTypeEmpty;
}

// OpcTypeEmpty has no row in the table and reaches the final return like an unknown code.
VARTYPE VarTypeOf(DWORD code)
{
    for (const CTypeCodeEntry& entry : kTypeCodes)
    {
        if (entry.code == code) return entry.vt;
    }
    return VT_EMPTY;
}
