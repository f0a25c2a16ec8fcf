#include "com/OpcRegistry.h"

#include <objbase.h>

#include <cwchar>
#include <new>
#include <string>
#include <vector>

namespace
{

// Closes a registry key at the end of its scope.
class CRegKey
{
public:
    CRegKey() = default;
    ~CRegKey()
    {
        if (m_key != nullptr) RegCloseKey(m_key);
    }
    // A copy would hold the same handle, and the two destructors would close it twice.
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

    bool Open(HKEY root, const WCHAR* subKey, REGSAM access) { return TryOpen(root, subKey, access) == ERROR_SUCCESS; }

    // Meant for one open per object: a second one would overwrite m_key without closing the first
    // handle.
    LONG TryOpen(HKEY root, const WCHAR* subKey, REGSAM access)
    {
        return RegOpenKeyExW(root, subKey, 0, access, &m_key);
    }

    // Opens the key when it exists and otherwise creates it along with missing parents;
    // non-volatile keys survive a restart.
    bool Create(HKEY root, const WCHAR* subKey, REGSAM access)
    {
        return RegCreateKeyExW(root, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &m_key,
                               nullptr) == ERROR_SUCCESS;
    }

    HKEY Get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

DWORD TextBytes(const WCHAR* text)
{
    // REG_SZ data is measured in bytes and counts the terminator: "abc" gives (3 + 1) * 2 = 8.
    return static_cast<DWORD>((wcslen(text) + 1) * sizeof(WCHAR));
}

} // namespace

bool WriteRegistryValue(HKEY root, const WCHAR* subKey, const WCHAR* valueName, DWORD type, const void* data,
                        DWORD size)
{
    // No value of ours sits on a root key itself.
    if (subKey == nullptr || *subKey == L'\0') return false;
    CRegKey key;
    if (!key.Create(root, subKey, KEY_WRITE)) return false;
    // When this fails, a key created just above stays behind, so false does not mean the registry
    // is unchanged.
    return RegSetValueExW(key.Get(), valueName, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
}

bool WriteRegistryString(HKEY root, const WCHAR* subKey, const WCHAR* valueName, const WCHAR* text)
{
    if (text == nullptr) text = L"";
    return WriteRegistryValue(root, subKey, valueName, REG_SZ, text, TextBytes(text));
}

bool WriteRegistryDword(HKEY root, const WCHAR* subKey, const WCHAR* valueName, DWORD value)
{
    return WriteRegistryValue(root, subKey, valueName, REG_DWORD, &value, sizeof(value));
}


bool ReadRegistryGuid(HKEY root, const WCHAR* subKey, const WCHAR* valueName, GUID& guid)
{
    // Cleared first, so a missing key or value leaves the zero GUID.
    guid = GUID();
    CRegKey key;
    if (subKey == nullptr || *subKey == L'\0' || !key.Open(root, subKey, KEY_READ)) return false;
    WCHAR text[40] = {};  // a braced GUID is 38 characters
    DWORD type = 0;
    // Holds back the last character: 80 - 2 = 78 bytes, room for 38 characters and a terminator.
    // text[39] stays zero and ends data stored without one, while a longer value fails the query.
    DWORD size = sizeof(text) - sizeof(WCHAR);
    // The brace test matters because CLSIDFromString may take other text for a ProgID and look
    // that up. Unlike the string reader, this refuses REG_EXPAND_SZ.
    if (RegQueryValueExW(key.Get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ || text[0] != L'{')
        return false;
    return SUCCEEDED(CLSIDFromString(text, &guid));
}

LONG ReadRegistryBinary(HKEY root, const WCHAR* subKey, const WCHAR* valueName, DWORD maxSize,
                        std::vector<BYTE>& data, DWORD& type)
{
    data.clear();
    if (subKey == nullptr || *subKey == L'\0') return ERROR_INVALID_PARAMETER;
    CRegKey key;
    LONG error = key.TryOpen(root, subKey, KEY_QUERY_VALUE);
    if (error != ERROR_SUCCESS) return error;

    DWORD size = 0;
    error = RegQueryValueExW(key.Get(), valueName, nullptr, &type, nullptr, &size);
    if (error != ERROR_SUCCESS) return error;
    if (size > maxSize) return ERROR_MORE_DATA;
    data.assign(size, 0);
    // A value that grew since its size was asked for is not read past the buffer.
    error = RegQueryValueExW(key.Get(), valueName, nullptr, &type, data.data(), &size);
    if (error != ERROR_SUCCESS)
    {
        data.clear();
        return error;
    }
    data.resize(size);
    return ERROR_SUCCESS;
}

bool ReadRegistryString(HKEY root, const WCHAR* subKey, const WCHAR* valueName, COpcSharedString& text)
{
    CRegKey key;
    if (!key.Open(root, subKey, KEY_READ)) return false;

    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key.Get(), valueName, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;

    // Room for a terminator the stored data may lack.
    std::vector<WCHAR> buffer(size / sizeof(WCHAR) + 1, 0);
    DWORD read = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
    if (RegQueryValueExW(key.Get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &read) !=
        ERROR_SUCCESS)
        return false;
    buffer.back() = L'\0';
    text = COpcSharedString(buffer.data());
    return true;
}

bool DeleteRegistryTree(HKEY root, const WCHAR* subKey)
{
    if (subKey == nullptr) return false;
    const WCHAR* separator = wcsrchr(subKey, L'\\');
    const WCHAR* leaf = (separator != nullptr) ? separator + 1 : subKey;
    if (*leaf == L'\0') return false;

    {
        CRegKey key;
        if (!key.Open(root, subKey, KEY_ALL_ACCESS)) return false;

        DWORD longestName = 0;
        if (RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, nullptr, &longestName, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return false;

        // Always the first child: each deletion moves the next one to index 0.
        std::vector<WCHAR> name(longestName + 1);
        for (;;)
        {
            DWORD length = static_cast<DWORD>(name.size());
            LONG result = RegEnumKeyExW(key.Get(), 0, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
            if (result == ERROR_NO_MORE_ITEMS) break;
            if (result != ERROR_SUCCESS) return false;
            std::wstring child = std::wstring(subKey) + L"\\" + name.data();
            if (!DeleteRegistryTree(root, child.c_str())) return false;
        }
    }

    if (separator == nullptr) return RegDeleteKeyW(root, leaf) == ERROR_SUCCESS;
    const std::wstring parentName(subKey, static_cast<size_t>(separator - subKey));
    CRegKey parent;
    if (!parent.Open(root, parentName.c_str(), KEY_ALL_ACCESS)) return false;
    return RegDeleteKeyW(parent.Get(), leaf) == ERROR_SUCCESS;
}

HRESULT SplitModulePath(const WCHAR* path, COpcSharedString& baseName, COpcSharedString& extension)
{
    baseName = nullptr;
    extension = nullptr;
    if (path == nullptr) return E_UNEXPECTED;
    const WCHAR* separator = wcsrchr(path, L'\\');
    const WCHAR* name = (separator != nullptr) ? separator + 1 : path;
    const WCHAR* dot = wcsrchr(name, L'.');
    if (dot == nullptr || dot == name || dot[1] == L'\0') return E_UNEXPECTED;

    // Both made before either is handed out: a copy that throws leaves neither set.
    const COpcSharedString base(name, static_cast<size_t>(dot - name));
    COpcSharedString upper(dot + 1);
    upper.ToUpper();
    baseName = base;
    extension = upper;
    return S_OK;
}

HRESULT GetModuleNames(HMODULE module, COpcSharedString& path, COpcSharedString& baseName,
                       COpcSharedString& extension)
{
    path = nullptr;
    WCHAR buffer[MAX_PATH + 1] = {};
    DWORD length = GetModuleFileNameW(module, buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return E_UNEXPECTED;
    // The path copied first: a copy that throws leaves none of the three set.
    const COpcSharedString modulePath(buffer);
    HRESULT hr = SplitModulePath(buffer, baseName, extension);
    if (FAILED(hr)) return hr;
    path = modulePath;
    return S_OK;
}
