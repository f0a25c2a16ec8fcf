#pragma once

#include <windows.h>

// Matches text against a wildcard pattern of the item-ID filter language:
//   ?       any one character
//   *       any run of characters, including none
//   #       one decimal digit
//   [list]  one character of the list; "a-z" inside is an inclusive range
//   [!list] one character not in the list
// Any other pattern character matches itself; the whole text must be consumed.
// A list without its closing "]" makes the pattern malformed: it matches no text.
// Null text or pattern reads as empty. With caseSensitive false both sides are
// compared in upper case.
bool MatchWildcard(const WCHAR* text, const WCHAR* pattern, bool caseSensitive);
