// COpcSecurityDescriptor: owner and group from the token, and the DACL of the
// process-wide COM security, entry by entry.
#include "com/OpcSecurityDescriptor.h"

#include <sddl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A null or unconvertible SID yields "(none)", so a failed comparison prints readable text. The
// converted string belongs to LocalAlloc, hence the copy into a std::wstring before LocalFree.
std::wstring SidText(PSID sid)
{
    LPWSTR text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return L"(none)";
    std::wstring result(text);
    LocalFree(text);
    return result;
}

// One access control entry copied out by value, with its SID as text, so it stays usable after the
// descriptor changes or goes away.
struct AceView
{
    BYTE type;
    DWORD mask;
    std::wstring sid;
};

// The descriptor's DACL as a list; present is false for a missing or null DACL.
std::vector<AceView> ReadDacl(PSECURITY_DESCRIPTOR descriptor, bool& present)
{
    std::vector<AceView> entries;
    BOOL daclPresent = FALSE;
    // Starts as TRUE so that the check for FALSE below passes only if the call really wrote the
    // flag.
    BOOL defaulted = TRUE;
    PACL dacl = nullptr;
    present = false;
    // A missing or null DACL grants everyone access, while an empty DACL grants nobody. Both come
    // back as an empty list, so callers must look at present to tell them apart.
    if (!GetSecurityDescriptorDacl(descriptor, &daclPresent, &dacl, &defaulted) || !daclPresent || dacl == nullptr)
        return entries;
    present = true;
    EXPECT_FALSE(defaulted);
    for (DWORD index = 0; index < dacl->AceCount; ++index)
    {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!GetAce(dacl, index, reinterpret_cast<void**>(&ace))) break;
        // SidStart is only the first DWORD of a SID stored inline in the entry, so its address
        // serves as the PSID. Reading through ACCESS_ALLOWED_ACE fits entries laid out as header,
        // mask and SID, which includes plain deny entries but not object entries.
        entries.push_back({ ace->Header.AceType, ace->Mask, SidText(&ace->SidStart) });
    }
    return entries;
}

std::wstring ProcessUserSid()
{
    COpcSid user;
    // A null second argument skips the group. EXPECT is used because ASSERT needs a function that
    // returns void.
    EXPECT_EQ(S_OK, GetProcessSids(&user, nullptr));
    return SidText(user.Get());
}

} // namespace

TEST(SecurityDescriptor, Win32ErrorsBecomeHresults)
{
    struct Case { LONG error; HRESULT expected; };
    // A positive error becomes 0x80070000 combined with its low 16 bits: access denied is 5 and
    // gives 0x80070005, ERROR_NO_TOKEN is 1008 (0x3F0) and gives 0x800703F0. E_FAIL is negative as
    // a LONG and must pass through unchanged.
    const Case cases[] = {
        { 0, S_OK },
        { ERROR_ACCESS_DENIED, static_cast<HRESULT>(0x80070005) },
        { ERROR_NO_TOKEN, static_cast<HRESULT>(0x800703F0) },
        { 0x12345, static_cast<HRESULT>(0x80072345) },  // only the low 16 bits
        { static_cast<LONG>(E_FAIL), E_FAIL },          // already an HRESULT
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, OpcHresultFromWin32(c.error)) << c.error;
}

TEST(SecurityDescriptor, TokenSidsAreCopiesOfTheProcessToken)
{
    COpcSid user;
    COpcSid group;
    ASSERT_EQ(S_OK, GetProcessSids(&user, &group));
    EXPECT_TRUE(IsValidSid(user.Get()));
    EXPECT_TRUE(IsValidSid(group.Get()));

    // Only the SIDs asked for are read.
    COpcSid onlyGroup;
    EXPECT_EQ(S_OK, GetProcessSids(nullptr, &onlyGroup));
    EXPECT_TRUE(onlyGroup.Equals(group.Get()));

    // A thread that impersonates nobody has no token of its own.
    COpcSid threadUser;
    // HRESULT_CODE takes the low 16 bits, which hold the Win32 error again after its conversion to
    // an HRESULT.
    EXPECT_EQ(ERROR_NO_TOKEN, HRESULT_CODE(GetThreadSids(&threadUser, nullptr, false)));
    EXPECT_TRUE(threadUser.IsEmpty());
}

TEST(SecurityDescriptor, InitializeAdmitsNobody)
{
    COpcSecurityDescriptor descriptor;
    // There is no descriptor to hand out until one of the Initialize calls has succeeded.
    EXPECT_EQ(nullptr, descriptor.Get());
    ASSERT_EQ(S_OK, descriptor.Initialize());
    ASSERT_NE(nullptr, descriptor.Get());
    EXPECT_TRUE(IsValidSecurityDescriptor(descriptor.Get()));

    bool present = false;
    EXPECT_TRUE(ReadDacl(descriptor.Get(), present).empty());
    EXPECT_TRUE(present) << "an empty DACL, not a null one";
    EXPECT_EQ(nullptr, descriptor.GetOwner());
    EXPECT_EQ(nullptr, descriptor.GetGroup());
}

TEST(SecurityDescriptor, OwnerAndGroupComeFromTheProcessTokenWhenTheThreadHasNone)
{
    COpcSid user;
    COpcSid group;
    ASSERT_EQ(S_OK, GetProcessSids(&user, &group));

    for (bool defaulted : { false, true })
    {
        COpcSecurityDescriptor descriptor;
        // The second argument permits the fall-back to the process token. The test thread does not
        // impersonate, so the owner and group found must be those read from the process above.
        ASSERT_EQ(S_OK, descriptor.InitializeFromThreadToken(defaulted, true));
        PSID owner = nullptr;
        PSID primaryGroup = nullptr;
        // Both flags start as the opposite of the expected value, so a call that left them
        // untouched would fail the checks below.
        BOOL ownerDefaulted = !defaulted;
        BOOL groupDefaulted = !defaulted;
        ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor.Get(), &owner, &ownerDefaulted));
        ASSERT_TRUE(GetSecurityDescriptorGroup(descriptor.Get(), &primaryGroup, &groupDefaulted));
        EXPECT_TRUE(user.Equals(owner));
        EXPECT_TRUE(group.Equals(primaryGroup));
        // Comparing with FALSE turns the BOOL into a real bool, since any non-zero BOOL counts as
        // true.
        EXPECT_EQ(defaulted, ownerDefaulted != FALSE);
        EXPECT_EQ(defaulted, groupDefaulted != FALSE);
    }

    // Without the fall-back the missing thread token is the answer.
    COpcSecurityDescriptor strict;
    EXPECT_EQ(ERROR_NO_TOKEN, HRESULT_CODE(strict.InitializeFromThreadToken(false, false)));
}

TEST(SecurityDescriptor, OwnerAndGroupCanBeReplacedAndCleared)
{
    COpcSecurityDescriptor descriptor;
    ASSERT_EQ(S_OK, descriptor.Initialize());
    COpcSid system = COpcSid::LocalSystem();
    ASSERT_EQ(S_OK, descriptor.SetOwner(system.Get(), false));
    ASSERT_EQ(S_OK, descriptor.SetGroup(system.Get(), false));
    EXPECT_EQ(L"S-1-5-18", SidText(descriptor.GetOwner()));
    EXPECT_NE(system.Get(), descriptor.GetOwner()) << "the descriptor keeps its own copy";

    EXPECT_EQ(S_OK, descriptor.SetOwner(nullptr, false));
    EXPECT_EQ(S_OK, descriptor.SetGroup(nullptr, false));
    // Starts non-null so that the null seen below must come from the call. The call succeeds with
    // a null owner when the descriptor has none.
    PSID owner = system.Get();
    BOOL defaulted = TRUE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(descriptor.Get(), &owner, &defaulted));
    EXPECT_EQ(nullptr, owner);
    EXPECT_EQ(nullptr, descriptor.GetGroup());
}

TEST(SecurityDescriptor, ComServerDaclGrantsExecuteRightsToTheUsualPrincipalsOnly)
{
    const std::wstring user = ProcessUserSid();
    struct Case { bool allowEveryone; std::vector<std::wstring> principals; std::vector<const WCHAR*> accounts; };
    // The order matters, because entries are compared by position: the process user, LocalSystem,
    // Administrators (S-1-5-32-544), Interactive (S-1-5-4), then Everyone (S-1-1-0) if allowed.
    // The last case adds Users (S-1-5-32-545) as a configured account.
    const Case cases[] = {
        { false, { user, L"S-1-5-18", L"S-1-5-32-544", L"S-1-5-4" }, {} },
        { true, { user, L"S-1-5-18", L"S-1-5-32-544", L"S-1-5-4", L"S-1-1-0" }, {} },
        // Configured accounts come last.
        { false, { user, L"S-1-5-18", L"S-1-5-32-544", L"S-1-5-4", L"S-1-5-32-545" }, { L"S-1-5-32-545" } },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.allowEveryone ? "everyone allowed" : "everyone not allowed");
        std::vector<COpcSid> accounts;
        for (const WCHAR* account : c.accounts)
        {
            PSID sid = nullptr;
            ASSERT_TRUE(ConvertStringSidToSidW(account, &sid));
            accounts.emplace_back();
            // The converted SID is freed on the next line, before the descriptor is built, so the
            // element must hold its own copy by then.
            accounts.back().Assign(sid);
            LocalFree(sid);
        }
        COpcSecurityDescriptor descriptor;
        ASSERT_EQ(S_OK, descriptor.InitializeForComServer(c.allowEveryone, accounts));
        EXPECT_TRUE(IsValidSecurityDescriptor(descriptor.Get()));
        EXPECT_EQ(user, SidText(descriptor.GetOwner()));

        bool present = false;
        const std::vector<AceView> entries = ReadDacl(descriptor.Get(), present);
        ASSERT_TRUE(present);
        // This has to stop the test on a mismatch, since the loop uses the index of an entry to
        // read the expected principals.
        ASSERT_EQ(c.principals.size(), entries.size());
        for (size_t i = 0; i < entries.size(); ++i)
        {
            EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, entries[i].type) << i;
            // The mask is the sum of COM_RIGHTS_EXECUTE (1), COM_RIGHTS_EXECUTE_LOCAL (2) and
            // COM_RIGHTS_EXECUTE_REMOTE (4).
            EXPECT_EQ(0x7u, entries[i].mask) << i;  // execute, locally and remotely
            EXPECT_EQ(c.principals[i], entries[i].sid) << i;
        }
    }
}

TEST(SecurityDescriptor, AllowRefusesInvalidSidsAndKeepsOneEntryPerPrincipal)
{
    COpcSecurityDescriptor descriptor;
    ASSERT_EQ(S_OK, descriptor.Initialize());
    EXPECT_EQ(E_INVALIDARG, descriptor.Allow(nullptr, 7));
    // The first byte of a SID is its revision, which must be 1, so the leading 9 makes this buffer
    // invalid.
    BYTE garbage[16] = { 9, 9, 9 };
    EXPECT_EQ(E_INVALIDARG, descriptor.Allow(garbage, 7));

    COpcSid everyone = COpcSid::Everyone();
    EXPECT_EQ(S_OK, descriptor.Allow(everyone.Get(), 7));
    // Repeating a principal is a success, not an error, but adds no second entry. The count of one
    // below also shows that the two refused calls left nothing behind.
    EXPECT_EQ(S_OK, descriptor.Allow(everyone.Get(), 7));
    bool present = false;
    const std::vector<AceView> entries = ReadDacl(descriptor.Get(), present);
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(L"S-1-1-0", entries[0].sid);
}
