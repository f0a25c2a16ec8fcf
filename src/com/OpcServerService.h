#pragma once

#include <windows.h>

// The Windows service the server registers itself as: started on demand, in a
// process of its own, as the local system account, after RPCSS.

// Creates the service unless one of that name exists already (which stays as it
// is). Nothing is reported: no service control manager, an existing service or
// a failed creation all leave the registration to go on.
void CreateServerService(const WCHAR* serviceName, const WCHAR* displayName, const WCHAR* binaryPath);

// Stops and deletes the service when it runs the program at binaryPath;
// nothing happens when it does not exist or belongs to another program.
void DeleteServerService(const WCHAR* serviceName, const WCHAR* binaryPath);
