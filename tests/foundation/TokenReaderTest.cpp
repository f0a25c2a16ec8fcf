/*
 * Checks how COpcTokenReader takes tokens off the front of its text. A COpcToken says what to look
 * for, and a successful ReadToken fills in its text and its first and last positions, while the
 * reader keeps the remainder for the next call. A failed read leaves the remainder as it was. The
 * last test repeats a command line read with allocations refused, to show that this also holds
 * when a copy throws.
 */
#include <gtest/gtest.h>

#include "foundation/OpcTokenReader.h"
#include "support/TaskMemoryCheck.h"

#include <new>
#include <string>

TEST(TokenReader, ReadsTheServerCommandLine)
{
    COpcTokenReader reader;
    reader.SetText(L"\"C:\\Program Files\\Host\\host.exe\" -RegServer");

    COpcToken path = COpcToken::MakeDelimited(L"-/");
    ASSERT_TRUE(reader.ReadToken(path));
    // The quotes and the blank before the dash belong to the token, 33 characters at positions 0
    // to 32. The dash at position 33 is consumed but lands in neither the token nor the remaining
    // text.
    EXPECT_STREQ(L"\"C:\\Program Files\\Host\\host.exe\" ", path.GetText());
    EXPECT_EQ(0, path.GetFirst());
    EXPECT_EQ(32, path.GetLast());
    EXPECT_STREQ(L"RegServer", reader.GetText());

    COpcToken word(COpcToken::Word);
    ASSERT_TRUE(reader.ReadToken(word));
    EXPECT_STREQ(L"RegServer", word.GetText());
    EXPECT_EQ(0, reader.GetLength());
    EXPECT_FALSE(reader.ReadToken(word));
}

TEST(TokenReader, TokenKinds)
{
    struct Case
    {
        const WCHAR* text;
        COpcToken::Kind kind;
        const WCHAR* delimiters;
        bool found;
        const WCHAR* token;
        int first;
        int last;
        const WCHAR* rest;  // the reader's text afterwards
    };
    // Words skip leading white space and leave what follows them: "  alpha beta" gives positions 2
    // to 6 and the rest " beta". Delimited tokens keep blanks and swallow the delimiter. An empty
    // token that was found, as in "-x", has first 0 and last -1, whereas a failed read has -1 for
    // both.
    const Case cases[] = {
        {L"  alpha beta", COpcToken::Word, nullptr, true, L"alpha", 2, 6, L" beta"},
        {L"alpha", COpcToken::Word, nullptr, true, L"alpha", 0, 4, L""},
        {L"\t\r\n x\t", COpcToken::Word, nullptr, true, L"x", 4, 4, L"\t"},
        {L" \t ", COpcToken::Word, nullptr, false, L"", -1, -1, L" \t "},
        {L"", COpcToken::Word, nullptr, false, L"", -1, -1, L""},
        {L"a b/c", COpcToken::Delimited, L"-/", true, L"a b", 0, 2, L"c"},
        {L"-x", COpcToken::Delimited, L"-/", true, L"", 0, -1, L"x"},
        {L"a/b-c", COpcToken::Delimited, L"-/", true, L"a", 0, 0, L"b-c"},
        {L"abc", COpcToken::Delimited, L"-/", false, L"", -1, -1, L"abc"},
        {L"a-b", COpcToken::Delimited, nullptr, false, L"", -1, -1, L"a-b"},
        {L"", COpcToken::Delimited, L"-/", false, L"", -1, -1, L""},
    };
    for (const Case& c : cases)
    {
        COpcTokenReader reader;
        reader.SetText(c.text);
        COpcToken token(c.kind);
        token.SetDelimiters(c.delimiters);
        EXPECT_EQ(c.found, reader.ReadToken(token)) << c.text;
        EXPECT_TRUE(token.GetText().Equals(c.token)) << c.text;
        EXPECT_EQ(c.first, token.GetFirst()) << c.text;
        EXPECT_EQ(c.last, token.GetLast()) << c.text;
        EXPECT_TRUE(reader.GetText().Equals(c.rest)) << c.text;
    }
}

TEST(TokenReader, LengthBoundsTheCopy)
{
    // There is no terminator to stop at, so only the length of 2 keeps the copy inside the array.
    const WCHAR unterminated[3] = {L'a', L'-', L'b'};
    COpcTokenReader reader;
    reader.SetText(unterminated, 2);
    EXPECT_STREQ(L"a-", reader.GetText());
    reader.SetText(L"ab\0cd", 5);  // an embedded terminator ends the text
    EXPECT_STREQ(L"ab", reader.GetText());
    reader.SetText(nullptr, 4);
    EXPECT_EQ(0, reader.GetLength());
}

TEST(TokenReader, SettingTheKindResetsTheDelimiters)
{
    COpcToken token = COpcToken::MakeDelimited(L"-");
    // Setting the kind it already has still clears the delimiters, so the dash in "a-b" is no
    // longer found.
    token.SetKind(COpcToken::Delimited);
    EXPECT_TRUE(token.GetDelimiters().IsEmpty());
    COpcTokenReader reader;
    reader.SetText(L"a-b");
    EXPECT_FALSE(reader.ReadToken(token));
}

TEST(TokenReader, ACopyLostToALackOfMemoryFailsTheReadAndChangesNothing)
{
    // The server's command line read as the module reads it: each step either
    // works in full or throws with the reader's text as it was.
    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    const size_t allocations = check.RefuseEachAllocation(
        [] {
            COpcTokenReader reader;
            // Moves on only after a step has succeeded. If making the word token throws, for
            // example, the path is already consumed and the reader must still hold "RegServer".
            const WCHAR* before = L"";  // the reader's text before the step under way
            try
            {
                reader.SetText(L"\"host.exe\" -RegServer");
                before = L"\"host.exe\" -RegServer";
                COpcToken path = COpcToken::MakeDelimited(L"-/");
                if (!reader.ReadToken(path)) return std::wstring(L"<not found>");
                before = L"RegServer";
                COpcToken word(COpcToken::Word);
                if (!reader.ReadToken(word)) return std::wstring(L"<not found>");
                return std::wstring(path.GetText()) + L"|" + static_cast<const WCHAR*>(word.GetText());
            }
            catch (const std::bad_alloc&)
            {
                return reader.GetText().Equals(before) ? std::wstring(L"<unchanged>") : std::wstring(L"<changed>");
            }
        },
        [](const std::wstring& result, bool refused) {
            if (!refused) EXPECT_EQ(L"\"host.exe\" |RegServer", result);
            else EXPECT_EQ(L"<unchanged>", result) << std::string(result.begin(), result.end());
        });
    // With no refusals the checks above would see only the successful result, so a minimum number
    // is required.
    EXPECT_GT(allocations, 2u);
}
