// The permission editor of AppID launch and access permissions, read back
// entry by entry from the registry of the build's wine prefix; account
// names, the legacy model and its descriptor.
#include "com/OpcDcomPermissions.h"
#include "com/OpcRegistry.h"
#include "DcomTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace OpcDcomTest;

namespace {

// Runs the permission editor on one AppID key under HKEY_CLASSES_ROOT and compares what it leaves
// in the registry. Most cases follow one path: store a descriptor built from a list of entries,
// call the editor, then decode the stored value back into entries, so order, type, flags and mask
// are all checked. The fixture deletes the key around each test, because the tests share it and an
// absent value has a meaning of its own. The remaining tests cover name resolution, list parsing
// and the legacy model, and need no such key.
const WCHAR kAppIdText[] = L"{C1D2E3F4-00AA-4B5C-8D9E-0F1A2B3C4DAA}";
const std::wstring kAppKey = std::wstring(L"AppID\\") + kAppIdText;
const WCHAR kAccess[] = L"AccessPermission";
const WCHAR kLaunch[] = L"LaunchPermission";

class DcomPermissionsTest : public ::testing::Test
{
protected:
    // Deleting before the test as well covers a key left by a run that was cut short before
    // TearDown.
    void SetUp() override { DeleteRegistryTree(HKEY_CLASSES_ROOT, kAppKey.c_str()); }
    void TearDown() override { DeleteRegistryTree(HKEY_CLASSES_ROOT, kAppKey.c_str()); }

    static std::vector<Entry> AccessEntries() { return ReadDescriptor(kAppKey, kAccess).entries; }

    // Stores a descriptor with these entries as the access permission.
    static void StoreAccess(const std::vector<Entry>& entries)
    {
        // A failed ASSERT in a helper returns only from the helper; the calling test goes on.
        ASSERT_TRUE(WriteBytes(kAppKey, kAccess, REG_BINARY, MakeDescriptor(entries)));
    }
};

} // namespace

TEST_F(DcomPermissionsTest, NewDescriptorsStartWithTheDefaultsOfTheirType)
{
    // Masks add up the COM rights: execute 1, local 2, remote 4, local activation 8 and remote
    // activation 16. So 7 is execute with local and remote access, and 31 is all five.
    ASSERT_EQ(0, ChangeAppIDAccessACL(kAppIdText, L"Everyone", true, true, 7));
    ASSERT_EQ(0, ChangeAppIDLaunchACL(kAppIdText, L"Everyone", true, true, 31));

    const StoredDescriptor access = ReadDescriptor(kAppKey, kAccess);
    ASSERT_TRUE(access.valid);
    // The defaults come first and the requested grant is appended, so a new value does not shut
    // out the system or the account the server runs as.
    EXPECT_EQ((std::vector<Entry>{ Allow(kSystem, 3), Allow(kSelf, 7), Allow(kEveryone, 7) }), access.entries);
    EXPECT_EQ(ProcessUser(), access.owner);
    EXPECT_EQ(ProcessUser(), access.group);

    EXPECT_EQ((std::vector<Entry>{ Allow(kSystem, 31), Allow(kAdministrators, 31), Allow(kInteractive, 31),
                                   Allow(kEveryone, 31) }),
              ReadDescriptor(kAppKey, kLaunch).entries);

    // The AppID text without braces names the same key.
    EXPECT_EQ(0, ChangeAppIDAccessACL(L"C1D2E3F4-00AA-4B5C-8D9E-0F1A2B3C4DAA", L"Everyone", false, true, 0));
    EXPECT_EQ((std::vector<Entry>{ Allow(kSystem, 3), Allow(kSelf, 7) }), AccessEntries());
}

TEST_F(DcomPermissionsTest, GrantingAgainReplacesTheAccountsEntry)
{
    // Everyone starts in the middle with mask 3 and ends with mask 3, so only its position shows
    // that the entry was replaced. The different spellings must resolve to one SID, or a second
    // entry would appear.
    StoreAccess({ Allow(kUsers, 7), Allow(kEveryone, 3), Allow(kSystem, 3) });
    ASSERT_EQ(0, ChangeAppIDAccessACL(kAppIdText, L"everyone", true, true, 7));
    ASSERT_EQ(0, ChangeAppIDAccessACL(kAppIdText, L"EVERYONE", true, true, 3));
    EXPECT_EQ((std::vector<Entry>{ Allow(kUsers, 7), Allow(kSystem, 3), Allow(kEveryone, 3) }), AccessEntries())
        << "an existing descriptor gets no defaults; the entry moves to the end";
}

// Grants and denies over what an account already has: deny entries go first,
// rights taken from the other kind, execute kept only where allow entries need it.
TEST_F(DcomPermissionsTest, AllowAndDenyOverExistingEntries)
{
    struct Case
    {
        const char* what;
        std::vector<Entry> stored;
        bool permit;
        DWORD mask;
        // The value is stored even when this is an error; the expected entries are compared in
        // either case.
        LONG result;
        std::vector<Entry> expected;
    };
    // A grant takes its bits out of the account's deny entry: 31 less 7 leaves 24. Granting 6
    // leaves 25, which still denies execute, so the edit is stored but reported as
    // ERROR_ACCESS_DENIED. A denial of 7 turns an allow mask of 31 into 24, and execute is put
    // back to give 25, because the activation rights are of no use without it. An entry whose mask
    // reaches 0 is dropped.
    const Case cases[] = {
        { "grant over a full deny", { Deny(kEveryone, 31), Allow(kSystem, 3) }, true, 7, 0,
          { Deny(kEveryone, 24), Allow(kSystem, 3), Allow(kEveryone, 7) } },
        { "grant a deny still blocks", { Deny(kEveryone, 31) }, true, 6, ERROR_ACCESS_DENIED,
          { Deny(kEveryone, 25), Allow(kEveryone, 6) } },
        { "grant over a deny it empties", { Deny(kEveryone, 7), Allow(kSystem, 3) }, true, 7, 0,
          { Allow(kSystem, 3), Allow(kEveryone, 7) } },
        { "deny over a full grant", { Allow(kSystem, 3), Allow(kEveryone, 31) }, false, 7, 0,
          { Deny(kEveryone, 7), Allow(kSystem, 3), Allow(kEveryone, 25) } },
        { "deny over a grant it empties", { Allow(kEveryone, 7) }, false, 7, 0, { Deny(kEveryone, 7) } },
        { "deny again", { Deny(kEveryone, 3), Allow(kSystem, 3) }, false, 31, 0,
          { Deny(kEveryone, 31), Allow(kSystem, 3) } },
        { "other accounts are not touched", { Deny(kUsers, 31), Entry{ kUsers, ACCESS_ALLOWED_ACE_TYPE, 0x02, 1 } },
          true, 7, 0, { Deny(kUsers, 31), Entry{ kUsers, ACCESS_ALLOWED_ACE_TYPE, 0x02, 1 }, Allow(kEveryone, 7) } },
        { "flags stay with the edited entry", { Entry{ kEveryone, ACCESS_ALLOWED_ACE_TYPE, 0x03, 31 } }, false, 7, 0,
          { Deny(kEveryone, 7), Entry{ kEveryone, ACCESS_ALLOWED_ACE_TYPE, 0x03, 25 } } },
    };
    for (const Case& c : cases)
    {
        // Each row starts from its own stored descriptor, so no result carries over into the next.
        StoreAccess(c.stored);
        EXPECT_EQ(c.result, ChangeAppIDAccessACL(kAppIdText, L"Everyone", true, c.permit, c.mask)) << c.what;
        EXPECT_EQ(c.expected, AccessEntries()) << c.what;
    }
}

TEST_F(DcomPermissionsTest, RemovalTakesEveryEntryOfTheAccountAndCanLeaveNone)
{
    // One deny and one allow entry for the same account, so a removal that stopped at the first
    // match would show.
    StoreAccess({ Deny(kEveryone, 1), Allow(kEveryone, 7) });
    ASSERT_EQ(0, ChangeAppIDAccessACL(kAppIdText, L"Everyone", false, true, 0));
    const StoredDescriptor stored = ReadDescriptor(kAppKey, kAccess);
    ASSERT_TRUE(stored.valid);
    // The distinction matters: Windows refuses everyone on an empty DACL but admits everyone when
    // there is no DACL at all.
    EXPECT_TRUE(stored.daclPresent) << "an empty DACL, which admits no one";
    EXPECT_TRUE(stored.entries.empty());

    // Nothing stored: nothing to remove, and nothing is created.
    DeleteRegistryTree(HKEY_CLASSES_ROOT, kAppKey.c_str());
    EXPECT_EQ(0, ChangeAppIDLaunchACL(kAppIdText, L"Everyone", false, true, 0));
    EXPECT_TRUE(ReadBytes(kAppKey, kLaunch).empty());
}

TEST_F(DcomPermissionsTest, UpdateEditsMasksOfOneTypeAndLeavesEntriesWithoutComRights)
{
    // Lies outside the five COM bits, so removing 31 cannot change it.
    const DWORD deleteRight = 0x00010000;  // a standard right, none of the COM ones
    struct Case
    {
        const char* what;
        DWORD mask;
        bool remove;
        int aceType;
        LONG result;
        std::vector<Entry> expected;
    };
    // With 6 removed, the allow mask 31 becomes 25. Removing 31 from both types empties the deny
    // entry and the last allow entry, which go, while the delete entry stays. Adding 8 to deny
    // entries makes 16 into 24. Adding does reach the delete entry: with 1 added to every type it
    // becomes deleteRight | 1, and the deny mask becomes 17.
    const std::vector<Entry> stored = { Deny(kEveryone, 16), Allow(kEveryone, deleteRight), Allow(kEveryone, 31) };
    const Case cases[] = {
        { "remove from allow entries", 6, true, kOpcAllowAceType, 0,
          { Deny(kEveryone, 16), Allow(kEveryone, deleteRight), Allow(kEveryone, 25) } },
        { "remove everything", 31, true, kOpcAnyAceType, 0, { Allow(kEveryone, deleteRight) } },
        { "add to deny entries", 8, false, kOpcDenyAceType, 0,
          { Deny(kEveryone, 24), Allow(kEveryone, deleteRight), Allow(kEveryone, 31) } },
        { "add to every entry", 1, false, kOpcAnyAceType, 0,
          { Deny(kEveryone, 17), Allow(kEveryone, deleteRight | 1), Allow(kEveryone, 31) } },
    };
    for (const Case& c : cases)
    {
        StoreAccess(stored);
        EXPECT_EQ(c.result, UpdatePrincipalInNamedValueSD(HKEY_CLASSES_ROOT, kAppKey.c_str(), kAccess, L"Everyone",
                                                          c.mask, c.remove, c.aceType))
            << c.what;
        EXPECT_EQ(c.expected, AccessEntries()) << c.what;
    }

    // Adding rights needs something stored to add them to; removing does not.
    DeleteRegistryTree(HKEY_CLASSES_ROOT, kAppKey.c_str());
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, UpdatePrincipalInNamedValueSD(HKEY_CLASSES_ROOT, kAppKey.c_str(), kAccess,
                                                                  L"Everyone", 7, false, kOpcAllowAceType));
    // With nothing stored the rights are already gone, so a removal reports success.
    EXPECT_EQ(0, UpdatePrincipalInNamedValueSD(HKEY_CLASSES_ROOT, kAppKey.c_str(), kAccess, L"Everyone", 7, true,
                                               kOpcAllowAceType));
}

TEST_F(DcomPermissionsTest, AStoredValueThatIsNoUsableDescriptorIsReportedAndKept)
{
    const std::vector<BYTE> valid = MakeDescriptor({ Allow(kSystem, 3) });
    // Cuts into the last structure of the descriptor, while the offsets in the header still
    // describe the full size.
    std::vector<BYTE> truncated(valid.begin(), valid.end() - 4);
    std::vector<BYTE> aceCountTooHigh = valid;
    // The header takes 20 bytes and an ACL keeps its entry count at byte 4, so this claims nine
    // entries where one is present. It relies on MakeDescriptor placing the DACL right after the
    // header.
    aceCountTooHigh[20 + 4] = 9;  // the DACL follows the header
    std::vector<BYTE> daclBeyondTheEnd = valid;
    const DWORD end = static_cast<DWORD>(valid.size());
    // Bytes 16 to 19 hold the DACL offset; the total size as offset points just past the last
    // byte.
    memcpy(&daclBeyondTheEnd[16], &end, sizeof(end));
    std::vector<BYTE> nullDacl(20, 0);
    // Revision 1 with the DACL flagged as present but its offset 0 is a well-formed descriptor
    // that admits everyone. It therefore gets its own error, ERROR_INVALID_ACL, and not the one
    // for malformed data.
    nullDacl[0] = 1;
    nullDacl[2] = 0x04;  // SE_DACL_PRESENT
    nullDacl[3] = 0x80;  // SE_SELF_RELATIVE
    std::vector<BYTE> absolute = valid;
    absolute[3] = 0;     // not self-relative
    const std::vector<BYTE> text = { 'x', 0, 0, 0 };

    struct Case
    {
        const char* what;
        DWORD type;
        std::vector<BYTE> bytes;
        LONG result;
    };
    const Case cases[] = {
        { "a string", REG_SZ, text, ERROR_INVALID_DATATYPE },
        { "garbage", REG_BINARY, { 0xde, 0xad, 0xbe, 0xef, 1, 2, 3 }, ERROR_INVALID_SECURITY_DESCR },
        { "empty", REG_BINARY, {}, ERROR_INVALID_SECURITY_DESCR },
        { "truncated", REG_BINARY, truncated, ERROR_INVALID_SECURITY_DESCR },
        { "more entries than bytes", REG_BINARY, aceCountTooHigh, ERROR_INVALID_SECURITY_DESCR },
        { "DACL beyond the end", REG_BINARY, daclBeyondTheEnd, ERROR_INVALID_SECURITY_DESCR },
        { "not self-relative", REG_BINARY, absolute, ERROR_INVALID_SECURITY_DESCR },
        { "null DACL", REG_BINARY, nullDacl, ERROR_INVALID_ACL },
        { "larger than any descriptor", REG_BINARY, std::vector<BYTE>(kOpcMaxStoredDescriptorSize + 1, 1),
          ERROR_INVALID_SECURITY_DESCR },
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(WriteBytes(kAppKey, kAccess, c.type, c.bytes)) << c.what;
        EXPECT_EQ(c.result, ChangeAppIDAccessACL(kAppIdText, L"Everyone", true, true, 7)) << c.what;
        // Removal must fail in the same way: a value that can't be read is not treated as if
        // nothing were stored.
        EXPECT_EQ(c.result, ChangeAppIDAccessACL(kAppIdText, L"Everyone", false, true, 0)) << c.what;
        DWORD type = 0;
        // Comparing bytes and type shows that a refused edit did not replace the value with a
        // fresh default descriptor.
        EXPECT_EQ(c.bytes, ReadBytes(kAppKey, kAccess, &type)) << c.what << ": the value stays as it was";
        EXPECT_EQ(c.type, type) << c.what;
    }

    // A descriptor without a DACL has no entries: it gets the defaults and the grant.
    ASSERT_TRUE(WriteBytes(kAppKey, kAccess, REG_BINARY, MakeDescriptor({}, false)));
    EXPECT_EQ(0, ChangeAppIDAccessACL(kAppIdText, L"Everyone", true, true, 7));
    EXPECT_EQ((std::vector<Entry>{ Allow(kSystem, 3), Allow(kSelf, 7), Allow(kEveryone, 7) }), AccessEntries());
}

TEST_F(DcomPermissionsTest, AnAccountThatCannotBeResolvedChangesNothing)
{
    // One character over the limit. The string must outlive the case table, which keeps only a
    // pointer into it.
    const std::wstring tooLong(kOpcMaxPrincipalLength + 1, L'a');
    struct Case
    {
        const WCHAR* name;
        LONG result;
    };
    // Text that begins like a SID but does not parse gives ERROR_INVALID_SID; it is not reported
    // as an unknown account name.
    const Case cases[] = {
        { L"NoSuchOpcAccount", ERROR_NONE_MAPPED },
        { L"S-1-banana", ERROR_INVALID_SID },
        { tooLong.c_str(), ERROR_INVALID_NAME },
        { L"", ERROR_INVALID_PARAMETER },
        { nullptr, ERROR_INVALID_PARAMETER },
    };
    StoreAccess({ Allow(kSystem, 3) });
    // Raw bytes are compared instead of decoded entries, so even a rewrite with equal content but
    // another layout would be noticed.
    const std::vector<BYTE> before = ReadBytes(kAppKey, kAccess);
    for (const Case& c : cases)
    {
        const char* what = c.name == nullptr ? "(null)" : "named";
        EXPECT_EQ(c.result, ChangeAppIDAccessACL(kAppIdText, c.name, true, true, 7)) << what;
        EXPECT_EQ(c.result, ChangeAppIDLaunchACL(kAppIdText, c.name, true, true, 31)) << what;
        EXPECT_EQ(before, ReadBytes(kAppKey, kAccess)) << what;
        // The launch value never existed, so a failed grant must not leave a descriptor holding
        // only the defaults.
        EXPECT_TRUE(ReadBytes(kAppKey, kLaunch).empty()) << what << ": no new value either";
    }
    EXPECT_EQ(ERROR_INVALID_PARAMETER, ChangeAppIDAccessACL(std::wstring(300, L'1').c_str(), L"Everyone", true, true, 7))
        << "an AppID text that makes no key";
}

TEST(DcomPrincipals, NamesAndSidStringsResolve)
{
    WCHAR user[257] = {};
    // GetUserNameW takes the buffer size in characters, terminator included, and not in bytes.
    DWORD length = ARRAYSIZE(user);
    ASSERT_TRUE(GetUserNameW(user, &length));

    struct Case
    {
        const WCHAR* name;
        std::wstring sid;
    };
    // Covers well-known names in mixed case, a SID given as text, and the current user, whose SID
    // has to match the one in the process token.
    const Case cases[] = {
        { L"Everyone", kEveryone }, { L"everyone", kEveryone },      { L"EVERYONE", kEveryone },
        { L"SYSTEM", kSystem },     { L"self", kSelf },              { L"Administrators", kAdministrators },
        { L"power users", L"S-1-5-32-547" }, { L"Anonymous", L"S-1-5-7" }, { L"Interactive", kInteractive },
        { L"S-1-5-32-545", kUsers }, { user, ProcessUser() },
    };
    for (const Case& c : cases)
    {
        COpcSid sid;
        // The name is narrowed character by character, for the failure message only.
        EXPECT_EQ(0, GetPrincipalSid(c.name, sid)) << std::string(c.name, c.name + wcslen(c.name));
        EXPECT_EQ(c.sid, SidText(sid.Get())) << std::string(c.name, c.name + wcslen(c.name));
    }
}

TEST(DcomPrincipals, ConfigurationListsAreSplitAndBounded)
{
    struct Case
    {
        const WCHAR* text;
        LONG result;
        std::vector<std::wstring> accounts;
    };
    // The first item is valid, so the empty result expected for this row shows that one bad item
    // rejects the whole list.
    const std::wstring tooLongName = L"a;" + std::wstring(kOpcMaxPrincipalLength + 1, L'b');
    std::wstring tooMany;
    // The <= makes one item more than the limit allows.
    for (size_t index = 0; index <= kOpcMaxPrincipals; ++index) tooMany += L"x;";
    // Blanks and tabs around an item are trimmed, while the space inside "OPC Users" stays. The
    // empty item between two semicolons is skipped.
    const Case cases[] = {
        { nullptr, 0, {} },
        { L"", 0, {} },
        { L" OPC Users ; S-1-5-32-545;;\tDOMAIN\\Operators ", 0, { L"OPC Users", L"S-1-5-32-545", L"DOMAIN\\Operators" } },
        { tooLongName.c_str(), ERROR_INVALID_PARAMETER, {} },
        { tooMany.c_str(), ERROR_INVALID_PARAMETER, {} },
    };
    for (const Case& c : cases)
    {
        std::vector<COpcSharedString> accounts;
        EXPECT_EQ(c.result, ParsePrincipalList(c.text, accounts));
        // Has to be an ASSERT, as the loop below indexes the expected list by the actual size.
        ASSERT_EQ(c.accounts.size(), accounts.size());
        for (size_t index = 0; index < accounts.size(); ++index)
            EXPECT_EQ(c.accounts[index], std::wstring(accounts[index].GetText()));
    }
}

TEST(DcomLegacyModel, DecidedByTheVersionOfWindows)
{
    struct Case
    {
        OpcOsVersion version;
        bool legacy;
    };
    // The rows sit on both sides of each boundary: 5.1 stops being legacy at service pack 2 and
    // 5.2 at service pack 1. Versions below 5.1 are legacy, and those from 5.3 on are not, even
    // without a service pack.
    const Case cases[] = {
        { { 4, 0, 6 }, true },  { { 5, 0, 4 }, true },  { { 5, 1, 0 }, true },  { { 5, 1, 1 }, true },
        { { 5, 1, 2 }, false }, { { 5, 1, 3 }, false }, { { 5, 2, 0 }, true },  { { 5, 2, 1 }, false },
        { { 5, 3, 0 }, false }, { { 6, 0, 0 }, false }, { { 6, 1, 1 }, false }, { { 10, 0, 0 }, false },
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.legacy, IsLegacyDcomSecurity(c.version))
            << c.version.major << "." << c.version.minor << " SP" << c.version.servicePackMajor;
        // The overload without an argument asks for the running version; the override stands in
        // for it until the end of this pass.
        COpcOsVersionOverride running(c.version);
        EXPECT_EQ(c.legacy, IsLegacyDcomSecurity());
    }
}

TEST(DcomLegacyModel, TheDescriptorHasTheFixedLayoutWithTheProcessUserAsOwnerAndGroup)
{
    std::vector<BYTE> descriptor;
    ASSERT_EQ(0, BuildLegacyDcomDescriptor(descriptor));

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    BYTE buffer[256] = {};
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size));
    CloseHandle(token);
    // Points into the buffer, which therefore has to stay in scope until the expected bytes are
    // built.
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    // 28 bytes are 8 for the fixed part and 5 * 4 for the sub-authorities. The offsets below hold
    // only for a SID of this length.
    ASSERT_EQ(28u, GetLengthSid(user)) << "a domain-style user SID, as the layout has";
    const BYTE* userBytes = static_cast<const BYTE*>(user);

    // The offsets follow from the sizes: the header ends at 20, the 32-byte DACL puts the owner at
    // 52, and the 28-byte owner puts the group at 80. The entry's 24 bytes are 4 of header, 4 of
    // mask, 12 of SID and 4 of padding.
    std::vector<BYTE> expected = {
        1, 0, 0x04, 0x80,            // revision, control SE_SELF_RELATIVE | SE_DACL_PRESENT
        52, 0, 0, 0, 80, 0, 0, 0,    // owner and group offsets
        0, 0, 0, 0, 20, 0, 0, 0,     // no SACL, the DACL at 20
        2, 0, 32, 0, 1, 0, 0, 0,     // ACL revision 2, size 32, one entry
        0, 0, 24, 0, 1, 0, 0, 0,     // allow, no flags, size 24, COM_RIGHTS_EXECUTE
        1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,  // S-1-1-0
        0, 0, 0, 0,                  // padding of the entry
    };
    expected.insert(expected.end(), userBytes, userBytes + 28);  // owner
    expected.insert(expected.end(), userBytes, userBytes + 28);  // group
    // 20 + 32 + 28 + 28 = 108; checked first so that a wrong size shows up on its own.
    ASSERT_EQ(108u, descriptor.size());
    EXPECT_EQ(expected, descriptor);
    EXPECT_EQ((std::vector<Entry>{ Allow(kEveryone, 1) }), Decode(descriptor).entries);
}
