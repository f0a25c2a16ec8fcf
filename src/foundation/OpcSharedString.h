#pragma once

#include <windows.h>

#include <cstddef>

// The library's string: UTF-16 text in a block that copies share through an
// atomic reference count. Empty and null are the same value (no block).
// Comparisons are exact and case-sensitive over UTF-16 code units.
//
// Operations that produce a different text build a new block, so other
// holders never see the change; only case conversion and writes through
// GetBuffer() act on the shared block in place. A block that cannot be
// allocated throws std::bad_alloc: no copy silently becomes empty.
class COpcSharedString
{
public:
    COpcSharedString() = default;
    COpcSharedString(std::nullptr_t) {}
    COpcSharedString(const WCHAR* text);
    COpcSharedString(const WCHAR* text, size_t length);
    explicit COpcSharedString(const char* utf8);
    explicit COpcSharedString(const GUID& guid);

    COpcSharedString(const COpcSharedString& other);
    COpcSharedString(COpcSharedString&& other) noexcept;
    ~COpcSharedString();

    COpcSharedString& operator=(const COpcSharedString& other);
    COpcSharedString& operator=(COpcSharedString&& other) noexcept;
    COpcSharedString& operator=(const WCHAR* text);
    COpcSharedString& operator=(const char* utf8);
    COpcSharedString& operator=(std::nullptr_t);

    // Number of code units before the terminator; 0 for the empty string.
    int Length() const;
    bool IsEmpty() const { return m_block == nullptr; }

    // The text, or null for the empty string.
    const WCHAR* GetText() const;
    operator const WCHAR*() const { return GetText(); }

    // Writable text of the current block (null when empty). Drops the UTF-8
    // cache; the change is seen by every string sharing the block.
    WCHAR* GetBuffer();
    // Code units the block can hold before its terminator (0 when empty).
    int GetCapacity() const;

    // -1, 0 or 1; empty orders before any text; a shorter prefix orders first.
    int Compare(const COpcSharedString& other) const;
    bool Equals(const WCHAR* text) const;

    // Positions in code units, -1 when absent or when either side is empty.
    int Find(const WCHAR* text) const;
    int FindLast(const WCHAR* text) const;

    COpcSharedString& Append(const COpcSharedString& other);
    COpcSharedString& Append(const WCHAR* text);
    COpcSharedString& operator+=(const COpcSharedString& other) { return Append(other); }
    COpcSharedString& operator+=(const WCHAR* text) { return Append(text); }

    // Replaces the string by a fresh zeroed block for n code units plus the
    // terminator (n = 0 gives the empty string). False for a negative n.
    bool Reserve(int n);

    // count -1 (or past the end) runs to the end of the text.
    COpcSharedString Substring(int start, int count = -1) const;
    // Removes white space (iswspace) at both ends; all-white text becomes empty.
    COpcSharedString& Trim();

    // In place on the shared block; index -1 converts every character, otherwise
    // only the one at index. Returns a string sharing the block.
    COpcSharedString ToLower(int index = -1);
    COpcSharedString ToUpper(int index = -1);

    // New zero-terminated UTF-8 copy allocated with CoTaskMemAlloc (the caller
    // frees it with CoTaskMemFree); null for the empty string or text that does
    // not convert. Throws std::bad_alloc when memory runs out.
    char* ToUtf8() const;

    // Reads the 38-character braced text form; guid is zeroed first.
    bool ParseGuid(GUID& guid) const;

private:
    struct Block;

    explicit COpcSharedString(Block* block) : m_block(block) {}

    static Block* NewBlock(size_t capacity);
    static Block* NewBlock(const WCHAR* first, size_t firstLength, const WCHAR* second, size_t secondLength);
    static void AddRef(Block* block);
    static void Release(Block* block);

    void Attach(Block* block);
    void AssignText(const WCHAR* text, size_t length);
    void AssignUtf8(const char* utf8);
    const char* CachedUtf8() const;
    void DropUtf8Cache();

    template <class TConvert>
    COpcSharedString ConvertCase(int index, TConvert convert);

    Block* m_block = nullptr;
};

// Comparisons built on Compare; the text overloads spare a temporary string
// and keep comparisons with literals unambiguous.
inline bool operator==(const COpcSharedString& a, const COpcSharedString& b) { return a.Compare(b) == 0; }
inline bool operator!=(const COpcSharedString& a, const COpcSharedString& b) { return a.Compare(b) != 0; }
inline bool operator<(const COpcSharedString& a, const COpcSharedString& b) { return a.Compare(b) < 0; }
inline bool operator<(const COpcSharedString& a, const WCHAR* b) { return a.Compare(COpcSharedString(b)) < 0; }
inline bool operator<(const WCHAR* a, const COpcSharedString& b) { return COpcSharedString(a).Compare(b) < 0; }
inline bool operator==(const COpcSharedString& a, const WCHAR* b) { return a.Equals(b); }
inline bool operator!=(const COpcSharedString& a, const WCHAR* b) { return !a.Equals(b); }
inline bool operator==(const WCHAR* a, const COpcSharedString& b) { return b.Equals(a); }
inline bool operator!=(const WCHAR* a, const COpcSharedString& b) { return !b.Equals(a); }

COpcSharedString operator+(const COpcSharedString& a, const COpcSharedString& b);
COpcSharedString operator+(const COpcSharedString& a, const WCHAR* b);
COpcSharedString operator+(const WCHAR* a, const COpcSharedString& b);

// -1, 0 or 1 over unsigned code units, as COpcSharedString::Compare; null and
// empty text are equal and order before any other text.
int OpcCompareText(const WCHAR* a, const WCHAR* b);

// h = h * 33 + code unit over unsigned 32 bits; the empty text hashes to 0xFFFFFFFF.
DWORD StringHash(const WCHAR* text);
// The same over the first length code units (a part of a longer text).
DWORD StringHash(const WCHAR* text, size_t length);

// Hash and equality for standard containers keyed by strings.
struct COpcStringHasher
{
    size_t operator()(const COpcSharedString& text) const { return StringHash(text); }
};

struct COpcStringEqual
{
    bool operator()(const COpcSharedString& a, const COpcSharedString& b) const { return a.Compare(b) == 0; }
};

// Hexadecimal digits (either case) to a 32-bit number. Empty text gives 0;
// any other character, or more value than 32 bits hold, fails.
bool ParseHex(const char* text, DWORD& value);
bool ParseHex(const char* text, size_t length, DWORD& value);

// Copy of the text in CoTaskMemAlloc memory for handing to a client; null for
// null or empty text. Throws std::bad_alloc when memory runs out.
LPWSTR OpcDuplicateText(const WCHAR* text);
