#pragma once

// Helpers of the marshalling tests: the build tree's binaries beside the test
// executable, the proxy DLL's entry points and plain registry access.

#include "MarshalTestData.h"

#include <string>

namespace MarshalTest {

// {6A968ABD-AC9E-425A-9492-99EFF79D2372}: the proxy/stub factory class of opchda_ps.dll.
const wchar_t* const ProxyClsidText = L"{6A968ABD-AC9E-425A-9492-99EFF79D2372}";

inline std::wstring GuidText(const GUID& guid)
{
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, ARRAYSIZE(text));
    return text;
}

inline std::wstring BinaryDirectory()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring directory(path);
    return directory.substr(0, directory.find_last_of(L"\\/") + 1);
}

// A string value of the key (name null: the default value).
inline bool ReadValue(const std::wstring& path, const wchar_t* name, std::wstring& value)
{
    wchar_t buffer[1024] = {};
    DWORD bytes = sizeof(buffer) - sizeof(wchar_t);
    if (RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &bytes) !=
        ERROR_SUCCESS)
        return false;
    value = buffer;
    return true;
}

inline bool ReadDefault(const std::wstring& path, std::wstring& value)
{
    return ReadValue(path, nullptr, value);
}

inline bool KeyExists(const std::wstring& path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

inline LONG WriteDefault(const std::wstring& path, const std::wstring& value)
{
    HKEY key = nullptr;
    LONG result = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS)
        return result;
    result = RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return result;
}

inline void DeleteTree(const std::wstring& path)
{
    RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
}

inline std::wstring InterfaceKey(const IID& iid)
{
    return L"Interface\\" + GuidText(iid);
}

inline std::wstring ProxyStubKey(const IID& iid)
{
    return InterfaceKey(iid) + L"\\ProxyStubClsid32";
}

// opchda_ps.dll of the build tree, loaded for its registration entry point
// and its message table. Tests never unregister it: other test programs
// marshal through it at the same time.
class CProxyDll
{
public:
    CProxyDll() : m_module(LoadLibraryW((BinaryDirectory() + ProxyDllName).c_str())) {}
    ~CProxyDll()
    {
        if (m_module != nullptr)
            FreeLibrary(m_module);
    }
    CProxyDll(const CProxyDll&) = delete;
    CProxyDll& operator=(const CProxyDll&) = delete;

    HMODULE Module() const { return m_module; }
    HRESULT Register() const { return Call("DllRegisterServer"); }

private:
    HRESULT Call(const char* entry) const
    {
        using Entry = HRESULT(STDAPICALLTYPE*)();
        auto function = m_module != nullptr ? reinterpret_cast<Entry>(GetProcAddress(m_module, entry)) : nullptr;
        return function != nullptr ? function() : E_FAIL;
    }

    HMODULE m_module;
};

} // namespace MarshalTest
