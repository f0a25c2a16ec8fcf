/*
 * Pins down the pattern language of MatchWildcard with a table of text and pattern pairs, run as
 * one parameterized test. A pattern has to cover the whole text, and the table spans literals,
 * case, single characters, stars and bracket lists. A separate test checks that many stars on a
 * long text still finish in reasonable time.
 */
#include <gtest/gtest.h>

#include "historian/OpcWildcard.h"

namespace
{

// Either pointer may be null, which counts as an empty string: null matches "", but "a" does not
// match null.
struct WildcardCase
{
    const WCHAR* text;
    const WCHAR* pattern;
    bool caseSensitive;
    bool expected;
};

class WildcardTest : public ::testing::TestWithParam<WildcardCase>
{
};

TEST_P(WildcardTest, Matches)
{
    const WildcardCase& c = GetParam();
    EXPECT_EQ(c.expected, MatchWildcard(c.text, c.pattern, c.caseSensitive))
        << "text '" << (c.text ? c.text : L"(null)") << "' pattern '"
        << (c.pattern ? c.pattern : L"(null)") << "'";
}

// Some rows need care. For "abcbd" and "a*b?" the star first takes nothing, leaving "bd" over, and
// must grow to "bc" before the match ends with the text. "[0-35-9]" is two ranges, 0 to 3 and 5 to
// 9, so 4 fails.
const WildcardCase kCases[] = {
    // Literals and the whole text rule.
    {L"Temp", L"Temp", true, true},
    {L"Temp", L"Tem", true, false},
    {L"Tem", L"Temp", true, false},
    {L"", L"", true, true},
    {nullptr, L"", true, true},
    {L"", nullptr, true, true},
    {L"a", nullptr, true, false},
    // Case handling.
    {L"Temp", L"temp", true, false},
    {L"Temp", L"temp", false, true},
    {L"B", L"b*", false, true},
    {L"b", L"[A-C]", false, true},
    {L"b", L"[A-C]", true, false},
    {L"\u00e4u\u00dfere", L"\u00c4*", false, true},
    {L"\u03c9", L"[\u0391-\u03a9]", false, true},
    {L"\u00e4", L"\u00c4", true, false},
    // ? and #.
    {L"A1", L"A?", true, true},
    {L"A", L"A?", true, false},
    {L"A7", L"A#", true, true},
    {L"Ax", L"A#", true, false},
    // * runs, including none, and backtracking.
    {L"", L"*", true, true},
    {L"abc", L"*", true, true},
    {L"abc", L"a*", true, true},
    {L"abc", L"*c", true, true},
    {L"abc", L"a*c", true, true},
    {L"ac", L"a*c", true, true},
    {L"abcbd", L"a*b?", true, true},
    {L"abcbd", L"a*bc", true, false},
    {L"mississippi", L"m*iss*ppi", true, true},
    {L"mississippi", L"m*iss*x", true, false},
    {L"abc", L"**c", true, true},
    // Character lists, ranges and negation.
    {L"b", L"[abc]", true, true},
    {L"d", L"[abc]", true, false},
    {L"m", L"[a-z]", true, true},
    {L"M", L"[a-z]", true, false},
    {L"d", L"[!abc]", true, true},
    {L"a", L"[!abc]", true, false},
    {L"5", L"[0-35-9]", true, true},
    {L"4", L"[0-35-9]", true, false},
    {L"-", L"[a-]", true, true},
    {L"x1", L"[w-y]#", true, true},
    {L"b", L"[]", true, false},
    {L"b", L"[!]", true, true},
    {L"[", L"[[]", true, true},
    // Unclosed lists make the pattern malformed: nothing matches.
    {L"a", L"[a", true, false},
    {L"[a", L"[a", true, false},
    {L"ab", L"a[!b", true, false},
    {L"x", L"*[", true, false},
};

INSTANTIATE_TEST_SUITE_P(Patterns, WildcardTest, ::testing::ValuesIn(kCases));

TEST(WildcardPerformance, ManyStarsOnLongTextFinishes)
{
    // A naive recursive matcher takes exponential time here.
    std::wstring text(2000, L'a');
    std::wstring pattern;
    for (int i = 0; i < 30; ++i) pattern += L"*a";
    pattern += L"b";
    // The text has no b, so a naive matcher would try every way to spread 30 a's over 2000.
    EXPECT_FALSE(MatchWildcard(text.c_str(), pattern.c_str(), true));
    // With one b added, the stars absorb the 1970 spare a's.
    EXPECT_TRUE(MatchWildcard((text + L"b").c_str(), pattern.c_str(), true));
}

} // namespace
