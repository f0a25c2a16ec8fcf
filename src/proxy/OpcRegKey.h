#pragma once

#include <windows.h>
#include <string>
#include <vector>

// An open registry key that closes itself. Only what the proxy registration
// needs: string values, sub-keys, value enumeration and tree deletion.
class COpcRegKey
{
public:
    COpcRegKey() = default;
    ~COpcRegKey();
    COpcRegKey(const COpcRegKey&) = delete;
    COpcRegKey& operator=(const COpcRegKey&) = delete;
    COpcRegKey(COpcRegKey&& other) noexcept;
    COpcRegKey& operator=(COpcRegKey&& other) noexcept;

    // Win32 error codes, ERROR_SUCCESS on success.
    LONG Create(HKEY parent, const std::wstring& path);
    LONG Open(HKEY parent, const std::wstring& path, REGSAM access = KEY_READ);

    bool IsOpen() const { return m_key != nullptr; }
    HKEY Get() const { return m_key; }

    // An empty name addresses the key's default value.
    LONG SetString(const std::wstring& name, const std::wstring& value);
    // False when the value is missing or not a string.
    bool GetString(const std::wstring& name, std::wstring& value) const;
    LONG DeleteValue(const std::wstring& name);

    // Names of the key's values, in registry order.
    std::vector<std::wstring> GetValueNames() const;
    bool IsEmpty() const;

    // Removes the sub-key and everything below it; a missing key is no error.
    static LONG DeleteTree(HKEY parent, const std::wstring& path);
    // Removes the key only if it has neither sub-keys nor values.
    static void DeleteIfEmpty(HKEY parent, const std::wstring& path);

private:
    void Close();

    HKEY m_key = nullptr;
};
