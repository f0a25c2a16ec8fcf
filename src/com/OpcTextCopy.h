#pragma once

#include <objbase.h>

#include <cstddef>

// Task-allocator copies of texts for clients who expect a readable string even
// where the text is empty (enumerators, branch positions, message texts); null
// only when memory runs out. OpcDuplicateText is the variant that gives null
// for empty text.
LPWSTR OpcCopyText(const WCHAR* text);
LPWSTR OpcCopyText(const WCHAR* text, size_t length);
