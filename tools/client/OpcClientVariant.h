#pragma once

// VARIANT values as result cells, and VARTYPEs by name.

#include "OpcResultTable.h"

#include <oaidl.h>

class COpcClientVariant
{
public:
    static COpcResultCell ToCell(const VARIANT& value);
    // "double", "string", "boolean", ... with "array of" for arrays.
    static std::string TypeName(VARTYPE type);
    // A decimal number (123, -4.5e3) as VT_R8; false, and the value untouched, for anything else.
    static bool FromNumber(const std::wstring& text, VARIANT& value);

private:
    static COpcResultCell ArrayCell(const VARIANT& value);
    static COpcResultCell ConvertedCell(const VARIANT& value);
};
