#pragma once

// The launch and access permissions stored under an AppID: self-relative
// security descriptors in REG_BINARY values, edited one account at a time.
// Every operation returns a Win32 error code, 0 on success; a stored value
// that is not a descriptor we can read is reported and left as it is.

#include <windows.h>

#include <vector>

#include "com/OpcSecurityDescriptor.h"
#include "foundation/OpcSharedString.h"

// COM rights of launch and access masks.
const DWORD kOpcComRightsExecute = 0x1;
const DWORD kOpcComRightsExecuteLocal = 0x2;
const DWORD kOpcComRightsExecuteRemote = 0x4;
const DWORD kOpcComRightsActivateLocal = 0x8;
const DWORD kOpcComRightsActivateRemote = 0x10;
const DWORD kOpcComAccessRights = 0x7;   // execute, locally and remotely
const DWORD kOpcComLaunchRights = 0x1F;  // every right

// Which permission a descriptor holds; decides the entries of a new one.
const DWORD kOpcLaunchPermissionType = 16;  // "LaunchPermission"
const DWORD kOpcAccessPermissionType = 32;  // "AccessPermission"

// ACE type selectors of the update and removal: allow, deny, or any of
// allow, deny and audit.
const int kOpcAllowAceType = ACCESS_ALLOWED_ACE_TYPE;
const int kOpcDenyAceType = ACCESS_DENIED_ACE_TYPE;
const int kOpcAnyAceType = -1;

// The longest account name or SID string taken, in characters: a qualified
// name (domain\user) fits with room to spare.
const size_t kOpcMaxPrincipalLength = 512;

// The largest stored descriptor read: two full ACLs and two SIDs.
const DWORD kOpcMaxStoredDescriptorSize = 0x20400;

// The SID of an account: a well-known name (Everyone, Administrators, ...
// in any letter case), a SID string ("S-1-5-32-545"), or a name the account
// database knows (ERROR_NONE_MAPPED when it does not).
LONG GetPrincipalSid(const WCHAR* principal, COpcSid& sid);

// The accounts of a configuration list: names or SID strings separated by
// ";" (no account name contains one), blanks around them ignored. At most
// kOpcMaxPrincipals entries of at most kOpcMaxPrincipalLength characters;
// ERROR_INVALID_PARAMETER for a longer list or name.
const size_t kOpcMaxPrincipals = 64;
LONG ParsePrincipalList(const WCHAR* text, std::vector<COpcSharedString>& principals);

// The SIDs of the accounts, in order; the first that cannot be resolved is
// named on stderr with what it was wanted for, and its error returned.
LONG ResolvePrincipals(const std::vector<COpcSharedString>& principals, const WCHAR* purpose,
                       std::vector<COpcSid>& sids);

// Names the account that cannot be given what it was wanted for on stderr.
void ReportPrincipalError(const WCHAR* purpose, const WCHAR* principal, LONG error);

// Grants (set, permit), denies (set, !permit) or takes away (!set) the
// account's rights in the AppID's "AccessPermission" or "LaunchPermission".
// A grant that a deny entry of the same account still blocks is written and
// reported with ERROR_ACCESS_DENIED.
LONG ChangeAppIDAccessACL(const WCHAR* appId, const WCHAR* principal, bool set, bool permit, DWORD accessMask);
LONG ChangeAppIDLaunchACL(const WCHAR* appId, const WCHAR* principal, bool set, bool permit, DWORD accessMask);

// What a registration grants one account under the AppID: access (execute
// locally and remotely) and launch (every right); on legacy systems, whose
// DCOM knows only execute, that right, and Everyone on an AppID without a
// stored permission gets the legacy descriptor.
LONG GrantAppIDPermissions(const WCHAR* appId, const WCHAR* principal);

// One entry for the account: allow entries go last, deny entries first. A
// missing value, or a descriptor without a DACL, starts from the default
// entries of its type (an allow for an account among them replaces its one).
LONG AddPrincipalToNamedValueSD(HKEY root, const WCHAR* key, const WCHAR* value, const WCHAR* principal, bool permit,
                                DWORD accessMask, DWORD descriptorType);

// Adds the rights to the account's entries of the ACE type, or with remove
// takes them out (an entry left without rights goes; an allow entry left
// with any right keeps the execute right it needs). Nothing to do is success.
LONG UpdatePrincipalInNamedValueSD(HKEY root, const WCHAR* key, const WCHAR* value, const WCHAR* principal,
                                   DWORD accessMask, bool remove, int aceType);

// Deletes the account's entries of the ACE type. Nothing to do is success.
LONG RemovePrincipalFromNamedValueSD(HKEY root, const WCHAR* key, const WCHAR* value, const WCHAR* principal,
                                     int aceType);

// The version of Windows, as far as the DCOM security model depends on it.
struct OpcOsVersion
{
    DWORD major;
    DWORD minor;
    WORD servicePackMajor;
};

// True for the systems whose DCOM knows only the execute right: before
// Windows 2000, Windows 2000, XP before SP2 and Server 2003 without a service pack.
bool IsLegacyDcomSecurity(const OpcOsVersion& version);

// The same for the running system, or for the version a test put in place.
bool IsLegacyDcomSecurity();

// Makes IsLegacyDcomSecurity() see another system while it lives (tests).
class COpcOsVersionOverride
{
public:
    explicit COpcOsVersionOverride(const OpcOsVersion& version);
    ~COpcOsVersionOverride();
    COpcOsVersionOverride(const COpcOsVersionOverride&) = delete;
    COpcOsVersionOverride& operator=(const COpcOsVersionOverride&) = delete;
};

// The permission descriptor for legacy systems: Everyone may execute, the
// process's user is owner and group. 108 bytes for a domain-style user SID.
LONG BuildLegacyDcomDescriptor(std::vector<BYTE>& descriptor);
