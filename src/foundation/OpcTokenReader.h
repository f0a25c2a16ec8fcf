#pragma once

#include <windows.h>

#include "foundation/OpcSharedString.h"

// One token request: the kind of token wanted with its options, and, after a
// successful read, the token's text and its first and last positions in the
// reader's text as it was before the read.
class COpcToken
{
public:
    enum Kind
    {
        // Skips leading white space and runs to the next white space or the end.
        Word,
        // Runs from the current position (white space included) to the first of
        // the delimiters, which is consumed; the end of the text is no delimiter.
        Delimited,
    };

    COpcToken() = default;
    explicit COpcToken(Kind kind) { SetKind(kind); }
    static COpcToken MakeDelimited(const WCHAR* delimiters);

    // Resets the options (the delimiters) to the defaults of the kind.
    void SetKind(Kind kind);
    Kind GetKind() const { return m_kind; }

    void SetDelimiters(const WCHAR* delimiters) { m_delimiters = delimiters; }
    const COpcSharedString& GetDelimiters() const { return m_delimiters; }

    const COpcSharedString& GetText() const { return m_text; }
    // Positions of the token's first and last code units; an empty delimited
    // token has last = first - 1.
    int GetFirst() const { return m_first; }
    int GetLast() const { return m_last; }

private:
    friend class COpcTokenReader;

    void SetResult(const COpcSharedString& text, int first, int last);

    Kind m_kind = Word;
    COpcSharedString m_delimiters;
    COpcSharedString m_text;
    int m_first = -1;
    int m_last = -1;
};

// Reads tokens off the front of a private copy of a text (the server's command
// line, for one). A successful read removes the token, and for a delimited
// token its delimiter, from the front; a failed read changes nothing. A read
// whose copies run out of memory throws std::bad_alloc and changes nothing
// either, so no token or rest of the text is ever lost unnoticed.
class COpcTokenReader
{
public:
    // length -1: text is zero-terminated; otherwise at most length code units
    // are read. A copy that runs out of memory keeps the text as it was.
    void SetText(const WCHAR* text, int length = -1);

    const COpcSharedString& GetText() const { return m_text; }
    int GetLength() const { return m_text.Length(); }

    bool ReadToken(COpcToken& token);

private:
    // The token's first and last positions and the code units a read takes.
    bool FindWord(int& first, int& last, int& consumed) const;
    bool FindDelimited(const WCHAR* delimiters, int& first, int& last, int& consumed) const;

    COpcSharedString m_text;
};
