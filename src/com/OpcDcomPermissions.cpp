#include "com/OpcDcomPermissions.h"

#include "com/OpcRegistry.h"
#include "com/OpcRelativeDescriptor.h"
#include "com/OpcStartupReport.h"
#include "foundation/OpcBoundaryGuard.h"

#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <cwchar>
#include <new>
#include <string>

namespace
{

// The COM rights below execute: an allow entry holding any of them needs
// execute as well to mean anything.
const DWORD kComRightsBeyondExecute = kOpcComRightsExecuteLocal | kOpcComRightsExecuteRemote |
                                      kOpcComRightsActivateLocal | kOpcComRightsActivateRemote;
// The low 16 bits of an access mask are the object-specific rights, and COM's rights lie there.
// Standard and generic rights sit above them, so an entry holding only those counts as having no
// COM rights.
const DWORD kLowRights = 0xFFFF;

// How much of the AppID key text we form: "APPID\" and a braced GUID fit.
const size_t kMaxAppIdKeyLength = 255;

// A SID spelled out as numbers, so that these names resolve without the account database and
// whatever language Windows names the accounts in. Administrators, for example, becomes
// S-1-5-32-544 and Everyone S-1-1-0.
struct WellKnownPrincipal
{
    const WCHAR* name;
    BYTE authority;  // the last byte of the identifier authority
    // Either 1 or 2. With 1 the second sub-authority is only filler and must not reach the SID, as
    // a trailing zero would make it a different one.
    BYTE count;
    DWORD subAuthorities[2];
};

const WellKnownPrincipal kWellKnownPrincipals[] = {
    { L"Administrators", 5, 2, { SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS } },
    { L"Power Users", 5, 2, { SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_POWER_USERS } },
    { L"Everyone", 1, 1, { SECURITY_WORLD_RID, 0 } },
    { L"System", 5, 1, { SECURITY_LOCAL_SYSTEM_RID, 0 } },
    { L"Self", 5, 1, { SECURITY_PRINCIPAL_SELF_RID, 0 } },
    { L"Anonymous", 5, 1, { SECURITY_ANONYMOUS_LOGON_RID, 0 } },
    { L"Interactive", 5, 1, { SECURITY_INTERACTIVE_RID, 0 } },
};

// The entries a new descriptor of each type starts with.
struct DefaultEntry
{
    // Resolved through GetPrincipalSid, whose table is compared without regard to case: "SYSTEM"
    // and "SELF" here find the rows "System" and "Self".
    const WCHAR* principal;
    DWORD mask;
};
const DefaultEntry kLaunchDefaults[] = { { L"SYSTEM", 31 }, { L"Administrators", 31 }, { L"Interactive", 31 } };
// In COM's rights bits 3 is execute and execute local, and 7 adds execute remote: the system
// account starts with local access only, while SELF has both.
const DefaultEntry kAccessDefaults[] = { { L"SYSTEM", 3 }, { L"SELF", 7 } };

COpcSid WellKnownSid(const WellKnownPrincipal& principal)
{
    // The identifier authority is six bytes with the most significant first, so a value below 256
    // goes in the last one.
    const SID_IDENTIFIER_AUTHORITY authority = { { 0, 0, 0, 0, 0, principal.authority } };
    if (principal.count == 1) return COpcSid::FromAuthority(authority, { principal.subAuthorities[0] });
    return COpcSid::FromAuthority(authority, { principal.subAuthorities[0], principal.subAuthorities[1] });
}

// An empty text stops at the first comparison, so the second character is read only when there is
// one. A name that starts with "S-" is taken as a SID and is not looked up as an account if the
// conversion fails.
bool IsSidString(const WCHAR* text)
{
    return (text[0] == L'S' || text[0] == L's') && text[1] == L'-';
}

LONG SidFromString(const WCHAR* text, COpcSid& sid)
{
    PSID converted = nullptr;
    if (!ConvertStringSidToSidW(text, &converted)) return ERROR_INVALID_SID;
    const bool copied = sid.Assign(converted);
    // The converted SID is allocated by Windows and has to be freed here, after Assign has read it
    // and whether or not Assign succeeded.
    LocalFree(converted);
    return copied ? ERROR_SUCCESS : ERROR_INVALID_SID;
}

// Asks Windows for the account, starting on the local machine. The SID buffer has the largest size
// a SID can have, so the one retry is for a long domain name, which the call insists on returning
// although it is not used here.
LONG SidFromAccountDatabase(const WCHAR* name, COpcSid& sid)
{
    BYTE buffer[SECURITY_MAX_SID_SIZE] = {};
    DWORD sidSize = sizeof(buffer);
    std::vector<WCHAR> domain(256, L'\0');
    DWORD domainSize = static_cast<DWORD>(domain.size());
    SID_NAME_USE use;
    if (!LookupAccountNameW(nullptr, name, buffer, &sidSize, domain.data(), &domainSize, &use))
    {
        const LONG error = static_cast<LONG>(GetLastError());
        // Only the domain name can outgrow its buffer: a SID never exceeds the maximum.
        if (error != ERROR_INSUFFICIENT_BUFFER || sidSize > sizeof(buffer) || domainSize > 0x8000) return error;
        domain.assign(domainSize + 1, L'\0');
        domainSize = static_cast<DWORD>(domain.size());
        // The failed call may have changed both sizes, so each is set again to what its buffer
        // really holds before the retry.
        sidSize = sizeof(buffer);
        if (!LookupAccountNameW(nullptr, name, buffer, &sidSize, domain.data(), &domainSize, &use))
            return static_cast<LONG>(GetLastError());
    }
    return sid.Assign(buffer) ? ERROR_SUCCESS : ERROR_INVALID_SID;
}

// The value of an AppID permission, read and checked. ERROR_FILE_NOT_FOUND
// when the key or the value is missing.
LONG ReadNamedDescriptor(HKEY root, const WCHAR* key, const WCHAR* value, COpcRelativeDescriptor& descriptor)
{
    std::vector<BYTE> bytes;
    DWORD type = REG_NONE;
    const LONG error = ReadRegistryBinary(root, key, value, kOpcMaxStoredDescriptorSize, bytes, type);
    if (error == ERROR_MORE_DATA) return ERROR_INVALID_SECURITY_DESCR;  // larger than any descriptor
    if (error != ERROR_SUCCESS) return error;
    // The type is looked at only after a successful read, as it says nothing otherwise. A value of
    // another type is refused rather than parsed, and the callers then leave it as it is.
    if (type != REG_BINARY) return ERROR_INVALID_DATATYPE;
    return descriptor.Parse(bytes.data(), static_cast<DWORD>(bytes.size()));
}

LONG WriteNamedDescriptor(HKEY root, const WCHAR* key, const WCHAR* value, const COpcRelativeDescriptor& descriptor)
{
    std::vector<BYTE> bytes;
    // Serializing comes first, so a descriptor that cannot be turned into bytes leaves the stored
    // value untouched.
    const LONG error = descriptor.Serialize(bytes);
    if (error != ERROR_SUCCESS) return error;
    return WriteRegistryValue(root, key, value, REG_BINARY, bytes.data(), static_cast<DWORD>(bytes.size()))
               ? ERROR_SUCCESS
               : ERROR_CANTWRITE;
}

// The default entries of a new descriptor of the type, appended in order.
LONG SetAclDefaults(COpcAcl& dacl, DWORD descriptorType)
{
    const DefaultEntry* first = nullptr;
    const DefaultEntry* last = nullptr;
    if (descriptorType == kOpcLaunchPermissionType)
    {
        first = std::begin(kLaunchDefaults);
        last = std::end(kLaunchDefaults);
    }
    else if (descriptorType == kOpcAccessPermissionType)
    {
        first = std::begin(kAccessDefaults);
        last = std::end(kAccessDefaults);
    }
    else
    {
        std::printf("WARNING: SetAclDefaults- Invalid security descriptor type.\n");
        return ERROR_BAD_ARGUMENTS;
    }
    // An account that cannot be resolved ends the loop with the entries so far already in the
    // list. The caller fills a temporary list for that reason and drops it on an error.
    for (const DefaultEntry* entry = first; entry != last; ++entry)
    {
        COpcSid sid;
        const LONG error = GetPrincipalSid(entry->principal, sid);
        if (error != ERROR_SUCCESS) return error;
        dacl.Entries().push_back(COpcAce::Make(ACCESS_ALLOWED_ACE_TYPE, entry->mask, sid));
    }
    return ERROR_SUCCESS;
}

// "Any" covers plain allow, deny and audit entries; entries of other types, such as object
// entries, do not match it and so survive a removal. Every other aceType is compared directly with
// the type in the entry.
bool MatchesAceType(const COpcAce& ace, int aceType)
{
    if (aceType == kOpcAnyAceType)
    {
        return ace.Type() == ACCESS_ALLOWED_ACE_TYPE || ace.Type() == ACCESS_DENIED_ACE_TYPE ||
               ace.Type() == SYSTEM_AUDIT_ACE_TYPE;
    }
    return ace.Type() == aceType;
}

// The rights an entry keeps once the given ones are taken out; an allow
// entry that keeps any right keeps execute with it.
DWORD RemainingRights(const COpcAce& ace, DWORD removed)
{
    // With COM's bits, an allow entry of 31 that loses 7 is left with 24 and gets execute back,
    // giving 25. A deny entry gets nothing back, since adding execute to it would block more than
    // before. It follows that execute alone cannot be taken from an allow entry that holds other
    // COM rights: 3 without 1 becomes 3 again.
    DWORD mask = ace.Mask() & ~removed;
    if (ace.Type() == ACCESS_ALLOWED_ACE_TYPE && (mask & kComRightsBeyondExecute) != 0) mask |= kOpcComRightsExecute;
    return mask;
}

// Reads, edits and writes back one named value; the edit says whether it
// changed anything. A missing value is success when there is nothing to
// take away from it, ERROR_FILE_NOT_FOUND otherwise.
template <typename Edit>
LONG EditExistingDescriptor(HKEY root, const WCHAR* key, const WCHAR* value, bool missingIsSuccess, Edit edit)
{
    COpcRelativeDescriptor descriptor;
    LONG error = ReadNamedDescriptor(root, key, value, descriptor);
    if (error == ERROR_FILE_NOT_FOUND && missingIsSuccess) return ERROR_SUCCESS;
    if (error != ERROR_SUCCESS) return error;
    // A null DACL admits everyone and has no entries to edit. Writing a list in its place would
    // shut out everybody not on it, so it is refused.
    if (descriptor.HasNullDacl()) return ERROR_INVALID_ACL;
    if (!descriptor.HasDacl()) return ERROR_SUCCESS;  // no entries, nothing of the account's
    // When no entry matched, nothing is written and the stored bytes stay exactly as they were.
    if (!edit(descriptor.Dacl().Entries())) return ERROR_SUCCESS;
    return WriteNamedDescriptor(root, key, value, descriptor);
}

// The editor answers in Win32 error codes, as the system's own security calls
// do, to callers that report them per account: each public call runs in the
// boundary guard with a lack of memory as ERROR_OUTOFMEMORY and any other
// failure as ERROR_INTERNAL_ERROR.
template <typename Body>
LONG Guarded(Body body)
{
    return OpcGuardedCall(static_cast<LONG>(ERROR_OUTOFMEMORY), static_cast<LONG>(ERROR_INTERNAL_ERROR), body);
}

LONG FormAppIdKey(const WCHAR* appId, std::wstring& key)
{
    if (appId == nullptr || *appId == L'\0') return ERROR_INVALID_PARAMETER;
    // Reads at most one character past the limit, so an overlong text still yields a key that is
    // too long and is refused, never one cut to fit. A GUID gives the same 44 characters with or
    // without its braces: 6 + 38, or 7 + 36 + 1.
    const size_t length = wcsnlen(appId, kMaxAppIdKeyLength + 1);
    key = (appId[0] == L'{') ? std::wstring(L"APPID\\") + std::wstring(appId, length)
                             : std::wstring(L"APPID\\{") + std::wstring(appId, length) + L"}";
    return key.size() <= kMaxAppIdKeyLength ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

// A grant that a deny entry of the same account still blocks: the deny
// holds one of the granted rights, or execute, without which none works.
LONG CheckGrantNotBlocked(HKEY root, const WCHAR* key, const WCHAR* value, const WCHAR* principal, DWORD mask)
{
    COpcSid sid;
    LONG error = GetPrincipalSid(principal, sid);
    if (error != ERROR_SUCCESS) return error;
    COpcRelativeDescriptor descriptor;
    error = ReadNamedDescriptor(root, key, value, descriptor);
    if (error != ERROR_SUCCESS) return error;
    if (!descriptor.HasDacl()) return ERROR_SUCCESS;
    for (const COpcAce& ace : descriptor.Dacl().Entries())
    {
        // Matters when the granted mask lacks execute. Granting 6 to an account with a deny entry
        // of 7 leaves that entry with 1, which is execute, and the grant has no effect. The value
        // is read again from the registry, so the check sees what was really stored.
        if (ace.Type() == ACCESS_DENIED_ACE_TYPE && ace.IsFor(sid) &&
            (ace.Mask() & (mask | kOpcComRightsExecute) & kLowRights) != 0)
            return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

// The two permissions of an AppID and what a registration grants in each.
struct AppIdPermission
{
    const WCHAR* value;
    DWORD descriptorType;
    DWORD grantedRights;
};
const AppIdPermission kLaunchPermission = { L"LaunchPermission", kOpcLaunchPermissionType, kOpcComLaunchRights };
const AppIdPermission kAccessPermission = { L"AccessPermission", kOpcAccessPermissionType, kOpcComAccessRights };

// Sets or clears what one account has in one permission. With set false all its allow, deny and
// audit entries with COM rights go, and permit and mask are ignored. With set true the account
// ends up with one new entry of the wanted kind, and entries of the opposite kind keep only the
// rights outside the mask.
LONG ChangeAppIDACL(const WCHAR* appId, const AppIdPermission& permission, const WCHAR* principal, bool set,
                    bool permit, DWORD mask)
{
    const WCHAR* value = permission.value;
    const DWORD descriptorType = permission.descriptorType;
    return Guarded([&]() -> LONG {
        std::wstring key;
        LONG error = FormAppIdKey(appId, key);
        if (error != ERROR_SUCCESS) return error;
        if (!set) return RemovePrincipalFromNamedValueSD(HKEY_CLASSES_ROOT, key.c_str(), value, principal, kOpcAnyAceType);

        const int sameKind = permit ? kOpcAllowAceType : kOpcDenyAceType;
        const int otherKind = permit ? kOpcDenyAceType : kOpcAllowAceType;
        // The first two steps accept a missing value as success, because the third creates it with
        // the default entries. Each step reads and writes the registry by itself, so an error in a
        // later one does not undo the earlier ones; a grant reported as blocked has already been
        // stored.
        error = RemovePrincipalFromNamedValueSD(HKEY_CLASSES_ROOT, key.c_str(), value, principal, sameKind);
        if (error == ERROR_SUCCESS)
            error = UpdatePrincipalInNamedValueSD(HKEY_CLASSES_ROOT, key.c_str(), value, principal, mask, true,
                                                  otherKind);
        if (error == ERROR_SUCCESS)
            error = AddPrincipalToNamedValueSD(HKEY_CLASSES_ROOT, key.c_str(), value, principal, permit, mask,
                                               descriptorType);
        if (error == ERROR_SUCCESS && permit)
            error = CheckGrantNotBlocked(HKEY_CLASSES_ROOT, key.c_str(), value, principal, mask);
        return error;
    });
}

// Legacy DCOM checks execute only. Everyone on an AppID without the
// permission gets the legacy descriptor; anything stored is kept and the
// account gets execute in it.
LONG GrantOnLegacySystem(const WCHAR* appId, const AppIdPermission& permission, const WCHAR* principal)
{
    return Guarded([&]() -> LONG {
        std::wstring key;
        LONG error = FormAppIdKey(appId, key);
        if (error != ERROR_SUCCESS) return error;
        COpcSid sid;
        error = GetPrincipalSid(principal, sid);
        if (error != ERROR_SUCCESS) return error;

        std::vector<BYTE> stored;
        DWORD type = REG_NONE;
        // Only a missing key or value counts as absent. A value that is too large or cannot be
        // read goes on to ChangeAppIDACL, which returns the error instead of overwriting it.
        const bool absent = ReadRegistryBinary(HKEY_CLASSES_ROOT, key.c_str(), permission.value,
                                               kOpcMaxStoredDescriptorSize, stored, type) == ERROR_FILE_NOT_FOUND;
        // Compares SIDs and not names, so "S-1-1-0" is recognised as Everyone too.
        if (!absent || !sid.Equals(COpcSid::Everyone().Get()))
            return ChangeAppIDACL(appId, permission, principal, true, true, kOpcComRightsExecute);

        std::vector<BYTE> legacy;
        error = BuildLegacyDcomDescriptor(legacy);
        if (error != ERROR_SUCCESS) return error;
        return WriteRegistryValue(HKEY_CLASSES_ROOT, key.c_str(), permission.value, REG_BINARY, legacy.data(),
                                  static_cast<DWORD>(legacy.size()))
                   ? ERROR_SUCCESS
                   : ERROR_CANTWRITE;
    });
}

// The version the running system reports, or the one a test put in place.
OpcOsVersion* g_versionOverride = nullptr;

// On newer Windows the reported version depends on the executable's manifest, but it stays above 5
// and so does not affect the legacy test.
bool GetRunningOsVersion(OpcOsVersion& version)
{
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info))) return false;
#pragma GCC diagnostic pop
    version = OpcOsVersion{ info.dwMajorVersion, info.dwMinorVersion, info.wServicePackMajor };
    return true;
}

} // namespace

// Tries the built-in names first, then a SID in text form and last the account database, which may
// have to ask a domain. The first match decides, so an account that shares a built-in name needs
// its domain in front to be found.
LONG GetPrincipalSid(const WCHAR* principal, COpcSid& sid)
{
    // Cleared before the checks, so a refused name does not leave the caller with the SID of an
    // earlier one.
    sid = COpcSid();
    if (principal == nullptr || *principal == L'\0') return ERROR_INVALID_PARAMETER;
    if (wcsnlen(principal, kOpcMaxPrincipalLength + 1) > kOpcMaxPrincipalLength) return ERROR_INVALID_NAME;
    return Guarded([&]() -> LONG {
        for (const WellKnownPrincipal& known : kWellKnownPrincipals)
        {
            if (_wcsicmp(principal, known.name) != 0) continue;
            sid = WellKnownSid(known);
            return sid.IsEmpty() ? ERROR_INVALID_SID : ERROR_SUCCESS;
        }
        if (IsSidString(principal)) return SidFromString(principal, sid);
        return SidFromAccountDatabase(principal, sid);
    });
}

// Splits a list at semicolons, trims each name and skips blank ones: " Everyone ; ;S-1-5-18" gives
// "Everyone" and "S-1-5-18". A null text is an empty list and succeeds. Duplicates are kept.
LONG ParsePrincipalList(const WCHAR* text, std::vector<COpcSharedString>& principals)
{
    principals.clear();
    if (text == nullptr) return ERROR_SUCCESS;
    return Guarded([&]() -> LONG {
        const WCHAR* cursor = text;
        for (;;)
        {
            const WCHAR* end = cursor;
            while (*end != L'\0' && *end != L';') ++end;
            const WCHAR* first = cursor;
            const WCHAR* last = end;
            while (first < last && iswspace(*first)) ++first;
            while (last > first && iswspace(last[-1])) --last;
            if (first != last)
            {
                if (static_cast<size_t>(last - first) > kOpcMaxPrincipalLength || principals.size() == kOpcMaxPrincipals)
                {
                    // One name too long, or one too many, refuses the whole list, so that a caller
                    // never works with part of it. Blank items do not count towards the limit.
                    principals.clear();
                    return ERROR_INVALID_PARAMETER;
                }
                principals.push_back(COpcSharedString(std::wstring(first, last).c_str()));
            }
            if (*end == L'\0') return ERROR_SUCCESS;
            cursor = end + 1;
        }
    });
}

// All or nothing: the first account that cannot be resolved is reported, empties the result and
// ends the loop, so later ones are not tried. On success the SIDs are in the order of the names.
LONG ResolvePrincipals(const std::vector<COpcSharedString>& principals, const WCHAR* purpose,
                       std::vector<COpcSid>& sids)
{
    sids.clear();
    return Guarded([&]() -> LONG {
        for (const COpcSharedString& principal : principals)
        {
            COpcSid sid;
            const LONG error = GetPrincipalSid(principal, sid);
            if (error != ERROR_SUCCESS)
            {
                ReportPrincipalError(purpose, principal, error);
                sids.clear();
                return error;
            }
            sids.push_back(sid);
        }
        return ERROR_SUCCESS;
    });
}

void ReportPrincipalError(const WCHAR* purpose, const WCHAR* principal, LONG error)
{
    try
    {
        // Each reason starts with the quotation mark that closes the account's name in the line
        // built below. The purpose goes into that line unchecked and must not be null, whereas a
        // null principal is shown as an empty name.
        const WCHAR* reason = L"\" cannot be used";
        switch (error)
        {
        case ERROR_NONE_MAPPED:
            reason = L"\" is no account this machine knows";
            break;
        case ERROR_INVALID_SECURITY_DESCR:
        case ERROR_INVALID_DATATYPE:
            reason = L"\" cannot be added: a stored permission is not a valid security descriptor (it is left as it is)";
            break;
        case ERROR_INVALID_ACL:
            reason = L"\" cannot be added: a stored permission has a null DACL, which admits everyone (it is left as it is)";
            break;
        case ERROR_ACCESS_DENIED:
            reason = L"\" is granted, but a deny entry of the same account still blocks it";
            break;
        }
        // The name is cut to the permitted length, as it may be the very one refused for being too
        // long.
        const std::wstring name =
            principal != nullptr ? std::wstring(principal, wcsnlen(principal, kOpcMaxPrincipalLength)) : std::wstring();
        const std::wstring line = std::wstring(L"opchda: ") + purpose + L": the account \"" + name + reason +
                                  L" (Win32 error " + std::to_wstring(error) + L").";
        WriteStandardError(line.c_str());
    }
    catch (const std::bad_alloc&)
    {
        // A fixed text, because building another message could run out of memory again.
        WriteStandardError(L"opchda: an account of the configuration cannot be used (not enough memory).");
    }
}

LONG ChangeAppIDAccessACL(const WCHAR* appId, const WCHAR* principal, bool set, bool permit, DWORD accessMask)
{
    return ChangeAppIDACL(appId, kAccessPermission, principal, set, permit, accessMask);
}

LONG ChangeAppIDLaunchACL(const WCHAR* appId, const WCHAR* principal, bool set, bool permit, DWORD accessMask)
{
    return ChangeAppIDACL(appId, kLaunchPermission, principal, set, permit, accessMask);
}

// Handles launch before access and stops at the first error, so a failure on access leaves the
// launch permission already changed. On legacy systems the account gets execute only, not the
// rights listed with each permission.
LONG GrantAppIDPermissions(const WCHAR* appId, const WCHAR* principal)
{
    const bool legacy = IsLegacyDcomSecurity();
    for (const AppIdPermission& permission : { kLaunchPermission, kAccessPermission })
    {
        const LONG error = legacy ? GrantOnLegacySystem(appId, permission, principal)
                                  : ChangeAppIDACL(appId, permission, principal, true, true, permission.grantedRights);
        if (error != ERROR_SUCCESS) return error;
    }
    return ERROR_SUCCESS;
}

// Adds one entry without looking for others of the same account, so a caller that wants a single
// one removes the old ones first, as ChangeAppIDACL does. A missing value is created from the
// defaults of descriptorType, which is not used when a DACL is already stored.
LONG AddPrincipalToNamedValueSD(HKEY root, const WCHAR* key, const WCHAR* value, const WCHAR* principal, bool permit,
                                DWORD accessMask, DWORD descriptorType)
{
    return Guarded([&]() -> LONG {
        COpcSid sid;
        LONG error = GetPrincipalSid(principal, sid);
        if (error != ERROR_SUCCESS) return error;

        COpcRelativeDescriptor descriptor;
        error = ReadNamedDescriptor(root, key, value, descriptor);
        const bool isNew = (error == ERROR_FILE_NOT_FOUND);
        if (isNew)
        {
            COpcSid user;
            const HRESULT hr = GetProcessSids(&user, nullptr);
            // Keeps the low 16 bits of the HRESULT, so 0x80070005 is returned as 5,
            // ERROR_ACCESS_DENIED.
            if (FAILED(hr)) return HRESULT_CODE(hr);
            descriptor.InitializeNew(user);
        }
        else if (error != ERROR_SUCCESS)
        {
            return error;
        }
        if (descriptor.HasNullDacl()) return ERROR_INVALID_ACL;

        // A descriptor without a DACL has no entries yet: it starts from the defaults too.
        const bool needsDefaults = isNew || !descriptor.HasDacl();
        std::vector<COpcAce>& entries = descriptor.Dacl().Entries();
        if (needsDefaults)
        {
            COpcAcl defaults;
            error = SetAclDefaults(defaults, descriptorType);
            if (error != ERROR_SUCCESS) return error;
            entries = defaults.Entries();
            // A grant to an account of the defaults replaces its default entry.
            if (permit)
            {
                // Granting 7 to SYSTEM in a new access permission thus gives SELF 7 and SYSTEM 7,
                // without the default SYSTEM 3. A denial keeps the default entry and relies on
                // standing in front of it.
                entries.erase(std::remove_if(entries.begin(), entries.end(),
                                             [&](const COpcAce& ace) { return ace.IsFor(sid); }),
                              entries.end());
            }
        }
        const COpcAce ace = COpcAce::Make(permit ? ACCESS_ALLOWED_ACE_TYPE : ACCESS_DENIED_ACE_TYPE, accessMask, sid);
        // Windows goes through a DACL in order and stops once the request is decided. A deny entry
        // therefore goes first, where no allow entry can answer before it, and an allow entry goes
        // last.
        if (permit)
            entries.push_back(ace);
        else
            entries.insert(entries.begin(), ace);
        return WriteNamedDescriptor(root, key, value, descriptor);
    });
}

// With remove true takes the rights out of the account's matching entries, and a missing value is
// success. With remove false adds them to entries that already exist: it creates none, and a
// missing value is ERROR_FILE_NOT_FOUND.
LONG UpdatePrincipalInNamedValueSD(HKEY root, const WCHAR* key, const WCHAR* value, const WCHAR* principal,
                                   DWORD accessMask, bool remove, int aceType)
{
    return Guarded([&]() -> LONG {
        COpcSid sid;
        LONG error = GetPrincipalSid(principal, sid);
        if (error != ERROR_SUCCESS) return error;
        return EditExistingDescriptor(root, key, value, remove, [&](std::vector<COpcAce>& entries) {
            bool changed = false;
            // Runs from the back, so erasing an entry moves only those already visited.
            for (size_t index = entries.size(); index-- > 0;)
            {
                COpcAce& ace = entries[index];
                if (!MatchesAceType(ace, aceType) || !ace.IsFor(sid)) continue;
                if (!remove)
                {
                    ace.SetMask(ace.Mask() | accessMask);
                    changed = true;
                    continue;
                }
                // An entry without COM rights is someone else's business: left alone.
                if ((ace.Mask() & kLowRights) == 0) continue;
                const DWORD remaining = RemainingRights(ace, accessMask);
                // An entry goes once no COM right is left, even if standard rights remain in its
                // high bits. A deny entry of 7 disappears when 7 is taken out and stays as 4 when
                // 3 is.
                if ((remaining & kLowRights) == 0)
                    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
                else
                    ace.SetMask(remaining);
                changed = true;
            }
            return changed;
        });
    });
}

LONG RemovePrincipalFromNamedValueSD(HKEY root, const WCHAR* key, const WCHAR* value, const WCHAR* principal,
                                     int aceType)
{
    return Guarded([&]() -> LONG {
        COpcSid sid;
        const LONG error = GetPrincipalSid(principal, sid);
        if (error != ERROR_SUCCESS) return error;
        return EditExistingDescriptor(root, key, value, true, [&](std::vector<COpcAce>& entries) {
            bool changed = false;
            for (size_t index = entries.size(); index-- > 0;)
            {
                const COpcAce& ace = entries[index];
                // Entries without COM rights are kept here as well, so the account may still
                // appear in the list after a successful removal.
                if (!MatchesAceType(ace, aceType) || !ace.IsFor(sid) || (ace.Mask() & kLowRights) == 0) continue;
                entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
                changed = true;
            }
            return changed;
        });
    });
}

bool IsLegacyDcomSecurity(const OpcOsVersion& version)
{
    // Legacy are all versions before 5.1 with service pack 2 and, for 5.2, before service pack 1.
    // So 5.1 with service pack 1 is legacy, while 5.2 with service pack 1 and 6.0 are not.
    if (version.major != 5) return version.major < 5;
    switch (version.minor)
    {
    case 0:
        return true;
    case 1:
        return version.servicePackMajor < 2;
    case 2:
        return version.servicePackMajor == 0;
    default:
        return false;
    }
}

bool IsLegacyDcomSecurity()
{
    if (g_versionOverride != nullptr) return IsLegacyDcomSecurity(*g_versionOverride);
    OpcOsVersion version;
    // If the version cannot be read, the system counts as a current one.
    return GetRunningOsVersion(version) && IsLegacyDcomSecurity(version);
}

COpcOsVersionOverride::COpcOsVersionOverride(const OpcOsVersion& version)
{
    // The override keeps its own copy, so the caller's version need not outlive the constructor.
    // There is one copy for the process: a second override replaces the first, and the end of
    // either restores the real version.
    static OpcOsVersion s_version;
    s_version = version;
    g_versionOverride = &s_version;
}

COpcOsVersionOverride::~COpcOsVersionOverride() { g_versionOverride = nullptr; }

// Builds the descriptor in memory only, owned by the process's user and with a single entry that
// allows Everyone execute. Unlike a new descriptor in AddPrincipalToNamedValueSD it has no default
// entries.
LONG BuildLegacyDcomDescriptor(std::vector<BYTE>& bytes)
{
    return Guarded([&]() -> LONG {
        COpcSid user;
        const HRESULT hr = GetProcessSids(&user, nullptr);
        if (FAILED(hr)) return HRESULT_CODE(hr);
        COpcRelativeDescriptor descriptor;
        descriptor.InitializeNew(user);
        // Four bytes of padding after the SID, as the descriptor older systems know has them.
        descriptor.Dacl().Entries().push_back(
            COpcAce::Make(ACCESS_ALLOWED_ACE_TYPE, kOpcComRightsExecute, COpcSid::Everyone(), 4));
        return descriptor.Serialize(bytes);
    });
}
