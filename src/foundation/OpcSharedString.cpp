#include "foundation/OpcSharedString.h"

#include <objbase.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>

// The text follows the block header in the same CoTaskMemAlloc allocation.
struct COpcSharedString::Block
{
    // Counts the strings that share the block. It is changed with interlocked operations, so those
    // strings may live on different threads.
    volatile LONG references;
    char* narrow;  // UTF-8 copy made on demand, dropped on every write access
    // Points just behind this header, so it is never freed by itself.
    WCHAR* text;
    size_t capacity;  // code units before the terminator
};

namespace
{

size_t TextLength(const WCHAR* text)
{
    return text != nullptr ? wcslen(text) : 0;
}

bool IsWhite(WCHAR c)
{
    return iswspace(c) != 0;
}

}  // namespace

// ---- blocks -----------------------------------------------------------------

COpcSharedString::Block* COpcSharedString::NewBlock(size_t capacity)
{
    // No copy ever comes out shorter or empty: a block that cannot be had throws.
    const size_t maxCapacity = (SIZE_MAX - sizeof(Block)) / sizeof(WCHAR) - 1;
    if (capacity > maxCapacity) throw std::bad_alloc();

    const size_t textBytes = (capacity + 1) * sizeof(WCHAR);
    Block* block = static_cast<Block*>(CoTaskMemAlloc(sizeof(Block) + textBytes));
    if (block == nullptr) throw std::bad_alloc();

    // This first reference belongs to the caller, who passes it on to Attach or gives it up with
    // Release.
    block->references = 1;
    block->narrow = nullptr;
    block->text = reinterpret_cast<WCHAR*>(block + 1);
    block->capacity = capacity;
    // Zeroing everything puts the terminator in place before any text is copied, and makes a
    // reserved buffer read as empty.
    memset(block->text, 0, textBytes);
    return block;
}

COpcSharedString::Block* COpcSharedString::NewBlock(const WCHAR* first, size_t firstLength, const WCHAR* second,
                                                    size_t secondLength)
{
    // Keeps the sum of the two lengths from wrapping round to a small block that the copies below
    // would overrun.
    if (secondLength > SIZE_MAX - firstLength) throw std::bad_alloc();
    if (firstLength + secondLength == 0) return nullptr;
    Block* block = NewBlock(firstLength + secondLength);
    if (firstLength > 0) memcpy(block->text, first, firstLength * sizeof(WCHAR));
    if (secondLength > 0) memcpy(block->text + firstLength, second, secondLength * sizeof(WCHAR));
    return block;
}

void COpcSharedString::AddRef(Block* block)
{
    if (block != nullptr) InterlockedIncrement(&block->references);
}

void COpcSharedString::Release(Block* block)
{
    // Only the string that brings the count to zero goes on; the cached UTF-8 copy is a separate
    // allocation and goes with the block.
    if (block == nullptr || InterlockedDecrement(&block->references) != 0) return;
    CoTaskMemFree(block->narrow);
    CoTaskMemFree(block);
}

void COpcSharedString::Attach(Block* block)
{
    // Takes over the caller's reference without adding one. The old block is released last, when
    // m_block already refers to the new one.
    Block* old = m_block;
    m_block = block;
    Release(old);
}

void COpcSharedString::AssignText(const WCHAR* text, size_t length)
{
    // The new block is built before the old one goes: text may live in it.
    Attach(NewBlock(text, length, nullptr, 0));
}

void COpcSharedString::AssignUtf8(const char* utf8)
{
    if (utf8 == nullptr || *utf8 == 0)
    {
        Attach(nullptr);
        return;
    }
    const int units = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    // The count includes the terminator, so 1 means no text and 0 a failed conversion; both end as
    // the empty string. For "abc" units is 4 and the block holds 3.
    Block* block = units > 1 ? NewBlock(static_cast<size_t>(units - 1)) : nullptr;
    if (block != nullptr && MultiByteToWideChar(CP_UTF8, 0, utf8, -1, block->text, units) != units)
    {
        Release(block);
        block = nullptr;
    }
    Attach(block);
}

// ---- construction and assignment ----------------------------------------------

COpcSharedString::COpcSharedString(const WCHAR* text)
{
    AssignText(text, TextLength(text));
}

COpcSharedString::COpcSharedString(const WCHAR* text, size_t length)
{
    // The length is trusted as given: that many code units must be readable at text. A null text
    // counts as empty whatever the length.
    AssignText(text, text != nullptr ? length : 0);
}

COpcSharedString::COpcSharedString(const char* utf8)
{
    AssignUtf8(utf8);
}

COpcSharedString::COpcSharedString(const GUID& guid)
{
    // The braced form of a GUID has 38 characters, and StringFromGUID2 counts the terminator as
    // well, hence 39.
    WCHAR text[39];
    if (StringFromGUID2(guid, text, 39) == 39) AssignText(text, 38);
}

COpcSharedString::COpcSharedString(const COpcSharedString& other) : m_block(other.m_block)
{
    AddRef(m_block);
}

COpcSharedString::COpcSharedString(COpcSharedString&& other) noexcept : m_block(other.m_block)
{
    other.m_block = nullptr;
}

COpcSharedString::~COpcSharedString()
{
    Release(m_block);
}

COpcSharedString& COpcSharedString::operator=(const COpcSharedString& other)
{
    if (other.m_block != m_block)
    {
        // Attach consumes one reference, so the one for this string is added first; the other
        // string keeps its own.
        AddRef(other.m_block);
        Attach(other.m_block);
    }
    return *this;
}

COpcSharedString& COpcSharedString::operator=(COpcSharedString&& other) noexcept
{
    // Swaps the blocks, so the old text lives on in the other string until that one is changed or
    // destroyed. Moving a string onto itself changes nothing.
    Block* block = other.m_block;
    other.m_block = m_block;
    m_block = block;
    return *this;
}

COpcSharedString& COpcSharedString::operator=(const WCHAR* text)
{
    AssignText(text, TextLength(text));
    return *this;
}

COpcSharedString& COpcSharedString::operator=(const char* utf8)
{
    AssignUtf8(utf8);
    return *this;
}

COpcSharedString& COpcSharedString::operator=(std::nullptr_t)
{
    Attach(nullptr);
    return *this;
}

// ---- access -------------------------------------------------------------------

int COpcSharedString::Length() const
{
    if (m_block == nullptr) return 0;
    // Bounded by the capacity: a writer through GetBuffer cannot run us past the block.
    return static_cast<int>(wcsnlen(m_block->text, m_block->capacity));
}

const WCHAR* COpcSharedString::GetText() const
{
    return m_block != nullptr ? m_block->text : nullptr;
}

WCHAR* COpcSharedString::GetBuffer()
{
    if (m_block == nullptr) return nullptr;
    // The caller may change the text, which would leave the cached copy out of date. Pointers
    // obtained earlier from CachedUtf8 end here, and a writer should call GetBuffer again after
    // any later CachedUtf8.
    DropUtf8Cache();
    return m_block->text;
}

int COpcSharedString::GetCapacity() const
{
    return m_block != nullptr ? static_cast<int>(m_block->capacity) : 0;
}

int COpcSharedString::Compare(const COpcSharedString& other) const
{
    return OpcCompareText(GetText(), other.GetText());
}

bool COpcSharedString::Equals(const WCHAR* text) const
{
    return OpcCompareText(GetText(), text) == 0;
}

int COpcSharedString::Find(const WCHAR* text) const
{
    if (m_block == nullptr || text == nullptr || *text == 0) return -1;
    const WCHAR* found = wcsstr(m_block->text, text);
    return found != nullptr ? static_cast<int>(found - m_block->text) : -1;
}

int COpcSharedString::FindLast(const WCHAR* text) const
{
    if (m_block == nullptr || text == nullptr || *text == 0) return -1;
    const size_t length = static_cast<size_t>(Length());
    const size_t needle = wcslen(text);
    if (needle > length) return -1;
    // Starts at the last place where the needle fits and counts down to 0. Looking for "." in
    // "a.b.c" tests index 4, then finds it at 3.
    for (size_t i = length - needle + 1; i-- > 0;)
    {
        if (wmemcmp(m_block->text + i, text, needle) == 0) return static_cast<int>(i);
    }
    return -1;
}

// ---- producing new text ---------------------------------------------------------

COpcSharedString& COpcSharedString::Append(const COpcSharedString& other)
{
    // Taken first: other may be this string.
    const COpcSharedString tail(other);
    return Append(tail.GetText());
}

COpcSharedString& COpcSharedString::Append(const WCHAR* text)
{
    // The new block is exactly as long as both texts, so each call copies the whole string and
    // room set aside by Reserve is not kept. The old block is released only after the copy, so
    // text may point into it.
    Attach(NewBlock(GetText(), static_cast<size_t>(Length()), text, TextLength(text)));
    return *this;
}

bool COpcSharedString::Reserve(int n)
{
    // The present text is discarded, even when n is negative and the result is false. Zero
    // succeeds and leaves no block.
    Attach(nullptr);
    if (n <= 0) return n == 0;
    Attach(NewBlock(static_cast<size_t>(n)));
    return true;
}

COpcSharedString COpcSharedString::Substring(int start, int count) const
{
    const int length = Length();
    if (count == 0 || start < 0 || start >= length) return COpcSharedString();
    // A negative count, or one beyond the end, takes the rest: from "Device.Tag", start 7 with
    // count -1 or 10 gives "Tag".
    const int available = length - start;
    const int taken = (count < 0 || count > available) ? available : count;
    return COpcSharedString(GetText() + start, static_cast<size_t>(taken));
}

COpcSharedString& COpcSharedString::Trim()
{
    const WCHAR* text = GetText();
    size_t first = 0;
    size_t end = static_cast<size_t>(Length());
    while (first < end && IsWhite(text[first])) ++first;
    while (end > first && IsWhite(text[end - 1])) --end;
    // Builds a new block even when nothing was trimmed, and leaves none when the text was all
    // white space. Strings sharing the old block keep the untrimmed text.
    AssignText(text + first, end - first);
    return *this;
}

template <class TConvert>
COpcSharedString COpcSharedString::ConvertCase(int index, TConvert convert)
{
    if (m_block == nullptr) return COpcSharedString();
    const int length = Length();
    // Index -1 converts the whole text, any other valid index that one character. An index out of
    // range leaves the text as it is.
    if (index < -1 || index >= length) return *this;

    WCHAR* text = GetBuffer();
    const int first = index == -1 ? 0 : index;
    const int end = index == -1 ? length : index + 1;
    for (int i = first; i < end; ++i) text[i] = convert(text[i]);
    return *this;
}

COpcSharedString COpcSharedString::ToLower(int index)
{
    return ConvertCase(index, [](WCHAR c) { return iswupper(c) ? static_cast<WCHAR>(towlower(c)) : c; });
}

COpcSharedString COpcSharedString::ToUpper(int index)
{
    return ConvertCase(index, [](WCHAR c) { return iswlower(c) ? static_cast<WCHAR>(towupper(c)) : c; });
}

// ---- UTF-8 ------------------------------------------------------------------------

char* COpcSharedString::ToUtf8() const
{
    if (m_block == nullptr) return nullptr;
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, m_block->text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return nullptr;
    char* utf8 = static_cast<char*>(CoTaskMemAlloc(static_cast<size_t>(bytes)));
    if (utf8 == nullptr) throw std::bad_alloc();
    if (WideCharToMultiByte(CP_UTF8, 0, m_block->text, -1, utf8, bytes, nullptr, nullptr) != bytes)
    {
        CoTaskMemFree(utf8);
        utf8 = nullptr;
    }
    return utf8;
}

const char* COpcSharedString::CachedUtf8() const
{
    if (m_block == nullptr) return nullptr;
    if (m_block->narrow == nullptr)
    {
        // Readers on several threads may race to fill the cache: one copy wins.
        char* made = ToUtf8();
        // The thread that finds the field still null stores its copy; the others free theirs and
        // return the stored one. If no copy could be made the field stays null, and the next call
        // tries again.
        if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&m_block->narrow), made, nullptr) !=
            nullptr)
        {
            CoTaskMemFree(made);
        }
    }
    return m_block->narrow;
}

void COpcSharedString::DropUtf8Cache()
{
    if (m_block == nullptr) return;
    CoTaskMemFree(m_block->narrow);
    m_block->narrow = nullptr;
}

bool COpcSharedString::ParseGuid(GUID& guid) const
{
    // Cleared first and filled only after every part has parsed, so a failure leaves the zero GUID
    // and never a partial one.
    guid = GUID();
    const char* text = CachedUtf8();
    if (text == nullptr || strlen(text) != 38) return false;

    DWORD data1 = 0, data2 = 0, data3 = 0;
    if (!ParseHex(text + 1, 8, data1) || !ParseHex(text + 10, 4, data2) || !ParseHex(text + 15, 4, data3))
    {
        return false;
    }

    // Offsets of the last eight bytes, two digits each, in the 38-character form. The step from 22
    // to 25 passes over the hyphen at 24.
    static const int bytePositions[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    BYTE data4[8];
    for (int i = 0; i < 8; ++i)
    {
        DWORD byte = 0;
        if (!ParseHex(text + bytePositions[i], 2, byte)) return false;
        data4[i] = static_cast<BYTE>(byte);
    }

    guid.Data1 = data1;
    guid.Data2 = static_cast<WORD>(data2);
    guid.Data3 = static_cast<WORD>(data3);
    memcpy(guid.Data4, data4, sizeof(data4));
    return true;
}

// ---- free functions ----------------------------------------------------------------

COpcSharedString operator+(const COpcSharedString& a, const COpcSharedString& b)
{
    // Shares the block of a for the moment; Append then builds a new one, so a itself is not
    // changed.
    COpcSharedString result(a);
    return result.Append(b);
}

COpcSharedString operator+(const COpcSharedString& a, const WCHAR* b)
{
    COpcSharedString result(a);
    return result.Append(b);
}

COpcSharedString operator+(const WCHAR* a, const COpcSharedString& b)
{
    COpcSharedString result(a);
    return result.Append(b);
}

int OpcCompareText(const WCHAR* a, const WCHAR* b)
{
    if (a == b) return 0;
    // Null and empty are equal to each other and come before any other text.
    if (a == nullptr || *a == 0) return (b == nullptr || *b == 0) ? 0 : -1;
    if (b == nullptr || *b == 0) return 1;
    for (; *a != 0 && *a == *b; ++a, ++b)
    {
    }
    if (*a == *b) return 0;
    // Compares code unit values without regard to language: "Ab" comes before "ab" because 65 is
    // less than 97, and "ab" before "abc" because the terminator is 0.
    return static_cast<unsigned short>(*a) < static_cast<unsigned short>(*b) ? -1 : 1;
}

DWORD StringHash(const WCHAR* text)
{
    return StringHash(text, text != nullptr ? wcslen(text) : 0);
}

DWORD StringHash(const WCHAR* text, size_t length)
{
    // Null and empty compare as equal, so as map keys they must hash alike too.
    if (text == nullptr || length == 0) return 0xFFFFFFFFu;
    DWORD hash = 0;
    // Wraps modulo 2^32. For "ab" it gives 97 * 33 + 98 = 3299.
    for (const WCHAR* end = text + length; text != end; ++text) hash = hash * 33u + static_cast<unsigned short>(*text);
    return hash;
}

bool ParseHex(const char* text, DWORD& value)
{
    return ParseHex(text, text != nullptr ? strlen(text) : 0, value);
}

bool ParseHex(const char* text, size_t length, DWORD& value)
{
    static const char digits[] = "0123456789ABCDEF";
    value = 0;
    // No digits at all parse successfully as 0, for a null text as for an empty one.
    if (text == nullptr) return length == 0;
    DWORD result = 0;
    for (size_t i = 0; i < length; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Tested before the multiplication, so the value cannot overflow: FFFFFFFF passes, while a
        // ninth digit after it is refused. Leading zeros do not count against the limit.
        if (c == 0 || !isxdigit(c) || result > 0x0FFFFFFFu) return false;
        result = result * 16u + static_cast<DWORD>(strchr(digits, toupper(c)) - digits);
    }
    value = result;
    return true;
}

LPWSTR OpcDuplicateText(const WCHAR* text)
{
    const size_t length = TextLength(text);
    if (length == 0) return nullptr;
    LPWSTR copy = static_cast<LPWSTR>(CoTaskMemAlloc((length + 1) * sizeof(WCHAR)));
    if (copy == nullptr) throw std::bad_alloc();
    memcpy(copy, text, (length + 1) * sizeof(WCHAR));
    return copy;
}
