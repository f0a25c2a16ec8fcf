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
};
