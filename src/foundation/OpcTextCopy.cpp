#include "foundation/OpcTextCopy.h"

#include "foundation/OpcTaskArray.h"

#include <new>

LPWSTR OpcCopyText(const WCHAR* text)
{
    if (text != nullptr && text[0] != L'\0') return OpcDuplicateText(text);
    auto empty = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(WCHAR)));
    if (empty == nullptr) throw std::bad_alloc();
    empty[0] = L'\0';
    return empty;
}

void OpcFreeTexts(LPWSTR* texts, size_t count)
{
    OpcFreeTaskArray(texts, static_cast<DWORD>(count));
}

void OpcClearTexts(LPWSTR* texts, size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        CoTaskMemFree(texts[i]);
        texts[i] = nullptr;
    }
}
