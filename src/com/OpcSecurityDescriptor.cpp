/*
 * Builds the absolute security descriptor that COM takes for the process, with SIDs read from
 * access tokens or made from well-known authorities. SIDs travel as owned copies, so no token
 * buffer has to outlive the call that read it. The Win32 descriptor holds only pointers into the
 * owner, group and DACL buffers of its object, so the setters and RebuildDacl move a pointer
 * before the buffer behind it is freed. Initialize comes before owner, group or entries are set,
 * and each new entry rebuilds the whole DACL from the entry list.
 */
#include "com/OpcSecurityDescriptor.h"

namespace
{

// Closes a token handle at the end of its scope.
class CTokenHandle
{
public:
    CTokenHandle() = default;
    ~CTokenHandle()
    {
        if (m_handle != nullptr) CloseHandle(m_handle);
    }
    CTokenHandle(const CTokenHandle&) = delete;
    CTokenHandle& operator=(const CTokenHandle&) = delete;

    HANDLE* Out() { return &m_handle; }
    HANDLE Get() const { return m_handle; }

private:
    HANDLE m_handle = nullptr;
};

// One piece of token information in a buffer of the size the token asks for.
HRESULT QueryTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, std::vector<BYTE>& buffer)
{
    DWORD size = 0;
    // Asking without a buffer is expected to fail and give the size; success would mean there is
    // nothing to read.
    if (GetTokenInformation(token, kind, nullptr, 0, &size)) return E_UNEXPECTED;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return OpcLastErrorAsHresult();
    buffer.assign(size, 0);
    if (!GetTokenInformation(token, kind, buffer.data(), size, &size)) return OpcLastErrorAsHresult();
    return S_OK;
}

HRESULT ReadTokenSid(HANDLE token, TOKEN_INFORMATION_CLASS kind, COpcSid& sid)
{
    std::vector<BYTE> buffer;
    HRESULT hr = QueryTokenInformation(token, kind, buffer);
    if (FAILED(hr)) return hr;
    // Any kind but TokenUser is read as a primary group, so only these two may be passed. The SID
    // lies inside the local buffer and has to be copied before the return.
    PSID found = (kind == TokenUser) ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                     : reinterpret_cast<TOKEN_PRIMARY_GROUP*>(buffer.data())->PrimaryGroup;
    return sid.Assign(found) ? S_OK : E_UNEXPECTED;
}

// ACCESS_ALLOWED_ACE ends in a DWORD that is already the start of the SID. Without it 12 - 4 = 8
// bytes remain, to which the full SID length is added.
const DWORD kAceHeaderAndMask = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);

} // namespace

HRESULT OpcHresultFromWin32(LONG error)
{
    if (error <= 0) return static_cast<HRESULT>(error);
    // ERROR_NO_TOKEN, 1008 or 0x3F0, becomes 0x800703F0.
    return static_cast<HRESULT>(0x80070000u | (static_cast<DWORD>(error) & 0xFFFFu));
}

HRESULT OpcLastErrorAsHresult()
{
    DWORD error = GetLastError();
    return error != 0 ? OpcHresultFromWin32(static_cast<LONG>(error)) : E_FAIL;
}

// ---- COpcSid ----------------------------------------------------------------

bool COpcSid::Assign(PSID sid)
{
    // The source must not lie in this object's own bytes, as they are emptied before it is read.
    m_bytes.clear();
    if (sid == nullptr || !IsValidSid(sid)) return false;
    m_bytes.resize(GetLengthSid(sid));
    if (CopySid(GetLength(), m_bytes.data(), sid)) return true;
    m_bytes.clear();
    return false;
}

COpcSid COpcSid::FromAuthority(const SID_IDENTIFIER_AUTHORITY& authority, std::initializer_list<DWORD> subAuthorities)
{
    // The API takes eight values whatever the count, so unused ones stay zero. Administrators
    // passes a count of 2 with 32 and 544 in front.
    DWORD sub[8] = {};
    BYTE count = 0;
    for (DWORD value : subAuthorities)
    {
        // Values after the eighth are dropped without an error.
        if (count == 8) break;
        sub[count++] = value;
    }
    PSID built = nullptr;
    COpcSid sid;
    SID_IDENTIFIER_AUTHORITY copy = authority;
    if (AllocateAndInitializeSid(&copy, count, sub[0], sub[1], sub[2], sub[3], sub[4], sub[5], sub[6], sub[7], &built))
    {
        // The system's allocation is freed here, so the result needs its own copy; if building
        // fails, the SID returned is empty.
        sid.Assign(built);
        FreeSid(built);
    }
    return sid;
}

COpcSid COpcSid::Everyone()
{
    const SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    return FromAuthority(world, { SECURITY_WORLD_RID });
}

COpcSid COpcSid::LocalSystem()
{
    const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    return FromAuthority(nt, { SECURITY_LOCAL_SYSTEM_RID });
}

COpcSid COpcSid::Administrators()
{
    const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    return FromAuthority(nt, { SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS });
}

COpcSid COpcSid::Interactive()
{
    const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    return FromAuthority(nt, { SECURITY_INTERACTIVE_RID });
}

bool COpcSid::Equals(PSID other) const
{
    // EqualSid needs two valid SIDs, hence the checks before it. An empty SID equals nothing, not
    // even another empty one.
    return !IsEmpty() && other != nullptr && IsValidSid(other) && EqualSid(Get(), other);
}

// ---- token SIDs ---------------------------------------------------------------

HRESULT GetTokenSids(HANDLE token, COpcSid* user, COpcSid* group)
{
    if (user != nullptr) *user = COpcSid();
    if (group != nullptr) *group = COpcSid();
    if (user != nullptr)
    {
        HRESULT hr = ReadTokenSid(token, TokenUser, *user);
        if (FAILED(hr)) return hr;
    }
    if (group != nullptr)
    {
        HRESULT hr = ReadTokenSid(token, TokenPrimaryGroup, *group);
        if (FAILED(hr))
        {
            // The caller gets both SIDs or neither.
            if (user != nullptr) *user = COpcSid();
            return hr;
        }
    }
    return S_OK;
}

HRESULT GetProcessSids(COpcSid* user, COpcSid* group)
{
    CTokenHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out())) return OpcLastErrorAsHresult();
    return GetTokenSids(token.Get(), user, group);
}

HRESULT GetThreadSids(COpcSid* user, COpcSid* group, bool openAsSelf)
{
    CTokenHandle token;
    // With openAsSelf the access check uses the process's identity instead of the one the thread
    // impersonates.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, openAsSelf ? TRUE : FALSE, token.Out()))
        return OpcLastErrorAsHresult();
    return GetTokenSids(token.Get(), user, group);
}

// ---- COpcSecurityDescriptor ---------------------------------------------------

HRESULT COpcSecurityDescriptor::Initialize()
{
    // Get returns null from here until every step has succeeded.
    m_initialised = false;
    m_owner = COpcSid();
    m_group = COpcSid();
    m_entries.clear();
    m_dacl.clear();
    m_descriptor = SECURITY_DESCRIPTOR();
    if (!InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION)) return OpcLastErrorAsHresult();
    // With no entries this sets a DACL of just its 8-byte header, which admits nobody; a
    // descriptor without a DACL would admit everyone.
    HRESULT hr = RebuildDacl();
    if (FAILED(hr)) return hr;
    m_initialised = true;
    return S_OK;
}

HRESULT COpcSecurityDescriptor::InitializeFromThreadToken(bool defaulted, bool processTokenFallback)
{
    HRESULT hr = Initialize();
    if (FAILED(hr)) return hr;

    COpcSid user;
    COpcSid group;
    hr = GetThreadSids(&user, &group, false);
    // HRESULT_CODE takes the low 16 bits, so 0x800703F0 matches 1008. Other failures do not fall
    // back to the process token.
    if (HRESULT_CODE(hr) == ERROR_NO_TOKEN && processTokenFallback) hr = GetProcessSids(&user, &group);
    // The descriptor is already initialised at this point, so Get is not null after this failure:
    // callers must go by the result.
    if (FAILED(hr)) return hr;

    hr = SetOwner(user.Get(), defaulted);
    if (SUCCEEDED(hr)) hr = SetGroup(group.Get(), defaulted);
    return hr;
}

HRESULT COpcSecurityDescriptor::InitializeForComServer(bool allowEveryone, const std::vector<COpcSid>& accounts)
{
    HRESULT hr = InitializeFromThreadToken(false, true);
    if (FAILED(hr)) return hr;

    COpcSid owner;
    owner.Assign(GetOwner());
    COpcSid principals[] = { owner, COpcSid::LocalSystem(), COpcSid::Administrators(), COpcSid::Interactive(),
                             allowEveryone ? COpcSid::Everyone() : COpcSid() };
    for (const COpcSid& principal : principals)
    {
        // Empty means that Everyone was not asked for or that a SID could not be built; either is
        // passed over.
        if (principal.IsEmpty()) continue;
        hr = Allow(principal.Get(), kComExecuteRights);
        if (FAILED(hr)) return hr;
    }
    for (const COpcSid& account : accounts)
    {
        // Unlike the principals above, an empty account is not skipped: Allow gets null and the
        // call ends with E_INVALIDARG.
        hr = Allow(account.Get(), kComExecuteRights);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT COpcSecurityDescriptor::SetOwner(PSID sid, bool defaulted)
{
    return ReplaceSid(SetSecurityDescriptorOwner, m_owner, sid, defaulted);
}

HRESULT COpcSecurityDescriptor::SetGroup(PSID sid, bool defaulted)
{
    return ReplaceSid(SetSecurityDescriptorGroup, m_group, sid, defaulted);
}

HRESULT COpcSecurityDescriptor::ReplaceSid(SidSetter set, COpcSid& copy, PSID sid, bool defaulted)
{
    // The descriptor lets go of the old copy before it is freed.
    if (!set(&m_descriptor, nullptr, FALSE)) return OpcLastErrorAsHresult();
    copy = COpcSid();
    if (sid == nullptr) return S_OK;
    // The old SID is gone by now, so an invalid one leaves the descriptor with none of this kind.
    if (!copy.Assign(sid)) return E_INVALIDARG;
    if (!set(&m_descriptor, copy.Get(), defaulted ? TRUE : FALSE)) return OpcLastErrorAsHresult();
    return S_OK;
}

HRESULT COpcSecurityDescriptor::Allow(PSID sid, DWORD accessMask)
{
    AllowEntry entry;
    if (!entry.sid.Assign(sid)) return E_INVALIDARG;
    for (const AllowEntry& existing : m_entries)
    {
        // One entry per principal: the same SID twice (the user being SYSTEM, say) adds nothing.
        if (existing.sid.Equals(sid) && existing.mask == accessMask) return S_OK;
    }
    // A SID listed with a different mask gets a second entry; allowed rights add up in an access
    // check.
    entry.mask = accessMask;
    m_entries.push_back(entry);
    HRESULT hr = RebuildDacl();
    // RebuildDacl leaves the old DACL in place when it fails, so dropping the entry brings list
    // and DACL back into step.
    if (FAILED(hr)) m_entries.pop_back();
    return hr;
}

HRESULT COpcSecurityDescriptor::RebuildDacl()
{
    // For SYSTEM (12-byte SID) and Administrators (16 bytes) this comes to 8 + (8 + 12) + (8 + 16)
    // = 52 bytes.
    DWORD size = sizeof(ACL);
    for (const AllowEntry& entry : m_entries) size += kAceHeaderAndMask + entry.sid.GetLength();

    // Built apart from m_dacl, which the descriptor still points to until the new list is
    // complete.
    std::vector<BYTE> dacl(size, 0);
    PACL acl = reinterpret_cast<PACL>(dacl.data());
    if (!InitializeAcl(acl, size, ACL_REVISION)) return OpcLastErrorAsHresult();
    for (const AllowEntry& entry : m_entries)
    {
        if (!AddAccessAllowedAce(acl, ACL_REVISION, entry.mask, entry.sid.Get())) return OpcLastErrorAsHresult();
    }
    // The swap below exchanges the buffers without moving them, so the address set here stays
    // valid; a copy would leave it pointing at the local vector.
    if (!SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE)) return OpcLastErrorAsHresult();
    // The descriptor points into the new buffer now; the old one may go.
    m_dacl.swap(dacl);
    return S_OK;
}
