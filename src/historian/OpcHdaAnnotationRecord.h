#pragma once

#include <windows.h>

#include <string>

// One annotation as it travels between the store, its journal and a host that
// keeps annotations itself: the item it belongs to, the time it is about, when
// and by whom it was made, and its text (empty texts and users are empty
// strings).
struct OpcHdaAnnotationRecord
{
    std::wstring itemId;
    ULONGLONG timestamp = 0;
    FILETIME annotationTime = {0, 0};
    std::wstring text;
    std::wstring user;
};
