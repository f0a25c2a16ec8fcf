#pragma once

// What the server process leaves on the machine, as its tests look at it: the
// registry under HKEY_CLASSES_ROOT, Windows services and the configuration file.

#include "com/OpcRegistry.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace OpcModuleTest {

// A string value, "(missing)" when the key or value is missing or not a string.
inline std::wstring Read(const std::wstring& key, const WCHAR* value = nullptr)
{
    COpcSharedString text;
    if (!ReadRegistryString(HKEY_CLASSES_ROOT, key.c_str(), value, text)) return L"(missing)";
    return text.IsEmpty() ? std::wstring() : std::wstring(text.GetText());
}

// One string value as a registration writes it: key, value name (null: the default value), data.
struct RegistryRow
{
    std::wstring key;
    const WCHAR* value;
    std::wstring data;
};

inline void ExpectRegistryRows(const std::vector<RegistryRow>& rows)
{
    for (const RegistryRow& row : rows)
        EXPECT_EQ(row.data, Read(row.key, row.value)) << row.key << " " << (row.value ? row.value : L"(default)");
}

// A REG_DWORD value, 0xFFFFFFFF when it cannot be read.
inline DWORD ReadDword(const std::wstring& key, const WCHAR* value)
{
    DWORD data = 0;
    DWORD size = sizeof(data);
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return 0xFFFFFFFF;
    if (RegQueryValueExW(handle, value, nullptr, nullptr, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS)
        data = 0xFFFFFFFF;
    RegCloseKey(handle);
    return data;
}

inline bool KeyExists(const std::wstring& key)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    RegCloseKey(handle);
    return true;
}

inline bool ValueExists(const std::wstring& key, const WCHAR* value)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    const bool exists = RegQueryValueExW(handle, value, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(handle);
    return exists;
}

// Whether the service exists, with its binary path and start type when asked for.
inline bool ServiceExists(const WCHAR* name, std::wstring* binaryPath = nullptr, DWORD* startType = nullptr)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return false;
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_CONFIG);
    const bool exists = service != nullptr;
    if (exists && (binaryPath != nullptr || startType != nullptr))
    {
        std::vector<BYTE> buffer(8192);
        DWORD needed = 0;
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed))
        {
            if (binaryPath != nullptr) *binaryPath = config->lpBinaryPathName;
            if (startType != nullptr) *startType = config->dwStartType;
        }
    }
    if (service != nullptr) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return exists;
}

// The full path of a loaded module (null: this executable).
inline std::wstring ModulePath(HMODULE module)
{
    WCHAR path[MAX_PATH] = {};
    GetModuleFileNameW(module, path, MAX_PATH);
    return path;
}

// Replaces the file's content with the bytes of the text.
inline bool WriteFileText(const std::wstring& path, const std::string& text)
{
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool complete = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                          written == text.size();
    CloseHandle(file);
    return complete;
}

// The file's bytes; empty when it cannot be read.
inline std::string ReadFileText(const std::wstring& path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::string();
    std::string text(GetFileSize(file, nullptr), '\0');
    DWORD read = 0;
    if (!text.empty()) ReadFile(file, &text[0], static_cast<DWORD>(text.size()), &read, nullptr);
    CloseHandle(file);
    text.resize(read);
    return text;
}

} // namespace OpcModuleTest
