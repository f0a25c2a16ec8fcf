#include "historian/OpcWildcard.h"

namespace
{

// Upper case by the Unicode tables, not the C library's: its default locale
// leaves every letter outside ASCII as it is.
WCHAR Fold(WCHAR c, bool caseSensitive)
{
    WCHAR upper = c;
    if (!caseSensitive && ::LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, &c, 1, &upper, 1) != 1)
    {
        upper = c;
    }
    return upper;
}

// Matches one text character against the list that starts after "[" at
// pattern; returns the position after the closing "]", or null when the
// list is not closed.
const WCHAR* MatchList(const WCHAR* pattern, WCHAR c, bool caseSensitive, bool& matched)
{
    bool negated = false;
    if (*pattern == L'!')
    {
        negated = true;
        ++pattern;
    }

    bool inList = false;
    while (*pattern != L'\0' && *pattern != L']')
    {
        WCHAR low = Fold(*pattern, caseSensitive);
        WCHAR high = low;
        if (pattern[1] == L'-' && pattern[2] != L'\0' && pattern[2] != L']')
        {
            high = Fold(pattern[2], caseSensitive);
            pattern += 3;
        }
        else
        {
            ++pattern;
        }
        if (low <= c && c <= high)
        {
            inList = true;
        }
    }

    if (*pattern != L']')
    {
        return nullptr;
    }
    matched = (inList != negated);
    return pattern + 1;
}

// Matches the single-character element at pattern against c. Returns the
// position after the element, or null when the pattern is malformed.
const WCHAR* MatchElement(const WCHAR* pattern, WCHAR c, bool caseSensitive, bool& matched)
{
    switch (*pattern)
    {
    case L'?':
        matched = true;
        return pattern + 1;
    case L'#':
        matched = (c >= L'0' && c <= L'9');
        return pattern + 1;
    case L'[':
        return MatchList(pattern + 1, c, caseSensitive, matched);
    default:
        matched = (Fold(*pattern, caseSensitive) == c);
        return pattern + 1;
    }
}

// True when an unclosed list occurs anywhere in the pattern.
bool IsMalformed(const WCHAR* pattern)
{
    for (; *pattern != L'\0'; ++pattern)
    {
        if (*pattern != L'[')
        {
            continue;
        }
        ++pattern;
        if (*pattern == L'!')
        {
            ++pattern;
        }
        while (*pattern != L'\0' && *pattern != L']')
        {
            ++pattern;
        }
        if (*pattern == L'\0')
        {
            return true;
        }
    }
    return false;
}

} // namespace

bool MatchWildcard(const WCHAR* text, const WCHAR* pattern, bool caseSensitive)
{
    if (text == nullptr)
    {
        text = L"";
    }
    if (pattern == nullptr)
    {
        pattern = L"";
    }
    if (IsMalformed(pattern))
    {
        return false;
    }

    // Every element but "*" consumes exactly one character, so remembering the
    // last "*" and retrying it one character further is enough: linear in
    // practice, never exponential.
    const WCHAR* starPattern = nullptr;
    const WCHAR* starText = nullptr;

    while (*text != L'\0')
    {
        if (*pattern == L'*')
        {
            starPattern = ++pattern;
            starText = text;
            continue;
        }

        bool matched = false;
        const WCHAR* next = nullptr;
        if (*pattern != L'\0')
        {
            next = MatchElement(pattern, Fold(*text, caseSensitive), caseSensitive, matched);
        }

        if (matched)
        {
            pattern = next;
            ++text;
        }
        else if (starPattern != nullptr)
        {
            pattern = starPattern;
            text = ++starText;
        }
        else
        {
            return false;
        }
    }

    while (*pattern == L'*')
    {
        ++pattern;
    }
    return *pattern == L'\0';
}
