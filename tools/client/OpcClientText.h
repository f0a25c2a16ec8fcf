#pragma once

// Text helpers of the client: UTF-16 (what COM speaks) to UTF-8 (what the
// client prints) and back, number forms, and the loose name matching that
// lets users type "time-average" for "Time Average".

#include <windows.h>

#include <string>

class COpcClientText
{
public:
    static std::string Utf8(const std::wstring& text);
    static std::string Utf8(const wchar_t* text);  // null gives ""
    static std::wstring Wide(const std::string& text);

    static std::wstring Trim(const std::wstring& text);
    static std::wstring Upper(const std::wstring& text);
    // Lower case without blanks, "-" and "_": the form names are compared in.
    static std::wstring NameKey(const std::wstring& text);

    // "0x80070057"
    static std::string Hex(DWORD value);
    // The shortest decimal form that reads back as the same double.
    static std::string Number(double value);

    // A whole non-negative decimal number, false for anything else.
    static bool ParseUnsigned(const std::wstring& text, DWORD& value);
};
