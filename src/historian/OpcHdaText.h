#pragma once

#include "foundation/OpcSharedString.h"

// The string's text, or "" for the empty string, for code that needs a
// terminated text either way.
inline const WCHAR* OpcTextOf(const COpcSharedString& text)
{
    const WCHAR* raw = text.GetText();
    return raw != nullptr ? raw : L"";
}
