#pragma once

// What a client of this process's own server sees of the historian's status.
// A host may be its own client: once its module thread has registered the
// server's class object, a local-server activation from any other thread of
// the process finds it there, with no registry entry.
#include <windows.h>

#include "opchda.h"

#include <string>

struct HostStatus
{
    HRESULT result = E_FAIL;   // of the activation, then of GetHistorianStatus
    OPCHDA_SERVERSTATUS state = OPCHDA_DOWN;
    WORD major = 0;
    WORD minor = 0;
    WORD build = 0;
    bool hasVendor = false;    // a null vendor text is not an empty one
    std::wstring vendor;

    // "major.minor.build", as clients print it.
    std::wstring VersionText() const;
};

// Activates the server class this process serves (tried for up to patience
// milliseconds, since the module thread may still be registering it), reads
// the status and releases everything it received.
HostStatus QueryOwnServerStatus(DWORD patience);

// Ends the module's message loop and waits for its thread; false when the
// thread did not end within patience milliseconds.
bool EndOwnServer(HANDLE moduleThread, DWORD patience);

// The status of a server that answered, as a small UTF-16 file: a line with
// the state and the version, then the vendor line unless the vendor is null.
bool SaveHostStatus(const std::wstring& path, const HostStatus& status);
bool LoadHostStatus(const std::wstring& path, HostStatus& status);
