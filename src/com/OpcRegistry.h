#pragma once

#include <windows.h>

#include "foundation/OpcSharedString.h"

#include <vector>

// Registry primitives of the registration. A null value name means the key's
// default value.

// Creates the key as needed and sets the value; true only when both succeed.
bool WriteRegistryValue(HKEY root, const WCHAR* subKey, const WCHAR* valueName, DWORD type, const void* data,
                        DWORD size);
bool WriteRegistryString(HKEY root, const WCHAR* subKey, const WCHAR* valueName, const WCHAR* text);
bool WriteRegistryDword(HKEY root, const WCHAR* subKey, const WCHAR* valueName, DWORD value);

// A REG_SZ or REG_EXPAND_SZ value (the latter unexpanded); false when the key
// or value is missing or of another type.
bool ReadRegistryString(HKEY root, const WCHAR* subKey, const WCHAR* valueName, COpcSharedString& text);

// A string value holding a GUID in braces. Reads into a buffer of its own, so
// it needs no memory: unregistration relies on it to know a key is ours.
bool ReadRegistryGuid(HKEY root, const WCHAR* subKey, const WCHAR* valueName, GUID& guid);

// A value's bytes and type, when it holds at most maxSize bytes. A Win32
// error code: ERROR_FILE_NOT_FOUND when the key or value is missing,
// ERROR_MORE_DATA when it is larger (nothing is read then). Like the other
// reads, it throws std::bad_alloc when memory runs out.
LONG ReadRegistryBinary(HKEY root, const WCHAR* subKey, const WCHAR* valueName, DWORD maxSize,
                        std::vector<BYTE>& data, DWORD& type);

// Deletes the key with everything below it; false when it does not exist or a
// part of it cannot be deleted.
bool DeleteRegistryTree(HKEY root, const WCHAR* subKey);

// The module's full path, its file name without the last extension, and that
// extension in upper case. E_UNEXPECTED when the name is unavailable or
// either part is empty.
HRESULT GetModuleNames(HMODULE module, COpcSharedString& path, COpcSharedString& baseName,
                       COpcSharedString& extension);

// The same, from a path already known.
HRESULT SplitModulePath(const WCHAR* path, COpcSharedString& baseName, COpcSharedString& extension);
