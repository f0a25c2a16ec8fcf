#pragma once

#include "foundation/OpcSharedString.h"

#include <objbase.h>

// Task-allocator copy of a text for clients who expect a readable string even
// where the text is empty (enumerators, branch positions, message texts).
// OpcDuplicateText is the variant that gives null for empty text. Both throw
// std::bad_alloc when memory runs out.
LPWSTR OpcCopyText(const WCHAR* text);

// Frees an array of task-allocator texts and the array itself.
void OpcFreeTexts(LPWSTR* texts, size_t count);

// Frees the first count texts of a caller's array and clears their slots.
void OpcClearTexts(LPWSTR* texts, size_t count);

// Fills texts[0..count) with OpcCopyText copies of textAt(i). All or nothing:
// when one copy fails, those made are freed and their slots cleared before
// std::bad_alloc passes on, so the caller's array owns no half result.
template <class TTextAt>
void OpcFillTextCopies(LPWSTR* texts, size_t count, TTextAt textAt)
{
    size_t made = 0;
    try
    {
        for (; made < count; ++made) texts[made] = OpcCopyText(textAt(made));
    }
    catch (...)
    {
        OpcClearTexts(texts, made);
        throw;
    }
}
