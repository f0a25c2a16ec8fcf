#pragma once

#include "foundation/OpcSharedString.h"

#include <objbase.h>

// Task-allocator copy of a text for clients who expect a readable string even
// where the text is empty (enumerators, branch positions, message texts); null
// only when memory runs out. OpcDuplicateText is the variant that gives null
// for empty text.
LPWSTR OpcCopyText(const WCHAR* text);

// Frees an array of task-allocator texts and the array itself.
void OpcFreeTexts(LPWSTR* texts, size_t count);

// A task-allocator array of OpcCopyText copies of count texts, textAt(i)
// giving the i-th; null, with nothing left allocated, when memory runs out.
template <class TTextAt>
LPWSTR* OpcCopyTexts(size_t count, TTextAt textAt)
{
    // One slot even for no texts: a valid array is never confused with failure.
    auto copies = static_cast<LPWSTR*>(CoTaskMemAlloc((count == 0 ? 1 : count) * sizeof(LPWSTR)));
    if (copies == nullptr) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        copies[i] = OpcCopyText(textAt(i));
        if (copies[i] == nullptr) {
            OpcFreeTexts(copies, i);
            return nullptr;
        }
    }
    return copies;
}
