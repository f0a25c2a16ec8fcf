/*
 * Parses, converts and prints points in time and durations, all held as counts of 100 ns ticks.
 * Parse tries the absolute form first and then the relative one, and records in a Spec which of
 * them matched. An Argument turns that Spec into the structure a server call takes, and Resolved
 * reads the time back after the call. Ticks and FileTime are the two halves of one conversion,
 * used wherever a tick count meets a Windows time function.
 */
#include "OpcClientTime.h"

#include "OpcClientText.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace
{
    const ULONGLONG kTicksPerMillisecond = 10000ULL;
    const ULONGLONG kTicksPerSecond = 1000 * kTicksPerMillisecond;

    // Reads exactly `digits` decimal digits at `position`.
    bool ReadDigits(const std::wstring& text, size_t& position, size_t digits, WORD& value)
    {
        // The position moves only when all the digits were read. Callers ask for at most four, and
        // 9999 still fits a WORD.
        if (position + digits > text.size()) return false;
        value = 0;
        for (size_t i = 0; i < digits; ++i)
        {
            const wchar_t c = text[position + i];
            if (c < L'0' || c > L'9') return false;
            value = static_cast<WORD>(value * 10 + (c - L'0'));
        }
        position += digits;
        return true;
    }

    bool Expect(const std::wstring& text, size_t& position, wchar_t c)
    {
        if (position >= text.size() || text[position] != c) return false;
        ++position;
        return true;
    }
}

// ---- Argument ----------------------------------------------------------------

COpcClientTime::Argument::Argument(const Spec& spec)
{
    // Zeroed first: for an absolute time szTime stays null, and the destructor has nothing to free
    // unless the call put a string there.
    m_time = OPCHDA_TIME();
    if (spec.relative)
    {
        // The size includes the terminator, which c_str() provides for the copy.
        const size_t bytes = (spec.text.size() + 1) * sizeof(wchar_t);
        m_time.szTime = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
        if (m_time.szTime != nullptr) std::memcpy(m_time.szTime, spec.text.c_str(), bytes);
        m_time.bString = TRUE;
    }
    else
    {
        m_time.ftTime = FileTime(spec.ticks);
    }
}

COpcClientTime::Argument::~Argument()
{
    CoTaskMemFree(m_time.szTime);
}

ULONGLONG COpcClientTime::Argument::Resolved() const
{
    // While bString is set the structure still holds a string, so there are no ticks to report. An
    // absolute time that the call left alone comes back as it went in.
    return m_time.bString ? 0 : Ticks(m_time.ftTime);
}

// ---- parsing -------------------------------------------------------------------

bool COpcClientTime::Parse(const std::wstring& text, Spec& spec)
{
    const std::wstring trimmed = COpcClientText::Trim(text);
    ULONGLONG ticks = 0;
    // spec is assigned only once a form has matched, so a failed parse leaves the caller's value
    // alone. Starting again from Spec() clears what an earlier parse may have left.
    if (ParseAbsolute(trimmed, ticks))
    {
        spec = Spec();
        spec.ticks = ticks;
        return true;
    }
    const std::wstring upper = COpcClientText::Upper(trimmed);
    if (!IsRelative(upper)) return false;
    spec = Spec();
    spec.relative = true;
    spec.text = upper;
    return true;
}

bool COpcClientTime::IsRelative(const std::wstring& text)
{
    // The grammar is the server's; the client only recognises the keyword
    // that every relative time starts with and the characters it may hold.
    static const wchar_t* const keywords[] = {L"NOW", L"SECOND", L"MINUTE", L"HOUR", L"DAY", L"WEEK", L"MONTH", L"YEAR"};
    bool keyword = false;
    // A case-sensitive prefix match, so the text must already be upper-cased, as Parse does.
    // "DAY-1D" matches through DAY; empty text matches nothing.
    for (const wchar_t* k : keywords)
        if (text.compare(0, std::wcslen(k), k) == 0) keyword = true;
    if (!keyword) return false;
    for (wchar_t c : text)
        if (!std::iswalnum(c) && c != L'+' && c != L'-' && !std::iswspace(c)) return false;
    return true;
}

bool COpcClientTime::ParseAbsolute(const std::wstring& text, ULONGLONG& ticks)
{
    SYSTEMTIME time = {};
    size_t p = 0;
    // The date is mandatory and its fields have fixed widths: 2024-05-01 is read, 2024-5-1 is not.
    if (!ReadDigits(text, p, 4, time.wYear) || !Expect(text, p, L'-') || !ReadDigits(text, p, 2, time.wMonth) ||
        !Expect(text, p, L'-') || !ReadDigits(text, p, 2, time.wDay))
        return false;
    if (p < text.size() && (text[p] == L'T' || text[p] == L't' || text[p] == L' '))
    {
        ++p;
        if (!ReadDigits(text, p, 2, time.wHour) || !Expect(text, p, L':') || !ReadDigits(text, p, 2, time.wMinute))
            return false;
        // Expect leaves the position alone on a mismatch, which makes the seconds optional; after
        // a second colon, two digits must follow.
        if (Expect(text, p, L':') && !ReadDigits(text, p, 2, time.wSecond)) return false;
        if (Expect(text, p, L'.'))
        {
            // 1 to 3 fraction digits: tenths, hundredths or milliseconds.
            size_t digits = 0;
            while (p + digits < text.size() && digits < 3 && std::iswdigit(text[p + digits])) ++digits;
            if (digits == 0 || !ReadDigits(text, p, digits, time.wMilliseconds)) return false;
            // Scales the fraction to milliseconds: ".5" reads 5 and becomes 500, ".25" reads 25
            // and becomes 250. A fourth digit stays unread and fails the end-of-text test below.
            for (size_t i = digits; i < 3; ++i) time.wMilliseconds = static_cast<WORD>(time.wMilliseconds * 10);
        }
    }
    if (p < text.size() && (text[p] == L'Z' || text[p] == L'z')) ++p;
    if (p != text.size()) return false;

    FILETIME file;
    if (time.wHour > 23 || time.wMinute > 59 || time.wSecond > 59 || !SystemTimeToFileTime(&time, &file)) return false;
    // SystemTimeToFileTime accepts some impossible days; a round trip rejects them.
    SYSTEMTIME check;
    if (!FileTimeToSystemTime(&file, &check) || check.wDay != time.wDay || check.wMonth != time.wMonth) return false;
    ticks = Ticks(file);
    // Midnight on 1601-01-01 is tick 0 and is refused, so a parsed absolute time is never 0.
    return ticks != 0;
}

bool COpcClientTime::ParseDuration(const std::wstring& text, ULONGLONG& ticks)
{
    const std::wstring trimmed = COpcClientText::Trim(text);
    // wcstod would also accept a sign, "inf" or "nan"; asking for a digit or a point first rules
    // these out.
    if (trimmed.empty() || !(std::iswdigit(trimmed[0]) || trimmed[0] == L'.')) return false;
    wchar_t* unitStart = nullptr;
    const double amount = std::wcstod(trimmed.c_str(), &unitStart);
    // The rest of the text is the unit. NameKey drops blanks and case, so "10 Min" looks up "min",
    // and an empty unit counts as seconds.
    const std::wstring unit = COpcClientText::NameKey(unitStart);

    static const struct { const wchar_t* name; double ticks; } units[] = {
        {L"", 1e7}, {L"ms", 1e4}, {L"s", 1e7}, {L"sec", 1e7}, {L"m", 6e8}, {L"min", 6e8},
        {L"h", 3.6e10}, {L"d", 8.64e11}, {L"w", 6.048e12}};
    for (const auto& u : units)
    {
        if (unit != u.name) continue;
        // "1.5h" gives 1.5 * 3.6e10 = 54,000,000,000 ticks. The range is checked while the value
        // is still a double, because casting one that is too large would be undefined.
        const double value = amount * u.ticks;
        if (!(value >= 1.0) || value > 9.2e18) return false;  // at least one tick, fits the FILETIME
        ticks = static_cast<ULONGLONG>(value + 0.5);
        return true;
    }
    return false;
}

// ---- conversions and formatting ------------------------------------------------

ULONGLONG COpcClientTime::Ticks(const FILETIME& time)
{
    // The high half is widened before the shift; shifting a 32-bit value by 32 is undefined.
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME COpcClientTime::FileTime(ULONGLONG ticks)
{
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

ULONGLONG COpcClientTime::Now()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return Ticks(now);
}

std::string COpcClientTime::Format(ULONGLONG ticks, bool iso)
{
    SYSTEMTIME time;
    const FILETIME file = FileTime(ticks);
    // A tick count Windows cannot convert is shown by its upper 32 bits in hex, followed by dots.
    if (!FileTimeToSystemTime(&file, &time)) return COpcClientText::Hex(static_cast<DWORD>(ticks >> 32)) + "...";
    char text[40];
    // Both patterns take the same arguments in the same order. Ticks below a millisecond are cut
    // off, not rounded.
    std::snprintf(text, sizeof(text), iso ? "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ" : "%04u-%02u-%02u %02u:%02u:%02u.%03u",
                  time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute, time.wSecond, time.wMilliseconds);
    return text;
}

std::string COpcClientTime::FormatDuration(ULONGLONG ticks)
{
    static const struct { const char* name; ULONGLONG ticks; } units[] = {
        {"d", 864000000000ULL}, {"h", 36000000000ULL}, {"m", 600000000ULL}, {"s", kTicksPerSecond}};
    std::string text;
    for (const auto& u : units)
    {
        // Units run from largest to smallest, each leaving its remainder to the next: 90 seconds
        // are 900,000,000 ticks, which give "1m" and then "30s". A unit that does not fit is left
        // out.
        if (ticks < u.ticks) continue;
        text += std::to_string(ticks / u.ticks) + u.name;
        ticks %= u.ticks;
    }
    // What is left is under a second and goes out in milliseconds: 25,000,000 ticks give
    // "2s500ms". Zero ticks give "0ms" rather than an empty string.
    if (ticks != 0 || text.empty()) text += COpcClientText::Number(static_cast<double>(ticks) / kTicksPerMillisecond) + "ms";
    return text;
}
