/*
 * Copies text into CoTaskMemAlloc memory, which the receiver frees with CoTaskMemFree; null text
 * counts as length zero.
 */
#include "com/OpcTextCopy.h"

#include <cwchar>

LPWSTR OpcCopyText(const WCHAR* text)
{
    return OpcCopyText(text, text == nullptr ? 0 : wcslen(text));
}

LPWSTR OpcCopyText(const WCHAR* text, size_t length)
{
    auto copy = static_cast<LPWSTR>(CoTaskMemAlloc((length + 1) * sizeof(WCHAR)));
    if (copy == nullptr) return nullptr;
    if (length != 0) wmemcpy(copy, text, length);
    copy[length] = L'\0';
    return copy;
}
