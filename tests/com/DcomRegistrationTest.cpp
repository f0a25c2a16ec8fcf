// What a registration grants under the AppID (Everyone only when asked, the
// configured accounts always, the legacy descriptor on old systems), its
// roll-back, and a server process whose accounts cannot be resolved.
#include "com/OpcComModule.h"
#include "com/OpcDcomPermissions.h"
#include "com/OpcRegistration.h"
#include "DcomTestSupport.h"

#include <olectl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace OpcDcomTest;
using namespace OpcModuleTest;

namespace {

// {C1D2E3F4-0001-4B5C-8D9E-0F1A2B3C4D01}
const CLSID kClass = { 0xc1d2e3f4, 0x0001, 0x4b5c, { 0x8d, 0x9e, 0x0f, 0x1a, 0x2b, 0x3c, 0x4d, 0x01 } };
// {C1D2E3F4-00BB-4B5C-8D9E-0F1A2B3C4DBB}
const GUID kAppId = { 0xc1d2e3f4, 0x00bb, 0x4b5c, { 0x8d, 0x9e, 0x0f, 0x1a, 0x2b, 0x3c, 0x4d, 0xbb } };
// The text spells kAppId as a key below HKEY_CLASSES_ROOT. The two must change together, or the
// checks would look at a key the registration does not write.
const std::wstring kAppKey = L"AppID\\{C1D2E3F4-00BB-4B5C-8D9E-0F1A2B3C4DBB}";
const std::wstring kClassKey = L"CLSID\\{C1D2E3F4-0001-4B5C-8D9E-0F1A2B3C4D01}";

// Fills the create column of kClasses. The out pointer is nulled before the failure, as COM
// expects of a call that yields no object.
HRESULT NoObject(IUnknown** object, const CLSID*)
{
    *object = nullptr;
    return E_NOTIMPL;
}

// The table is passed on without a count, so the row of nulls marks its end and has to stay last.
const OpcClassEntry kClasses[] = {
    { &kClass, L"Permissions", L"1", L"Permission test server", NoObject },
    { nullptr, nullptr, nullptr, nullptr, nullptr },
};

// Carries the same vendor, application, AppID and classes as the module in AccountsModuleTest,
// which is why that fixture can clean up with it too.
OpcServerRegistration Server()
{
    return OpcServerRegistration{ GetModuleHandleW(nullptr), L"DcomTest", L"DcomTestServer", L"DCOM test server",
                                  kAppId, kClasses, nullptr };
}

OpcAppIdPermissions Permissions(bool everyone, std::vector<COpcSharedString> accounts = {})
{
    OpcAppIdPermissions permissions;
    permissions.everyone = everyone;
    permissions.accounts = std::move(accounts);
    return permissions;
}

class DcomRegistrationTest : public ::testing::Test
{
protected:
    // Unregistering first removes what an aborted earlier run may have left. The result is
    // ignored, because usually there is nothing to remove.
    void SetUp() override { UnregisterServerModule(Server()); }
    void TearDown() override { UnregisterServerModule(Server()); }

    // Checks the AppID and CLSID keys and both program identifiers: vendor and class name give
    // DcomTest.Permissions, and version 1 adds the suffix .1.
    static void ExpectNothingLeft(const char* what)
    {
        for (const std::wstring& key : { kAppKey, kClassKey, std::wstring(L"DcomTest.Permissions"),
                                         std::wstring(L"DcomTest.Permissions.1") })
            EXPECT_FALSE(KeyExists(key)) << std::string(key.begin(), key.end()) << " after " << what;
    }
};

} // namespace

TEST_F(DcomRegistrationTest, EveryoneAccessGrantsAccessAndLaunchAndUnregistrationRemovesThem)
{
    ASSERT_EQ(S_OK, RegisterServerModule(Server(), false, Permissions(true)));

    EXPECT_EQ(static_cast<DWORD>(RPC_C_AUTHN_LEVEL_NONE), ReadDword(kAppKey, L"AuthenticationLevel"));
    // Comparing vectors fixes the order of the entries as well. Masks are sums of COM rights: 3 is
    // execute (1) plus local (2), 7 adds remote access (4).
    EXPECT_EQ((std::vector<Entry>{ Allow(kSystem, 3), Allow(kSelf, 7), Allow(kEveryone, 7) }),
              ReadDescriptor(kAppKey, L"AccessPermission").entries);
    // 31 is the 7 of full access plus local (8) and remote (16) activation.
    EXPECT_EQ((std::vector<Entry>{ Allow(kSystem, 31), Allow(kAdministrators, 31), Allow(kInteractive, 31),
                                   Allow(kEveryone, 31) }),
              ReadDescriptor(kAppKey, L"LaunchPermission").entries);

    // Registering again changes nothing.
    ASSERT_EQ(S_OK, RegisterServerModule(Server(), false, Permissions(true)));
    // Three entries, not six: a second registration over its own result must not append the grants
    // again.
    EXPECT_EQ(3u, ReadDescriptor(kAppKey, L"AccessPermission").entries.size());

    EXPECT_EQ(S_OK, UnregisterServerModule(Server()));
    ExpectNothingLeft("unregistration");
}

TEST_F(DcomRegistrationTest, WithoutEveryoneAccessOnlyTheConfiguredAccountsAreGranted)
{
    ASSERT_EQ(S_OK, RegisterServerModule(Server(), false, Permissions(false)));
    for (const WCHAR* value : { L"AccessPermission", L"LaunchPermission", L"AuthenticationLevel" })
        EXPECT_FALSE(ValueExists(kAppKey, value)) << "nothing is opened unasked";

    // Registers over the previous result without unregistering. One account is given by name and
    // one as a SID string, so both spellings are resolved.
    ASSERT_EQ(S_OK, RegisterServerModule(Server(), false,
                                         Permissions(false, { L"Administrators", L"S-1-5-32-545" })));
    EXPECT_FALSE(ValueExists(kAppKey, L"AuthenticationLevel")) << "accounts are authenticated";
    EXPECT_EQ((std::vector<Entry>{ Allow(kSystem, 3), Allow(kSelf, 7), Allow(kAdministrators, 7), Allow(kUsers, 7) }),
              ReadDescriptor(kAppKey, L"AccessPermission").entries);
    // Administrators now follow Interactive, while in the Everyone test their default entry stands
    // before it: the default is dropped and the grant takes its place in the account list.
    EXPECT_EQ((std::vector<Entry>{ Allow(kSystem, 31), Allow(kInteractive, 31), Allow(kAdministrators, 31),
                                   Allow(kUsers, 31) }),
              ReadDescriptor(kAppKey, L"LaunchPermission").entries)
        << "the grant replaces Administrators' default entry instead of doubling it";
}

TEST_F(DcomRegistrationTest, AnAccountThatCannotBeGrantedFailsTheRegistrationAndLeavesNothing)
{
    // Everyone and Administrators can be granted, so the failure comes only at the last account
    // and everything written before it has to be undone, class keys included.
    EXPECT_EQ(SELFREG_E_CLASS,
              RegisterServerModule(Server(), false, Permissions(true, { L"Administrators", L"NoSuchOpcAccount" })));
    ExpectNothingLeft("a failed grant");

    // An earlier registration is not left half replaced either: the failed one removes what it wrote.
    ASSERT_TRUE(WriteBytes(kAppKey, L"AccessPermission", REG_BINARY, { 1, 2, 3 }));
    // Three bytes are shorter than a descriptor's header. No account is configured here, so the
    // failure comes from the stored value alone.
    EXPECT_EQ(SELFREG_E_CLASS, RegisterServerModule(Server(), false, Permissions(true)))
        << "a stored value that is no descriptor";
    ExpectNothingLeft("an unreadable stored permission");
}

TEST_F(DcomRegistrationTest, LegacySystemsGetTheLegacyDescriptorOrExecuteInWhatIsStored)
{
    // Must be a named local: a temporary would be destroyed at the end of its statement, before
    // the registrations below run.
    COpcOsVersionOverride windowsXpSp1({ 5, 1, 1 });
    std::vector<BYTE> legacy;
    ASSERT_EQ(0, BuildLegacyDcomDescriptor(legacy));

    ASSERT_EQ(S_OK, RegisterServerModule(Server(), false, Permissions(true)));
    // Compared byte for byte with the builder's output rather than entry by entry; both values
    // hold the same descriptor.
    EXPECT_EQ(legacy, ReadBytes(kAppKey, L"AccessPermission"));
    EXPECT_EQ(legacy, ReadBytes(kAppKey, L"LaunchPermission"));

    // What an administrator stored is kept; the accounts get execute in it.
    UnregisterServerModule(Server());
    ASSERT_TRUE(WriteBytes(kAppKey, L"AccessPermission", REG_BINARY, MakeDescriptor({ Allow(kSystem, 1) })));
    ASSERT_EQ(S_OK, RegisterServerModule(Server(), false, Permissions(true, { L"S-1-5-32-545" })));
    // The stored system entry keeps its place and its mask, and the grants follow it with mask 1,
    // execute alone.
    EXPECT_EQ((std::vector<Entry>{ Allow(kSystem, 1), Allow(kEveryone, 1), Allow(kUsers, 1) }),
              ReadDescriptor(kAppKey, L"AccessPermission").entries);
    // Nothing was stored under this value, so it holds the two grants and no system entry.
    EXPECT_EQ((std::vector<Entry>{ Allow(kEveryone, 1), Allow(kUsers, 1) }),
              ReadDescriptor(kAppKey, L"LaunchPermission").entries);
}

namespace {

// A module of the test identity whose configuration file lists accounts.
class AccountsModuleTest : public ::testing::Test
{
protected:
    AccountsModuleTest()
        : m_module(L"DcomTest", L"DcomTestServer", L"DCOM test server", kAppId, kClasses, nullptr)
    {
        WCHAR directory[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, directory);
        m_path = std::wstring(directory) + L"opc_dcom_accounts_test.config.xml";
    }

    void TearDown() override
    {
        DeleteFileW(m_path.c_str());
        UnregisterServerModule(Server());
    }

    // False when either the file cannot be written or the module refuses it. The accounts go into
    // the attribute unescaped, so they must not contain quotes, ampersands or angle brackets.
    bool Configure(const std::string& accounts)
    {
        // A valid section replaces the module's identity, so these values have to match Server();
        // otherwise TearDown would unregister something else.
        const std::string section =
            "<SelfRegInfo><VendorName>DcomTest</VendorName><ApplicationName>DcomTestServer</ApplicationName>"
            "<ApplicationDescription>DCOM test server</ApplicationDescription>"
            "<AppID>{C1D2E3F4-00BB-4B5C-8D9E-0F1A2B3C4DBB}</AppID><ClassName>Permissions</ClassName>"
            "<ClassDescription>Permission test server</ClassDescription><ClassVersion>1</ClassVersion>"
            "<CLSID>{C1D2E3F4-0001-4B5C-8D9E-0F1A2B3C4D01}</CLSID></SelfRegInfo>";
        return WriteFileText(m_path, "<Configuration DcomAccounts=\"" + accounts + "\">" + section +
                                         "</Configuration>") &&
               m_module.ReadConfiguration(COpcSharedString(m_path.c_str()));
    }

    std::wstring m_path;
    COpcComModule m_module;
};

} // namespace

TEST_F(AccountsModuleTest, TheConfiguredAccountsAreRegistered)
{
    ASSERT_TRUE(Configure("S-1-5-32-545; Administrators"));
    ASSERT_EQ(S_OK, m_module.RegisterServer(false));
    // The grants follow the order of the configured list, Users before Administrators, and the
    // blank after the semicolon is not part of the name.
    EXPECT_EQ((std::vector<Entry>{ Allow(kSystem, 3), Allow(kSelf, 7), Allow(kUsers, 7), Allow(kAdministrators, 7) }),
              ReadDescriptor(kAppKey, L"AccessPermission").entries);
    EXPECT_FALSE(ValueExists(kAppKey, L"AuthenticationLevel"));
}

TEST_F(AccountsModuleTest, AnUnknownAccountIsARegistrationError)
{
    ASSERT_TRUE(Configure("S-1-5-32-545;NoSuchOpcAccount"));
    EXPECT_EQ(SELFREG_E_CLASS, m_module.RegisterServer(false));
    EXPECT_FALSE(KeyExists(kAppKey));
    EXPECT_FALSE(KeyExists(kClassKey));
}

TEST_F(AccountsModuleTest, AnUnknownAccountStopsTheServerBeforeItServes)
{
    ASSERT_TRUE(Configure("NoSuchOpcAccount"));
    // Run hands the HRESULT back as its exit code: ERROR_NONE_MAPPED is 1332, or 0x534, which
    // gives 0x80070534.
    EXPECT_EQ(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_NONE_MAPPED)), m_module.Run(GetModuleHandleW(nullptr), L""))
        << "the run ends at once with the lookup's failure";
    EXPECT_EQ(SELFREG_E_CLASS, m_module.RegisterServer(false)) << "and the same module registers nothing either";
    EXPECT_FALSE(KeyExists(kAppKey));
}
