/*
 * Owns one registry handle and offers string-based value access on it. Create and Open both drop
 * the handle held so far, so one object can visit several keys in turn, and the value methods work
 * on whichever key was opened last. Moving hands the handle over, which leaves a single owner to
 * close it. The static deletions start from a parent and a path and need no open object.
 */
#include "proxy/OpcRegKey.h"

#include <utility>

COpcRegKey::~COpcRegKey()
{
    Close();
}

COpcRegKey::COpcRegKey(COpcRegKey&& other) noexcept
    : m_key(std::exchange(other.m_key, nullptr))
{
}

COpcRegKey& COpcRegKey::operator=(COpcRegKey&& other) noexcept
{
    // A self-move would otherwise close the key and leave the object empty.
    if (this != &other)
    {
        Close();
        m_key = std::exchange(other.m_key, nullptr);
    }
    return *this;
}

void COpcRegKey::Close()
{
    if (m_key != nullptr)
    {
        RegCloseKey(m_key);
        m_key = nullptr;
    }
}

LONG COpcRegKey::Create(HKEY parent, const std::wstring& path)
{
    // The call below overwrites m_key, so a handle still held here would leak.
    Close();
    return RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_READ | KEY_WRITE, nullptr, &m_key, nullptr);
}

LONG COpcRegKey::Open(HKEY parent, const std::wstring& path, REGSAM access)
{
    Close();
    return RegOpenKeyExW(parent, path.c_str(), 0, access, &m_key);
}

LONG COpcRegKey::SetString(const std::wstring& name, const std::wstring& value)
{
    // The stored size counts the terminator: "abc" takes (3 + 1) * 2 = 8 bytes.
    const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    return RegSetValueExW(m_key, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(value.c_str()), bytes);
}

bool COpcRegKey::GetString(const std::wstring& name, std::wstring& value) const
{
    const wchar_t* valueName = name.empty() ? nullptr : name.c_str();
    DWORD type = 0;
    DWORD bytes = 0;
    if (RegQueryValueExW(m_key, valueName, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;

    // Registry strings need not be terminated: read into a buffer one unit larger.
    std::wstring buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    // An unterminated value of 6 bytes gets 4 units, so 8 bytes are offered. A value that has
    // outgrown the buffer since the size query makes the second read fail, and the caller gets
    // false.
    bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (RegQueryValueExW(m_key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(&buffer[0]),
                         &bytes) != ERROR_SUCCESS)
        return false;
    // Drops the terminator and the spare unit; text after an embedded null goes too.
    buffer.resize(wcsnlen(buffer.c_str(), buffer.size()));
    value = std::move(buffer);
    return true;
}

LONG COpcRegKey::DeleteValue(const std::wstring& name)
{
    return RegDeleteValueW(m_key, name.empty() ? nullptr : name.c_str());
}

std::vector<std::wstring> COpcRegKey::GetValueNames() const
{
    std::vector<std::wstring> names;
    DWORD count = 0;
    DWORD longest = 0;
    if (RegQueryInfoKeyW(m_key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                         &longest, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return names;

    // The reported length leaves out the terminator, which RegEnumValueW needs room for.
    std::wstring buffer(longest + 1, L'\0');
    for (DWORD index = 0; index < count; ++index)
    {
        // In and out: the previous round left its name's length here, so the capacity is set
        // again.
        DWORD length = static_cast<DWORD>(buffer.size());
        if (RegEnumValueW(m_key, index, &buffer[0], &length, nullptr, nullptr, nullptr, nullptr) ==
            ERROR_SUCCESS)
            names.emplace_back(buffer.c_str(), length);
    }
    return names;
}

bool COpcRegKey::IsEmpty() const
{
    DWORD subKeys = 0;
    DWORD values = 0;
    if (RegQueryInfoKeyW(m_key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                         nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return false;
    return subKeys == 0 && values == 0;
}

LONG COpcRegKey::DeleteTree(HKEY parent, const std::wstring& path)
{
    const LONG result = RegDeleteTreeW(parent, path.c_str());
    return result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : result;
}

void COpcRegKey::DeleteIfEmpty(HKEY parent, const std::wstring& path)
{
    COpcRegKey key;
    if (key.Open(parent, path) != ERROR_SUCCESS || !key.IsEmpty())
        return;
    // A deleted key disappears only when its last handle closes, so this one is released first.
    key.Close();
    RegDeleteKeyW(parent, path.c_str());
}
