/*
 * Exercises the shared wide string and its free helpers through their public behaviour alone.
 * Copies of a string point at one text block, so the tests compare addresses as well as text to
 * show when a block is shared and when an operation moves to a new one. Empty text is held as a
 * null pointer, and that rule runs through nearly every test as an edge case. Each test builds its
 * own strings, so the tests need no order. The last test runs the copy path on several threads at
 * once to stress the block's count.
 */
#include <objbase.h>
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <unordered_map>

#include "foundation/OpcSharedString.h"
#include "support/TaskMemoryCheck.h"

namespace
{

// Frees a CoTaskMemAlloc result when the test ends.
template <class T>
struct TaskMem
{
    // Sole owner of the block, so an instance must not be copied: both copies would free the same
    // memory. Null is fine, because CoTaskMemFree ignores it.
    T* pointer;
    ~TaskMem() { CoTaskMemFree(pointer); }
};

// Thread body. Each pass takes two more references to the caller's block, one by construction and
// one by assignment, and drops both at the closing brace. A count that lost an update would drift
// over 20000 passes.
DWORD WINAPI CopyRepeatedly(LPVOID parameter)
{
    // The string object itself is only read, so the threads contend on nothing but the block it
    // shares. The caller must keep it alive until the threads end.
    const COpcSharedString& text = *static_cast<const COpcSharedString*>(parameter);
    for (int i = 0; i < 20000; ++i)
    {
        COpcSharedString copy(text);
        COpcSharedString another;
        another = copy;
    }
    return 0;
}

}  // namespace

// Whichever way an empty string is made, it must end up as the same null value, so no caller can
// tell the four apart.
TEST(SharedString, EmptyAndNullAreTheSameValue)
{
    const COpcSharedString fromEmptyText(L"");
    const COpcSharedString fromNull(static_cast<const WCHAR*>(nullptr));
    const COpcSharedString fromEmptyUtf8("");
    const COpcSharedString byDefault;
    for (const COpcSharedString* s : {&fromEmptyText, &fromNull, &fromEmptyUtf8, &byDefault})
    {
        EXPECT_TRUE(s->IsEmpty());
        EXPECT_EQ(0, s->Length());
        // The conversion gives null and not L"", so code that hands the result to a C string
        // function has to allow for null.
        EXPECT_EQ(nullptr, static_cast<const WCHAR*>(*s));
        EXPECT_EQ(0, s->Compare(byDefault));
        EXPECT_TRUE(*s == byDefault);
        EXPECT_TRUE(s->Equals(L""));
        EXPECT_TRUE(s->Equals(nullptr));
    }
}

// Compare must return exactly -1, 0 or 1, since the results are checked for equality and not just
// for sign. Case counts: L"ABC" sorts before L"abc" because 0x41 is less than 0x61. When one text
// is a prefix of the other, the longer one sorts later.
TEST(SharedString, CompareIsExactOverCodeUnits)
{
    struct Case
    {
        const WCHAR* a;
        const WCHAR* b;
        int expected;
    };
    const Case cases[] = {
        {L"abc", L"abd", -1}, {L"abc", L"ab", 1},    {L"ABC", L"abc", -1}, {L"abc", L"abc", 0},
        {L"", L"a", -1},      {L"a", L"", 1},        {L"", L"", 0},
        // Code units compare unsigned: U+FF21 sorts after ASCII and after a surrogate half.
        {L"\xFF21", L"z", 1}, {L"\xD800", L"\xFF21", -1},
    };
    for (const Case& c : cases)
    {
        const COpcSharedString a(c.a), b(c.b);
        EXPECT_EQ(c.expected, a.Compare(b)) << static_cast<int>(c.a[0]);
        // Swapping the operands must flip the sign, which an ordered container relies on.
        EXPECT_EQ(-c.expected, b.Compare(a));
        EXPECT_EQ(c.expected == 0, a == b);
        EXPECT_EQ(c.expected != 0, a != b);
        EXPECT_EQ(c.expected < 0, a < b);
        EXPECT_EQ(c.expected == 0, a.Equals(c.b));
    }
    EXPECT_TRUE(COpcSharedString(L"x") == L"x");
    EXPECT_TRUE(L"x" != COpcSharedString(L"y"));
}

TEST(SharedString, CopiesShareTheBlockAndTextChangesMakeNewBlocks)
{
    COpcSharedString a(L"abc");
    COpcSharedString b = a;
    // This compares addresses, not text, so it proves that the copy shares the block.
    EXPECT_EQ(static_cast<const WCHAR*>(a), static_cast<const WCHAR*>(b));

    b.Append(COpcSharedString(L"d"));
    EXPECT_STREQ(L"abc", a);
    EXPECT_STREQ(L"abcd", b);

    b = a;
    b.ToUpper(-1);  // in place: every holder of the block sees it
    EXPECT_STREQ(L"ABC", a);

    b = a;
    // There is nothing to cut from ABC, yet b must still leave a's block; otherwise the ToLower
    // below would turn a into abc as well.
    b.Trim();
    b.ToLower(-1);  // Trim made b a block of its own
    EXPECT_STREQ(L"ABC", a);
    EXPECT_STREQ(L"abc", b);

    b = b;  // self-assignment keeps the text
    EXPECT_STREQ(L"abc", b);
    // Source and target are the same block here, so the old text must be read before that block is
    // let go.
    b.Append(b);
    EXPECT_STREQ(L"abcabc", b);
    // The pointer leads into the middle of b's own block, at the second abc. The new text has to
    // be copied out before the old block is released.
    b = static_cast<const WCHAR*>(b) + 3;  // assigning from its own text
    EXPECT_STREQ(L"abc", b);
}

// Positions count from 0 and -1 means not found. In abcb the letter b stands at 1 and 3, which
// separates the two search directions.
TEST(SharedString, FindAndFindLast)
{
    const COpcSharedString text(L"abcb");
    EXPECT_EQ(1, text.Find(L"b"));
    EXPECT_EQ(3, text.FindLast(L"b"));
    EXPECT_EQ(2, text.Find(L"cb"));
    EXPECT_EQ(2, text.FindLast(L"cb"));
    EXPECT_EQ(0, text.FindLast(L"abcb"));
    EXPECT_EQ(-1, text.Find(L"x"));
    // The sought text is one unit longer than the text searched, so a backward search must not
    // start from 4 - 5 = -1.
    EXPECT_EQ(-1, text.FindLast(L"abcbx"));
    // Empty or null text is never found, unlike wcsstr, which matches an empty search text at the
    // start.
    EXPECT_EQ(-1, text.Find(L""));
    EXPECT_EQ(-1, text.FindLast(nullptr));
    EXPECT_EQ(-1, COpcSharedString().Find(L"b"));
    EXPECT_EQ(-1, COpcSharedString().FindLast(L"b"));
}

// A negative count means up to the end, and a count that is too large is clipped: {4, 2} on hello
// gives just o. A start below 0, or at or past the length, gives an empty string and no error.
TEST(SharedString, Substring)
{
    struct Case
    {
        int start;
        int count;
        const WCHAR* expected;
    };
    const Case cases[] = {
        {1, 3, L"ell"}, {3, -1, L"lo"}, {5, 1, L""}, {0, 0, L""}, {0, 99, L"hello"},
        {4, 2, L"o"},   {-1, 2, L""},   {99, -1, L""}, {0, -7, L"hello"},
    };
    const COpcSharedString hello(L"hello");
    for (const Case& c : cases)
    {
        EXPECT_TRUE(hello.Substring(c.start, c.count).Equals(c.expected)) << c.start << "," << c.count;
    }
    EXPECT_TRUE(COpcSharedString().Substring(0, -1).IsEmpty());
}

// Spaces, tabs, carriage returns and line feeds go from both ends, while those between other
// characters stay. Text made only of them becomes the empty value.
TEST(SharedString, TrimRemovesWhiteSpaceAtBothEnds)
{
    struct Case
    {
        const WCHAR* text;
        const WCHAR* expected;
    };
    const Case cases[] = {
        {L"  a b \t", L"a b"}, {L" \t\r\n ", L""}, {L"x", L"x"}, {L"", L""}, {L"\n x\n", L"x"},
    };
    for (const Case& c : cases)
    {
        COpcSharedString s(c.text);
        s.Trim();
        EXPECT_TRUE(s.Equals(c.expected)) << static_cast<const WCHAR*>(s);
    }
    COpcSharedString allWhite(L"   ");
    EXPECT_TRUE(allWhite.Trim().IsEmpty());
}

// An index of -1 converts the whole text and a valid position converts one character. Other values
// leave the text alone.
TEST(SharedString, CaseConversionByIndex)
{
    COpcSharedString s(L"abC1");
    s.ToUpper(0);
    EXPECT_STREQ(L"AbC1", s);
    s.ToLower(2);
    EXPECT_STREQ(L"Abc1", s);
    s.ToUpper(4);   // past the end: nothing
    s.ToUpper(-5);  // not a position: nothing
    EXPECT_STREQ(L"Abc1", s);
    const COpcSharedString shared = s.ToLower(-1);
    EXPECT_STREQ(L"abc1", s);
    // The returned string shares the block of s, so the conversion hands back no separate copy of
    // the text.
    EXPECT_EQ(static_cast<const WCHAR*>(s), static_cast<const WCHAR*>(shared));
    COpcSharedString empty;
    EXPECT_TRUE(empty.ToUpper(-1).IsEmpty());
}

TEST(SharedString, AppendAndConcatenation)
{
    const COpcSharedString a(L"ab"), empty;
    EXPECT_STREQ(L"abcd", a + COpcSharedString(L"cd"));
    EXPECT_STREQ(L"abcd", a + L"cd");
    EXPECT_STREQ(L"cdab", L"cd" + a);
    EXPECT_STREQ(L"ab", a + empty);
    EXPECT_STREQ(L"ab", empty + a);
    EXPECT_TRUE((empty + empty).IsEmpty());
    // A null operand counts as empty text.
    EXPECT_TRUE((empty + static_cast<const WCHAR*>(nullptr)).IsEmpty());
    COpcSharedString s;
    s += L"x";
    s += a;
    EXPECT_STREQ(L"xab", s);
}

TEST(SharedString, ReserveGivesAZeroedWritableBlock)
{
    COpcSharedString s(L"old");
    const COpcSharedString other = s;
    ASSERT_TRUE(s.Reserve(4));
    // IsEmpty asks whether there is a block and Length asks how much text it holds, so after
    // Reserve the two disagree.
    EXPECT_FALSE(s.IsEmpty());
    EXPECT_EQ(0, s.Length());
    EXPECT_EQ(4, s.GetCapacity());
    EXPECT_STREQ(L"old", other);

    WCHAR* buffer = s.GetBuffer();
    ASSERT_NE(nullptr, buffer);
    // These writes use up all four reserved units, so the terminator that Length and the
    // comparison below depend on must lie in the block beyond the stated capacity.
    for (int i = 0; i < 4; ++i) buffer[i] = static_cast<WCHAR>(L'a' + i);
    EXPECT_EQ(4, s.Length());
    EXPECT_STREQ(L"abcd", s);

    // Reserving 0 succeeds and drops the text, whereas a negative size reports failure. Both leave
    // the string empty.
    EXPECT_TRUE(s.Reserve(0));
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_FALSE(s.Reserve(-1));
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_THROW(s.Reserve(0x7FFFFFFF), std::bad_alloc);  // far beyond what can be allocated
    EXPECT_TRUE(s.IsEmpty());
}

TEST(SharedString, ACopyWithoutMemoryThrowsAndLeavesTheStringAsItWas)
{
    const COpcSharedString head(L"head");
    // Each producer needs a new block, whether it builds a string from scratch or changes or
    // extends s. That makes each one reach the refused allocation.
    const std::function<COpcSharedString(COpcSharedString&)> producers[] = {
        [](COpcSharedString&) { return COpcSharedString(L"text"); },
        [](COpcSharedString&) { return COpcSharedString("utf-8 text"); },
        [](COpcSharedString& s) { return s.Append(L" tail"); },
        [](COpcSharedString& s) { return s = L"other"; },
        [](COpcSharedString& s) { return s.Substring(1, 2); },
        [](COpcSharedString& s) { return s + L"!"; },
    };
    for (const auto& produce : producers)
    {
        CTaskMemoryCheck check;
        ASSERT_TRUE(check.IsRegistered());
        // Sharing head's block needs no new text block. The refusal is switched on only after
        // this, so it hits the producer and not the setup.
        COpcSharedString s = head;
        check.RefuseAllocation(0);
        EXPECT_THROW(produce(s), std::bad_alloc);
        EXPECT_TRUE(check.StopRefusing());
        EXPECT_STREQ(L"head", s);
    }
}

TEST(SharedString, Utf8RoundTripsKeepSurrogatePairs)
{
    const WCHAR text[] = L"A\x00E9\x20AC\xD83D\xDE00z";  // A, e-acute, euro sign, U+1F600, z
    const COpcSharedString wide(text);
    TaskMem<char> utf8{wide.ToUtf8()};
    ASSERT_NE(nullptr, utf8.pointer);
    EXPECT_STREQ("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", utf8.pointer);
    const COpcSharedString back(utf8.pointer);
    // The pair for U+1F600 counts as two units: 1 + 1 + 1 + 2 + 1 = 6. In UTF-8 the same text
    // takes 1 + 2 + 3 + 4 + 1 = 11 bytes.
    EXPECT_EQ(6, back.Length());
    EXPECT_TRUE(back == wide);

    EXPECT_EQ(nullptr, COpcSharedString().ToUtf8());
    // Lone surrogates and malformed UTF-8 must convert without harm.
    const COpcSharedString lone(L"a\xD800" L"b\xDC00");
    // The converted bytes are not compared, since half a surrogate pair has no valid UTF-8 form.
    // The owner only frees whatever came back.
    TaskMem<char> loneUtf8{lone.ToUtf8()};
    const COpcSharedString malformed("\xC3\x28\xF0\x9F\x98");
    EXPECT_FALSE(malformed.IsEmpty());
}

TEST(SharedString, GuidTextForm)
{
    const GUID guid = {0x1234ABCD, 0x00EF, 0xA1B2, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    const COpcSharedString text(guid);
    EXPECT_STREQ(L"{1234ABCD-00EF-A1B2-0123-456789ABCDEF}", text);

    GUID parsed;
    ASSERT_TRUE(text.ParseGuid(parsed));
    EXPECT_TRUE(IsEqualGUID(guid, parsed));
    ASSERT_TRUE(COpcSharedString(L"{1234abcd-00ef-a1b2-0123-456789abcdef}").ParseGuid(parsed));
    EXPECT_TRUE(IsEqualGUID(guid, parsed));
    // Braces and dashes stand at fixed places and are not examined.
    ASSERT_TRUE(COpcSharedString(L"(1234ABCD_00EF A1B2.0123:456789ABCDEF]").ParseGuid(parsed));
    EXPECT_TRUE(IsEqualGUID(guid, parsed));

    const WCHAR* rejected[] = {
        L"1234ABCD-00EF-A1B2-0123-456789ABCDEF",     // no braces: 36 characters
        L"{1234ABCD-00EF-A1B2-0123-456789ABCDEF}0",  // 39 characters
        L"{1234ABCG-00EF-A1B2-0123-456789ABCDEF}",   // not hexadecimal
        L"{1234ABCD-00EF-A1B2-0123-456789ABCDE }",
        L"{+234ABCD-00EF-A1B2-0123-456789ABCDEF}",
        L"{1234ABCD-00EF-A1B2-0123-456789ABCD\x00C9}",  // non-ASCII: its UTF-8 form is longer
        L"",
    };
    for (const WCHAR* text : rejected)
    {
        // Starting from a valid GUID shows that a failed parse overwrites the output with
        // GUID_NULL and does not leave the old value behind.
        parsed = guid;
        EXPECT_FALSE(COpcSharedString(text).ParseGuid(parsed)) << text;
        EXPECT_TRUE(IsEqualGUID(GUID_NULL, parsed));
    }
}

TEST(SharedString, ParseGuidCacheFollowsInPlaceChanges)
{
    COpcSharedString text(L"{1234abcd-00ef-a1b2-0123-456789abcdeX}");
    GUID parsed;
    EXPECT_FALSE(text.ParseGuid(parsed));
    // Index 36 is the last hexadecimal digit: the opening brace is at 0, the 36 inner characters
    // are at 1 to 36, and the closing brace is at 37. A stale cached form would still hold the X
    // and fail again.
    text.GetBuffer()[36] = L'f';  // writing drops the cached UTF-8 form
    EXPECT_TRUE(text.ParseGuid(parsed));
    EXPECT_EQ(0xEFu, parsed.Data4[7]);
}

// Empty text parses as 0. Overflow is judged by value and not by digit count: nine digits pass as
// 000000001 but fail as 100000000. Signs, blanks and a 0x prefix are refused.
TEST(SharedString, ParseHex)
{
    struct Case
    {
        const char* text;
        bool ok;
        DWORD value;
    };
    const Case cases[] = {
        {"1aF", true, 0x1AF},         {"", true, 0},        {"12G", false, 0},   {"FFFFFFFF", true, 0xFFFFFFFF},
        {"000000001", true, 1},       {"100000000", false, 0}, {"-1", false, 0}, {" 1", false, 0},
        {"0x10", false, 0},           {"\xC3\xA9", false, 0},
    };
    for (const Case& c : cases)
    {
        // A start value that no case expects shows that failure also writes the output, as 0.
        DWORD value = 12345;
        EXPECT_EQ(c.ok, ParseHex(c.text, value)) << c.text;
        EXPECT_EQ(c.value, value) << c.text;
    }
    DWORD value = 1;
    EXPECT_TRUE(ParseHex(nullptr, value));
    EXPECT_EQ(0u, value);
    // A counted read stops at the count, and fails at a terminator before it or on no text.
    EXPECT_TRUE(ParseHex("1aFz", 3, value));
    EXPECT_EQ(0x1AFu, value);
    EXPECT_FALSE(ParseHex("1a", 3, value));
    EXPECT_FALSE(ParseHex(nullptr, 2, value));
    EXPECT_EQ(0u, value);
}

// The hash starts at 0 and does hash * 33 + unit for each code unit, so AB gives 65 * 33 + 66 =
// 2211. Empty and null text give all bits set instead of 0.
TEST(SharedString, StringHash)
{
    EXPECT_EQ(0xFFFFFFFFu, StringHash(L""));
    EXPECT_EQ(0xFFFFFFFFu, StringHash(nullptr));
    EXPECT_EQ(0xFFFFFFFFu, StringHash(COpcSharedString()));
    EXPECT_EQ(65u, StringHash(L"A"));
    EXPECT_EQ(65u * 33u + 66u, StringHash(COpcSharedString(L"AB")));
    EXPECT_EQ(0xFFFFu, StringHash(L"\xFFFF"));  // code units are unsigned
    // Wraps in unsigned 32-bit arithmetic.
    DWORD expected = 0;
    for (int i = 0; i < 20; ++i) expected = expected * 33u + L'z';
    EXPECT_EQ(expected, StringHash(L"zzzzzzzzzzzzzzzzzzzz"));
}

// The map needs the hasher and operator== to agree: equal text must hash equally, and text that
// differs in case must stay a separate key.
TEST(SharedString, KeysStandardContainersExactly)
{
    std::unordered_map<COpcSharedString, int, COpcStringHasher> map;
    map[COpcSharedString(L"Item")] = 1;
    map[COpcSharedString(L"item")] = 2;
    EXPECT_EQ(2u, map.size());
    EXPECT_EQ(1, map[COpcSharedString(L"Item")]);
    EXPECT_EQ(0u, map.count(COpcSharedString(L"ITEM")));
    EXPECT_EQ(StringHash(L"Item"), COpcStringHasher()(COpcSharedString(L"Item")));
}

// The duplicate is a separate CoTaskMemAlloc block that the caller frees. Empty input gives null,
// so null here does not mean that memory ran out.
TEST(SharedString, DuplicateText)
{
    TaskMem<WCHAR> copy{OpcDuplicateText(L"abc")};
    ASSERT_NE(nullptr, copy.pointer);
    EXPECT_STREQ(L"abc", copy.pointer);
    EXPECT_EQ(nullptr, OpcDuplicateText(L""));
    EXPECT_EQ(nullptr, OpcDuplicateText(nullptr));
    EXPECT_EQ(nullptr, OpcDuplicateText(COpcSharedString()));
}

TEST(SharedString, CopiesOnManyThreadsKeepTheCount)
{
    const COpcSharedString shared(L"shared text");
    HANDLE threads[4];
    for (HANDLE& thread : threads)
    {
        thread = CreateThread(nullptr, 0, CopyRepeatedly, const_cast<COpcSharedString*>(&shared), 0, nullptr);
        ASSERT_NE(nullptr, thread);
    }
    // TRUE waits for all four threads, so none of them still uses shared when the test returns and
    // destroys it.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(4, threads, TRUE, 60000));
    for (HANDLE thread : threads) CloseHandle(thread);
    EXPECT_STREQ(L"shared text", shared);
    // One more copy after 4 * 20000 * 2 = 160000 taken and dropped references. Had the count
    // drifted low, the block would already be gone by now.
    COpcSharedString last(shared);
    EXPECT_STREQ(L"shared text", last);
}
