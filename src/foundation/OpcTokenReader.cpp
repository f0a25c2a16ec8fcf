/*
 * Cuts tokens off the front of a privately held text. ReadToken picks a finder by the token's
 * kind; the finder only works out positions, and ReadToken alone then changes the token and the
 * remaining text. Positions therefore count from the front of what was left before that read, not
 * from the text first given to SetText.
 */
#include "foundation/OpcTokenReader.h"

#include <cwchar>
#include <cwctype>

namespace
{

bool IsWhite(WCHAR c)
{
    return iswspace(c) != 0;
}

}  // namespace

// ---- token request ------------------------------------------------------------

COpcToken COpcToken::MakeDelimited(const WCHAR* delimiters)
{
    // The constructor's SetKind drops the delimiters, so they are set after it.
    COpcToken token(Delimited);
    token.SetDelimiters(delimiters);
    return token;
}

void COpcToken::SetKind(Kind kind)
{
    m_kind = kind;
    m_delimiters = nullptr;
}

void COpcToken::SetResult(const COpcSharedString& text, int first, int last)
{
    m_text = text;
    m_first = first;
    m_last = last;
}

// ---- reader --------------------------------------------------------------------

void COpcTokenReader::SetText(const WCHAR* text, int length)
{
    if (text == nullptr || length == 0)
    {
        m_text = nullptr;
        return;
    }
    // An explicit length is a bound: the text need not be terminated within it.
    const size_t units = length < 0 ? wcslen(text) : wcsnlen(text, static_cast<size_t>(length));
    m_text = COpcSharedString(text, units);
}

bool COpcTokenReader::ReadToken(COpcToken& token)
{
    int first = -1;
    int last = -1;
    int consumed = 0;
    const bool found = token.GetKind() == COpcToken::Delimited
                           ? FindDelimited(token.GetDelimiters(), first, last, consumed)
                           : FindWord(first, last, consumed);
    if (!found) return false;

    // Both copies are made before anything changes, so running out of memory
    // leaves the reader and the token as they were.
    COpcSharedString text = m_text.Substring(first, last - first + 1);
    COpcSharedString rest = m_text.Substring(consumed);
    token.SetResult(text, first, last);
    m_text = rest;
    return true;
}

bool COpcTokenReader::FindWord(int& first, int& last, int& consumed) const
{
    const WCHAR* text = m_text;
    const int length = m_text.Length();
    int start = 0;
    while (start < length && IsWhite(text[start])) ++start;
    if (start == length) return false;

    int end = start;
    while (end < length && !IsWhite(text[end])) ++end;
    // For "  ab c" start is 2 and end is 4: first 2, last 3, consumed 4. The blank after the word
    // stays in the text and is skipped by the next word read.
    first = start;
    last = end - 1;
    consumed = end;
    return true;
}

bool COpcTokenReader::FindDelimited(const WCHAR* delimiters, int& first, int& last, int& consumed) const
{
    if (delimiters == nullptr) return false;
    const WCHAR* text = m_text;
    const int length = m_text.Length();
    for (int i = 0; i < length; ++i)
    {
        // wcschr also matches a terminating zero; SetText copies no further than the first zero,
        // so none turns up here as a delimiter.
        if (wcschr(delimiters, text[i]) != nullptr)
        {
            // For "a,b" cut at the comma i is 1: first 0, last 0, and 2 units consumed leave "b".
            // A delimiter right at the front gives last -1, an empty token that still counts as
            // read.
            first = 0;
            last = i - 1;
            consumed = i + 1;
            return true;
        }
    }
    return false;
}
