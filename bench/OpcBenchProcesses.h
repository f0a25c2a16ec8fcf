#pragma once

#include "support/ProcessSupport.h"

#include <windows.h>

// The proxy/stub DLL of the build tree, registered in the build's prefix as ./run does.
inline bool OpcBenchRegisterProxy()
{
    HMODULE proxy = ::LoadLibraryW((OpcTestProcess::BinaryDirectory() + L"opchda_ps.dll").c_str());
    if (proxy == nullptr) return false;
    using Entry = HRESULT(STDAPICALLTYPE*)();
    auto registerProxy = reinterpret_cast<Entry>(::GetProcAddress(proxy, "DllRegisterServer"));
    const bool registered = registerProxy != nullptr && SUCCEEDED(registerProxy());
    ::FreeLibrary(proxy);
    return registered;
}

// A host of the build tree (one linking opchda.dll) registered through its -regserver switch.
inline bool OpcBenchRegisterHost(const WCHAR* program)
{
    return OpcBenchRegisterProxy() && OpcTestProcess::RunToEnd(program, L"-regserver") == 0;
}

// Ends the first running process of the image (a COM local server that outlives its clients).
inline void OpcBenchEndProcess(const WCHAR* image)
{
    OpcTestProcess::COpcOwnedHandle process = OpcTestProcess::OpenProcessByImage(image);
    if (process) ::TerminateProcess(process.get(), 0);
}
