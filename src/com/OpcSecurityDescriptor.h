#pragma once

#include <windows.h>

#include <initializer_list>
#include <vector>

// A Win32 error as an HRESULT: a positive code e becomes 0x8007xxxx with the
// low 16 bits of e; zero and negative values (HRESULTs already) pass unchanged.
HRESULT OpcHresultFromWin32(LONG error);

// The calling thread's last Win32 error as an HRESULT (E_FAIL when none is set).
HRESULT OpcLastErrorAsHresult();

// An owned copy of a SID; the empty SID holds nothing.
class COpcSid
{
public:
    COpcSid() = default;

    // Copies the SID; false (and empty) when it is null or invalid.
    bool Assign(PSID sid);

    // A SID built from an identifier authority and up to eight sub-authorities.
    static COpcSid FromAuthority(const SID_IDENTIFIER_AUTHORITY& authority, std::initializer_list<DWORD> subAuthorities);

    static COpcSid Everyone();        // S-1-1-0
    static COpcSid LocalSystem();     // S-1-5-18
    static COpcSid Administrators();  // S-1-5-32-544
    static COpcSid Interactive();     // S-1-5-4

    bool IsEmpty() const { return m_bytes.empty(); }
    PSID Get() const { return IsEmpty() ? nullptr : const_cast<BYTE*>(m_bytes.data()); }
    DWORD GetLength() const { return static_cast<DWORD>(m_bytes.size()); }

    bool Equals(PSID other) const;

private:
    std::vector<BYTE> m_bytes;
};

// The user and primary-group SIDs of a token. Each non-null out argument is
// emptied first and receives its own copy.
HRESULT GetTokenSids(HANDLE token, COpcSid* user, COpcSid* group);

// The same for the process token.
HRESULT GetProcessSids(COpcSid* user, COpcSid* group);

// The same for the calling thread's impersonation token; fails with
// ERROR_NO_TOKEN (as an HRESULT) when the thread impersonates nobody.
HRESULT GetThreadSids(COpcSid* user, COpcSid* group, bool openAsSelf);

// An absolute security descriptor with owned owner, group and DACL, as the
// process-wide COM security takes it.
class COpcSecurityDescriptor
{
public:
    // COM rights of a process's objects: execute, locally and remotely.
    static const DWORD kComExecuteRights = 0x7;  // COM_RIGHTS_EXECUTE | _LOCAL | _REMOTE

    COpcSecurityDescriptor() = default;
    COpcSecurityDescriptor(const COpcSecurityDescriptor&) = delete;
    COpcSecurityDescriptor& operator=(const COpcSecurityDescriptor&) = delete;

    // A fresh descriptor without owner or group and with a present but empty
    // DACL: nobody is admitted until entries are added.
    HRESULT Initialize();

    // Initialize, then owner and group from the thread's token, or from the
    // process token when the thread has none and the fall-back is asked for.
    HRESULT InitializeFromThreadToken(bool defaulted, bool processTokenFallback);

    // The descriptor the server process hands to CoInitializeSecurity: owner
    // and group from the token, and a DACL granting COM execute rights to the
    // process's own user, SYSTEM, Administrators and Interactive users, and to
    // Everyone only when allowEveryone is set, and to each of the accounts.
    HRESULT InitializeForComServer(bool allowEveryone, const std::vector<COpcSid>& accounts = {});

    // Replace the owner or primary group by a copy of the SID (null clears it).
    HRESULT SetOwner(PSID sid, bool defaulted);
    HRESULT SetGroup(PSID sid, bool defaulted);

    // Appends an allow entry with the mask for the SID to the DACL.
    HRESULT Allow(PSID sid, DWORD accessMask);

    // Null until Initialize has succeeded.
    PSECURITY_DESCRIPTOR Get() { return m_initialised ? &m_descriptor : nullptr; }
    PSID GetOwner() const { return m_owner.Get(); }
    PSID GetGroup() const { return m_group.Get(); }

private:
    struct AllowEntry
    {
        COpcSid sid;
        DWORD mask;
    };

    // SetSecurityDescriptorOwner or SetSecurityDescriptorGroup.
    typedef BOOL(WINAPI* SidSetter)(PSECURITY_DESCRIPTOR, PSID, BOOL);

    // Clears the descriptor's SID of that kind, then sets a copy of the SID (null: none).
    HRESULT ReplaceSid(SidSetter set, COpcSid& copy, PSID sid, bool defaulted);

    // Rebuilds the DACL from the entries and sets it on the descriptor.
    HRESULT RebuildDacl();

    SECURITY_DESCRIPTOR m_descriptor = {};
    bool m_initialised = false;
    COpcSid m_owner;
    COpcSid m_group;
    std::vector<AllowEntry> m_entries;
    std::vector<BYTE> m_dacl;
};
