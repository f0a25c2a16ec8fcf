/*
 * Keeps one folder path per executable as a string value under a fixed key in HKEY_LOCAL_MACHINE.
 * The constructor turns the executable's path into the value name, and saving, loading and
 * removing all address that same value. Each call opens the key afresh with the access it needs,
 * so a load sees what the registry holds at that moment.
 */
#include "OpcDataFolderSetting.h"

#include <windows.h>

#include <utility>
#include <vector>

namespace
{
    const WCHAR kKey[] = L"SOFTWARE\\OpcHdaFileHost";

    // A registry key, closed with its owner.
    class CRegistryKey
    {
    public:
        ~CRegistryKey()
        {
            if (m_key != nullptr) RegCloseKey(m_key);
        }
        bool Create()
        {
            return RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &m_key, nullptr) ==
                   ERROR_SUCCESS;
        }
        bool Open(REGSAM access)
        {
            return RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, access, &m_key) == ERROR_SUCCESS;
        }
        HKEY Get() const { return m_key; }

    private:
        HKEY m_key = nullptr;
    };
}

COpcDataFolderSetting::COpcDataFolderSetting(std::wstring executablePath) : m_valueName(std::move(executablePath))
{
    // Lower-cased in place, so a path gives the same value name however its case was written.
    CharLowerBuffW(&m_valueName[0], static_cast<DWORD>(m_valueName.size()));
}

bool COpcDataFolderSetting::Save(const std::wstring& folder) const
{
    CRegistryKey key;
    // The byte count includes the terminating null: a folder of 7 characters is stored as 16
    // bytes.
    return key.Create() &&
           RegSetValueExW(key.Get(), m_valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                          static_cast<DWORD>((folder.size() + 1) * sizeof(WCHAR))) == ERROR_SUCCESS;
}

bool COpcDataFolderSetting::Load(std::wstring& folder) const
{
    CRegistryKey key;
    if (!key.Open(KEY_READ)) return false;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key.Get(), m_valueName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    // One zeroed element more than the data needs, because a registry string may be stored without
    // its terminator.
    std::vector<WCHAR> text(size / sizeof(WCHAR) + 1, L'\0');
    if (RegQueryValueExW(key.Get(), m_valueName.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()),
                         &size) != ERROR_SUCCESS)
        return false;
    folder = text.data();
    return !folder.empty();
}

void COpcDataFolderSetting::Remove() const
{
    CRegistryKey key;
    if (key.Open(KEY_SET_VALUE)) RegDeleteValueW(key.Get(), m_valueName.c_str());
}
