/*
 * Converts between the bytes of a security descriptor in the registry and a plain list of entries
 * that tests can compare with vector equality. ReadDescriptor chains ReadBytes and Decode; in the
 * other direction MakeDescriptor turns entries into bytes that WriteBytes can store. Entries keep
 * the order of the access control list, so a comparison checks the order too. A missing value is
 * not reported as an error: it yields no bytes, which decode to a result that is not valid and has
 * no entries.
 */
#pragma once

// The launch and access permissions as the tests read them back: the stored
// value decoded through the system's own security functions, entry by entry.

#include "ModuleTestSupport.h"

#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace OpcDcomTest {

const WCHAR kEveryone[] = L"S-1-1-0";
const WCHAR kSystem[] = L"S-1-5-18";
const WCHAR kSelf[] = L"S-1-5-10";
const WCHAR kAdministrators[] = L"S-1-5-32-544";
const WCHAR kUsers[] = L"S-1-5-32-545";
const WCHAR kInteractive[] = L"S-1-5-4";

// One access control entry: SID string, type, flags, mask.
struct Entry
{
    std::wstring sid;
    BYTE type;
    BYTE flags;
    DWORD mask;

    // Flags count as well, so an inherited or inheritable entry differs from one made by Allow or
    // Deny, which set them to 0.
    bool operator==(const Entry& other) const
    {
        return sid == other.sid && type == other.type && flags == other.flags && mask == other.mask;
    }
};

inline Entry Allow(const std::wstring& sid, DWORD mask) { return Entry{ sid, ACCESS_ALLOWED_ACE_TYPE, 0, mask }; }
inline Entry Deny(const std::wstring& sid, DWORD mask) { return Entry{ sid, ACCESS_DENIED_ACE_TYPE, 0, mask }; }

// GoogleTest finds this by argument-dependent lookup for its failure messages, so it must stay in
// the namespace of Entry.
inline std::ostream& operator<<(std::ostream& out, const Entry& entry)
{
    out << (entry.type == ACCESS_ALLOWED_ACE_TYPE ? "allow " : entry.type == ACCESS_DENIED_ACE_TYPE ? "deny " : "type ")
        << std::string(entry.sid.begin(), entry.sid.end()) << " flags " << int(entry.flags) << " mask " << entry.mask;
    return out;
}

// Text for a null or unconvertible SID is "(none)". The system allocates the string, so it is
// copied and then released with LocalFree.
inline std::wstring SidText(PSID sid)
{
    LPWSTR text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return L"(none)";
    std::wstring result(text);
    LocalFree(text);
    return result;
}

// The raw bytes of a value, empty when it is missing.
inline std::vector<BYTE> ReadBytes(const std::wstring& key, const WCHAR* value, DWORD* type = nullptr)
{
    HKEY handle = nullptr;
    std::vector<BYTE> bytes;
    // This early return leaves the caller's type variable as it was.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return bytes;
    DWORD size = 0;
    DWORD kind = 0;
    // The first query has no buffer and yields only the size; the second fills the buffer and may
    // report fewer bytes, which the last resize cuts to.
    if (RegQueryValueExW(handle, value, nullptr, &kind, nullptr, &size) == ERROR_SUCCESS)
    {
        bytes.resize(size);
        RegQueryValueExW(handle, value, nullptr, &kind, bytes.data(), &size);
        bytes.resize(size);
    }
    if (type != nullptr) *type = kind;
    RegCloseKey(handle);
    return bytes;
}

inline bool WriteBytes(const std::wstring& key, const WCHAR* value, DWORD type, const std::vector<BYTE>& bytes)
{
    HKEY handle = nullptr;
    // Creates the key when it is absent, so a test can plant a value before any registration
    // exists.
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const bool written = RegSetValueExW(handle, value, 0, type, bytes.data(), static_cast<DWORD>(bytes.size())) ==
                         ERROR_SUCCESS;
    RegCloseKey(handle);
    return written;
}

// A stored descriptor as the system reads it.
struct StoredDescriptor
{
    bool valid = false;
    bool daclPresent = false;
    std::wstring owner;
    std::wstring group;
    std::vector<Entry> entries;
};

inline StoredDescriptor Decode(const std::vector<BYTE>& bytes)
{
    StoredDescriptor result;
    if (bytes.empty()) return result;
    auto* descriptor = const_cast<BYTE*>(bytes.data());
    // The length the descriptor claims must fit into the bytes that were read; otherwise the
    // result stays invalid.
    if (!IsValidSecurityDescriptor(descriptor) || GetSecurityDescriptorLength(descriptor) > bytes.size())
        return result;
    PSID owner = nullptr;
    PSID group = nullptr;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    GetSecurityDescriptorGroup(descriptor, &group, &defaulted);
    result.owner = SidText(owner);
    result.group = SidText(group);
    BOOL present = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return result;
    result.daclPresent = present != FALSE;
    // A null list that is present skips the loop and still ends as valid without entries, just as
    // an empty list does.
    for (DWORD index = 0; dacl != nullptr && index < dacl->AceCount; ++index)
    {
        void* ace = nullptr;
        if (!GetAce(dacl, index, &ace)) return result;
        // Allowed and denied entries share one layout of header, mask and SID, so this cast serves
        // both.
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        result.entries.push_back(Entry{ SidText(&allowed->SidStart), allowed->Header.AceType, allowed->Header.AceFlags,
                                        allowed->Mask });
    }
    result.valid = true;
    return result;
}

inline StoredDescriptor ReadDescriptor(const std::wstring& key, const WCHAR* value)
{
    return Decode(ReadBytes(key, value));
}

// A self-relative descriptor with the entries, through the system's functions.
inline std::vector<BYTE> MakeDescriptor(const std::vector<Entry>& entries, bool withDacl = true)
{
    // The absolute form holds pointers to its parts, while a registry value needs one block, hence
    // the conversion at the end.
    SECURITY_DESCRIPTOR absolute;
    InitializeSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION);
    // An entry for a SID such as Administrators takes 24 bytes, so about 42 fit after the 8-byte
    // header.
    std::vector<BYTE> acl(1024);
    std::vector<std::vector<BYTE>> sids;
    InitializeAcl(reinterpret_cast<PACL>(acl.data()), static_cast<DWORD>(acl.size()), ACL_REVISION);
    for (const Entry& entry : entries)
    {
        PSID sid = nullptr;
        ConvertStringSidToSidW(entry.sid.c_str(), &sid);
        if (entry.type == ACCESS_ALLOWED_ACE_TYPE)
            AddAccessAllowedAceEx(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, entry.flags, entry.mask, sid);
        else
            AddAccessDeniedAceEx(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, entry.flags, entry.mask, sid);
        // Adding an entry copies the SID into the list, so it can be freed here.
        LocalFree(sid);
    }
    if (withDacl) SetSecurityDescriptorDacl(&absolute, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE);
    DWORD size = 0;
    // Fails by design for want of a buffer and reports the size needed.
    MakeSelfRelativeSD(&absolute, nullptr, &size);
    std::vector<BYTE> bytes(size);
    MakeSelfRelativeSD(&absolute, bytes.data(), &size);
    return bytes;
}

// The process's user as a SID string.
inline std::wstring ProcessUser()
{
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    // The SID pointer in TOKEN_USER points into this same buffer, so the text must be made before
    // it goes out of scope. Zeroed, it gives a null SID if the query fails.
    BYTE buffer[256] = {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size);
    CloseHandle(token);
    return SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

} // namespace OpcDcomTest
