#pragma once

// Programs and DLLs built beside the test executable.

#include <windows.h>

#include <string>

namespace OpcTestSupport
{

// The folder of the test executable, with a trailing separator.
inline std::wstring BinaryDirectory()
{
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::wstring full(path);
    return full.substr(0, full.find_last_of(L"\\/") + 1);
}

// Runs the program of that folder with the arguments and waits (a minute at
// most) for its exit status; 0xFFFFFFFF when it cannot be started.
inline DWORD RunProgram(const std::wstring& program, const std::wstring& arguments)
{
    std::wstring command = L"\"" + BinaryDirectory() + program + L"\" " + arguments;
    STARTUPINFOW startup = { sizeof(startup) };
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return 0xFFFFFFFF;
    WaitForSingleObject(process.hProcess, 60000);
    DWORD status = 0xFFFFFFFF;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return status;
}

// Calls an entry point without arguments (DllRegisterServer, say) of a DLL
// of that folder; E_FAIL when the DLL or the entry point is missing.
inline HRESULT CallDllEntry(const std::wstring& dll, const char* entry)
{
    HMODULE module = LoadLibraryW((BinaryDirectory() + dll).c_str());
    if (module == nullptr) return E_FAIL;
    using Entry = HRESULT(STDAPICALLTYPE*)();
    auto function = reinterpret_cast<Entry>(GetProcAddress(module, entry));
    const HRESULT hr = function != nullptr ? function() : E_FAIL;
    FreeLibrary(module);
    return hr;
}

} // namespace OpcTestSupport
