#pragma once

#include <windows.h>
#include <oleauto.h>

#include <initializer_list>

// A VARIANT that clears itself, and builders for the values the tests use.
struct CTestVariant
{
    VARIANT value;

    CTestVariant() { VariantInit(&value); }
    ~CTestVariant() { VariantClear(&value); }
    CTestVariant(const CTestVariant&) = delete;
    CTestVariant& operator=(const CTestVariant&) = delete;

    static void I4(CTestVariant& v, LONG number)
    {
        V_VT(&v.value) = VT_I4;
        V_I4(&v.value) = number;
    }

    static void Text(CTestVariant& v, const WCHAR* text)
    {
        V_VT(&v.value) = VT_BSTR;
        V_BSTR(&v.value) = SysAllocString(text);
    }

    // A one-dimensional array of elementType with the given lower bound; the
    // numbers are stored through VariantChangeType from VT_I4.
    static void Array(CTestVariant& v, VARTYPE elementType, std::initializer_list<LONG> numbers, LONG lowerBound = 0)
    {
        SAFEARRAYBOUND bound = {static_cast<ULONG>(numbers.size()), lowerBound};
        SAFEARRAY* array = SafeArrayCreate(elementType, 1, &bound);
        LONG index = lowerBound;
        for (LONG number : numbers)
        {
            VARIANT element, converted;
            VariantInit(&element);
            VariantInit(&converted);
            V_VT(&element) = VT_I4;
            V_I4(&element) = number;
            const VARTYPE stored = elementType == VT_VARIANT ? static_cast<VARTYPE>(VT_I4) : elementType;
            VariantChangeType(&converted, &element, 0, stored);
            void* slot = elementType == VT_VARIANT ? static_cast<void*>(&converted)
                         : elementType == VT_BSTR  ? static_cast<void*>(V_BSTR(&converted))
                                                   : static_cast<void*>(&V_UI1(&converted));
            SafeArrayPutElement(array, &index, slot);
            VariantClear(&converted);
            ++index;
        }
        V_VT(&v.value) = VT_ARRAY | elementType;
        V_ARRAY(&v.value) = array;
    }

    // VT_I4 1 inside `levels` arrays of VT_VARIANT, one element each.
    static void Nested(CTestVariant& v, int levels)
    {
        VariantClear(&v.value);
        I4(v, 1);
        for (int level = 0; level < levels; ++level)
        {
            SAFEARRAYBOUND bound = {1, 0};
            SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
            LONG index = 0;
            SafeArrayPutElement(array, &index, &v.value);  // a deep copy
            VariantClear(&v.value);
            V_VT(&v.value) = VT_ARRAY | VT_VARIANT;
            V_ARRAY(&v.value) = array;
        }
    }
};

// A VT_VARIANT array whose one element leads back to the array itself: the
// element is the array (byReference false) or a reference to the VARIANT
// holding it. The cycle is broken before the array is destroyed.
struct CTestCycle
{
    CTestVariant holder;

    explicit CTestCycle(bool byReference)
    {
        SAFEARRAYBOUND bound = {1, 0};
        SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
        V_VT(&holder.value) = VT_ARRAY | VT_VARIANT;
        V_ARRAY(&holder.value) = array;
        VARIANT* element = Element();
        if (byReference)
        {
            V_VT(element) = VT_BYREF | VT_VARIANT;
            V_VARIANTREF(element) = &holder.value;
        }
        else
        {
            V_VT(element) = VT_ARRAY | VT_VARIANT;
            V_ARRAY(element) = array;
        }
    }

    ~CTestCycle() { V_VT(Element()) = VT_EMPTY; }

    VARIANT* Element() { return static_cast<VARIANT*>(V_ARRAY(&holder.value)->pvData); }
};
