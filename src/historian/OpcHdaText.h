#pragma once

#include "foundation/OpcSharedString.h"

// The string's text, or "" for the empty string, for code that needs a
// terminated text either way.
inline const WCHAR* OpcTextOf(const COpcSharedString& text)
{
    const WCHAR* raw = text.GetText();
    return raw != nullptr ? raw : L"";
}

// OpcDuplicateText gives null for empty texts: only a lost non-empty text is
// a failed copy.
inline bool OpcIsIntactCopy(const WCHAR* copy, const WCHAR* source)
{
    return copy != nullptr || source == nullptr || *source == L'\0';
}

// A client's copy of the text (null when empty); false when a non-empty text
// could not be copied.
inline bool OpcCopyTextOut(const WCHAR* source, LPWSTR& copy)
{
    copy = OpcDuplicateText(source);
    return OpcIsIntactCopy(copy, source);
}
