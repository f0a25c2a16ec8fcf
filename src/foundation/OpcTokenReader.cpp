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
    m_text = length < 0 ? COpcSharedString(text) : COpcSharedString(text, wcsnlen(text, static_cast<size_t>(length)));
}

bool COpcTokenReader::ReadToken(COpcToken& token)
{
    int consumed = 0;
    const bool found = token.GetKind() == COpcToken::Delimited ? ReadDelimited(token, consumed) : ReadWord(token, consumed);
    if (found) m_text = m_text.Substring(consumed);
    return found;
}

bool COpcTokenReader::ReadWord(COpcToken& token, int& consumed) const
{
    const WCHAR* text = m_text;
    const int length = m_text.Length();
    int first = 0;
    while (first < length && IsWhite(text[first])) ++first;
    if (first == length) return false;

    int end = first;
    while (end < length && !IsWhite(text[end])) ++end;
    token.SetResult(m_text.Substring(first, end - first), first, end - 1);
    consumed = end;
    return true;
}

bool COpcTokenReader::ReadDelimited(COpcToken& token, int& consumed) const
{
    const WCHAR* text = m_text;
    const WCHAR* delimiters = token.GetDelimiters();
    const int length = m_text.Length();
    if (delimiters == nullptr) return false;

    for (int i = 0; i < length; ++i)
    {
        if (wcschr(delimiters, text[i]) != nullptr)
        {
            token.SetResult(m_text.Substring(0, i), 0, i - 1);
            consumed = i + 1;
            return true;
        }
    }
    return false;
}
