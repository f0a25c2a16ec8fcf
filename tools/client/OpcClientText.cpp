/*
 * Stateless text conversions: UTF-16 to UTF-8 and back, numbers to and from text, and normalised
 * forms for comparing names. Both encoding directions ask Windows for the size first and then fill
 * a string of exactly that size. Results come back as new strings, except in ParseUnsigned, which
 * returns success and fills an out parameter.
 */
#include "OpcClientText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwctype>

std::string COpcClientText::Utf8(const std::wstring& text)
{
    if (text.empty()) return std::string();
    // With an explicit length the size counts no terminator. A length of zero would be an error to
    // this call, hence the early return.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string result(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], size, nullptr, nullptr);
    return result;
}

std::string COpcClientText::Utf8(const wchar_t* text)
{
    return text ? Utf8(std::wstring(text)) : std::string();
}

std::wstring COpcClientText::Wide(const std::string& text)
{
    if (text.empty()) return std::wstring();
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &result[0], size);
    return result;
}

std::wstring COpcClientText::Trim(const std::wstring& text)
{
    size_t first = 0;
    size_t last = text.size();
    while (first < last && std::iswspace(text[first])) ++first;
    while (last > first && std::iswspace(text[last - 1])) --last;
    return text.substr(first, last - first);
}

std::wstring COpcClientText::Upper(const std::wstring& text)
{
    std::wstring result(text);
    for (wchar_t& c : result) c = static_cast<wchar_t>(std::towupper(c));
    return result;
}

std::wstring COpcClientText::NameKey(const std::wstring& text)
{
    std::wstring key;
    for (wchar_t c : text)
        if (!std::iswspace(c) && c != L'-' && c != L'_') key += static_cast<wchar_t>(std::towlower(c));
    return key;
}

std::string COpcClientText::Hex(DWORD value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(value));
    return text;
}

std::string COpcClientText::Number(double value)
{
    // NaN equals nothing, itself included, so the read-back test below could not match it.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char text[40];
    // Seventeen significant digits identify any double, so the loop ends on an exact form: 0.1
    // stops at precision 6, 0.1 + 0.2 needs 17 and gives 0.30000000000000004.
    for (int precision = 6; precision <= 17; ++precision)
    {
        std::snprintf(text, sizeof(text), "%.*g", precision, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}

bool COpcClientText::ParseUnsigned(const std::wstring& text, DWORD& value)
{
    // 4294967295 has ten digits. The cap counts leading zeros too and keeps the 64-bit sum from
    // overflowing; value is written only on success.
    if (text.empty() || text.size() > 10) return false;
    unsigned long long number = 0;
    for (wchar_t c : text)
    {
        if (c < L'0' || c > L'9') return false;
        number = number * 10 + static_cast<unsigned>(c - L'0');
    }
    if (number > 0xFFFFFFFFULL) return false;
    value = static_cast<DWORD>(number);
    return true;
}
