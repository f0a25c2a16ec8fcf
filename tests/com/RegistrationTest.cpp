// Registration: the registry primitives, the keys a registration writes (in the
// build tree's wine prefix), their removal, and the failure paths that must
// leave nothing behind.
#include "com/OpcRegistration.h"
#include "com/OpcRegistry.h"
#include "com/OpcServerService.h"
#include "ModuleTestSupport.h"
#include "support/TaskMemoryCheck.h"

#include <olectl.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace OpcModuleTest;

namespace {

// {A0B1C2D3-0001-4E5F-8A9B-0C1D2E3F4A01}
const CLSID kClassA = { 0xa0b1c2d3, 0x0001, 0x4e5f, { 0x8a, 0x9b, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0x01 } };
// {A0B1C2D3-0002-4E5F-8A9B-0C1D2E3F4A02}
const CLSID kClassB = { 0xa0b1c2d3, 0x0002, 0x4e5f, { 0x8a, 0x9b, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0x02 } };
// {A0B1C2D3-00AA-4E5F-8A9B-0C1D2E3F4AAA}
const GUID kAppId = { 0xa0b1c2d3, 0x00aa, 0x4e5f, { 0x8a, 0x9b, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0xaa } };
// {A0B1C2D3-00CC-4E5F-8A9B-0C1D2E3F4ACC}
const CATID kCategory = { 0xa0b1c2d3, 0x00cc, 0x4e5f, { 0x8a, 0x9b, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0xcc } };

// These texts must match the binary GUIDs above digit for digit, in upper case and with braces:
// registrations take the structs, while the tests build key names from the texts and compare
// values read back with them exactly.
const WCHAR kClassAText[] = L"{A0B1C2D3-0001-4E5F-8A9B-0C1D2E3F4A01}";
const WCHAR kClassBText[] = L"{A0B1C2D3-0002-4E5F-8A9B-0C1D2E3F4A02}";
const WCHAR kAppIdText[] = L"{A0B1C2D3-00AA-4E5F-8A9B-0C1D2E3F4AAA}";
const WCHAR kCategoryText[] = L"{A0B1C2D3-00CC-4E5F-8A9B-0C1D2E3F4ACC}";
const WCHAR kServiceName[] = L"OpcRegistrationTestService";
const WCHAR kForeignProgram[] = L"C:\\other\\program.exe";  // another program's service of the same name

// Fills the creation slot of the class tables. Registration needs a function there but no object,
// so it clears the out pointer and fails, as COM expects of a call that creates nothing.
HRESULT NoObject(IUnknown** object, const CLSID*)
{
    *object = nullptr;
    return E_NOTIMPL;
}

// The table carries no count: the row of nulls ends it, and a table written in a test needs the
// same last row. The two rows cover both naming cases, "TestVendor.Historian.2" with a version and
// "TestVendor.Plain." without one.
const OpcClassEntry kClasses[] = {
    { &kClassA, L"Historian", L"2", L"Test historian", NoObject },
    { &kClassB, L"Plain", nullptr, nullptr, NoObject },  // no version, no description
    { nullptr, nullptr, nullptr, nullptr, nullptr },
};

// Only kClassA has a row, so a test can check that kClassB gets no category key. Like the class
// table, it ends with a row of nulls.
const OpcCategoryEntry kCategories[] = {
    { &kClassA, &kCategory, L"Registration test servers" },
    { nullptr, nullptr, nullptr },
};

// Every key a registration of the test server may write.
std::vector<std::wstring> AllServerKeys()
{
    // The two AppID keys must stay last, because
    // InstallsSharingTheExecutableNameKeepEachOthersKeys cuts them off by position. Subkeys are
    // left out: a key that is gone has none. The component category is left out as well, since it
    // is meant to outlive the server.
    return { std::wstring(L"CLSID\\") + kClassAText,
             std::wstring(L"CLSID\\") + kClassBText,
             L"TestVendor.Historian",
             L"TestVendor.Historian.2",
             L"TestVendor.Plain",
             L"TestVendor.Plain.",
             L"AppID\\test_com.exe",
             std::wstring(L"AppID\\") + kAppIdText };
}

// Registry keys and services outlast the process, so the fixture cleans before each test as well
// as after it. A run that broke off halfway then cannot make the next one fail. Tests that
// register a second identity unregister it themselves, because Clean() knows only the default one.
class RegistrationTest : public ::testing::Test
{
protected:
    void SetUp() override { Clean(); }
    void TearDown() override { Clean(); }

    // Results are ignored because there is usually nothing to remove. The second call is needed on
    // top of the first: unregistration deliberately spares a service that belongs to
    // kForeignProgram, so the one a test creates under that path has to be deleted by naming the
    // path.
    void Clean()
    {
        UnregisterServerModule(Server());
        DeleteServerService(kServiceName, kForeignProgram);
        DeleteRegistryTree(HKEY_CLASSES_ROOT, L"OpcRegistryTest");
    }

    // The defaults describe the complete test server, and a test changes just the part it is
    // about: GUID_NULL for no AppID, another class table, or another module. The category table is
    // the same in each variant, so its row names kClassA even when the class table passed in does
    // not.
    static OpcServerRegistration Server(const GUID& appId = kAppId, const OpcClassEntry* classes = kClasses,
                                        HMODULE module = GetModuleHandleW(nullptr))
    {
        return OpcServerRegistration{ module, L"TestVendor", kServiceName, L"Test server", appId,
                                      classes, kCategories };
    }

    // Uses EXPECT rather than ASSERT, so one run reports each key left behind and the service too.
    static void ExpectNothingLeft()
    {
        for (const std::wstring& key : AllServerKeys()) EXPECT_FALSE(KeyExists(key)) << key;
        EXPECT_FALSE(ServiceExists(kServiceName));
    }
};

} // namespace

// ---- primitives ----------------------------------------------------------------

TEST_F(RegistrationTest, ValuesAreWrittenAndReadBackByType)
{
    EXPECT_TRUE(WriteRegistryString(HKEY_CLASSES_ROOT, L"OpcRegistryTest\\A", nullptr, L"default text"));
    EXPECT_TRUE(WriteRegistryString(HKEY_CLASSES_ROOT, L"OpcRegistryTest\\A", L"Named", L"named text"));
    // The size is in bytes and here includes the terminator: 15 characters of two bytes, 30 in
    // all. The read must return the text with %SystemRoot% still in it.
    const WCHAR expandable[] = L"%SystemRoot%\\x";
    EXPECT_TRUE(WriteRegistryValue(HKEY_CLASSES_ROOT, L"OpcRegistryTest\\A", L"Expand", REG_EXPAND_SZ, expandable,
                                   sizeof(expandable)));
    EXPECT_TRUE(WriteRegistryDword(HKEY_CLASSES_ROOT, L"OpcRegistryTest\\A", L"Number", 42));
    // Stored without a terminator: the read still ends the text.
    const WCHAR unterminated[] = { L'a', L'b', L'c' };
    // Six bytes for three characters, none of them a terminator. A reader that took the stored
    // data as a finished string would run past its end.
    EXPECT_TRUE(WriteRegistryValue(HKEY_CLASSES_ROOT, L"OpcRegistryTest\\A", L"Raw", REG_SZ, unterminated,
                                   sizeof(unterminated)));

    EXPECT_EQ(L"default text", Read(L"OpcRegistryTest\\A"));
    EXPECT_EQ(L"named text", Read(L"OpcRegistryTest\\A", L"Named"));
    EXPECT_EQ(L"%SystemRoot%\\x", Read(L"OpcRegistryTest\\A", L"Expand")) << "returned unexpanded";
    EXPECT_EQ(L"abc", Read(L"OpcRegistryTest\\A", L"Raw"));
    EXPECT_EQ(42u, ReadDword(L"OpcRegistryTest\\A", L"Number"));

    // Other types, missing values and missing keys do not read as strings.
    EXPECT_EQ(L"(missing)", Read(L"OpcRegistryTest\\A", L"Number"));
    EXPECT_EQ(L"(missing)", Read(L"OpcRegistryTest\\A", L"Absent"));
    EXPECT_EQ(L"(missing)", Read(L"OpcRegistryTest\\Absent"));

    // A root's own values are never ours: an empty key is refused.
    EXPECT_FALSE(WriteRegistryString(HKEY_CLASSES_ROOT, L"", L"OpcRegistryTest", L"x"));
    EXPECT_FALSE(WriteRegistryDword(HKEY_CLASSES_ROOT, nullptr, L"OpcRegistryTest", 1));
    EXPECT_EQ(L"(missing)", Read(L"", L"OpcRegistryTest"));
}

TEST_F(RegistrationTest, DeleteRegistryTreeRemovesNestedKeysAndRefusesMissingOnes)
{
    // T gets two children, and A below it has two of its own, one of them nested further. A plain
    // key deletion refuses a key with subkeys, so removing T takes a walk down to C, D and E
    // first.
    for (const WCHAR* key : { L"OpcRegistryTest\\T\\A\\B\\C", L"OpcRegistryTest\\T\\A\\D", L"OpcRegistryTest\\T\\E" })
        ASSERT_TRUE(WriteRegistryString(HKEY_CLASSES_ROOT, key, nullptr, L"x"));

    EXPECT_TRUE(DeleteRegistryTree(HKEY_CLASSES_ROOT, L"OpcRegistryTest\\T"));
    EXPECT_FALSE(KeyExists(L"OpcRegistryTest\\T"));
    EXPECT_TRUE(KeyExists(L"OpcRegistryTest")) << "the parent stays";

    // A missing key reports false, so a caller that only wants the key gone must ignore the
    // result, as Clean() does.
    EXPECT_FALSE(DeleteRegistryTree(HKEY_CLASSES_ROOT, L"OpcRegistryTest\\T"));
    // The path ends in an empty name. Taking it for its parent would delete all of
    // OpcRegistryTest; an empty or null path would likewise mean the root.
    EXPECT_FALSE(DeleteRegistryTree(HKEY_CLASSES_ROOT, L"OpcRegistryTest\\"));
    EXPECT_FALSE(DeleteRegistryTree(HKEY_CLASSES_ROOT, L""));
    EXPECT_FALSE(DeleteRegistryTree(HKEY_CLASSES_ROOT, nullptr));
    // This succeeds only if the key still exists, so it also shows that the refused calls above
    // left it alone.
    EXPECT_TRUE(DeleteRegistryTree(HKEY_CLASSES_ROOT, L"OpcRegistryTest")) << "a key directly under the root";
}

TEST(ModuleNames, BaseNameAndUpperCaseExtension)
{
    struct Case { const WCHAR* path; HRESULT result; const WCHAR* baseName; const WCHAR* extension; };
    // The split is at the last full stop of the file name, and both sides must be non-empty:
    // "plant.hist.dll" gives "plant.hist" and "DLL", while ".exe" lacks a base name and "host." an
    // extension.
    const Case cases[] = {
        { L"C:\\srv\\host.exe", S_OK, L"host", L"EXE" },
        { L"C:\\srv\\host.Exe", S_OK, L"host", L"EXE" },
        { L"C:\\srv\\plant.hist.dll", S_OK, L"plant.hist", L"DLL" },
        { L"C:\\my.dir\\host", E_UNEXPECTED, nullptr, nullptr },  // the full stop is the directory's
        { L"C:\\srv\\host", E_UNEXPECTED, nullptr, nullptr },
        { L"C:\\srv\\.exe", E_UNEXPECTED, nullptr, nullptr },
        { L"C:\\srv\\host.", E_UNEXPECTED, nullptr, nullptr },
        { L"", E_UNEXPECTED, nullptr, nullptr },
        { nullptr, E_UNEXPECTED, nullptr, nullptr },
    };
    for (const Case& c : cases)
    {
        // Both strings start with other text, so a failing split that leaves its outputs as they
        // were is caught: the null expectations require them to be emptied.
        COpcSharedString baseName(L"stale");
        COpcSharedString extension(L"stale");
        EXPECT_EQ(c.result, SplitModulePath(c.path, baseName, extension)) << (c.path ? c.path : L"(null)");
        EXPECT_EQ(COpcSharedString(c.baseName), baseName);
        EXPECT_EQ(COpcSharedString(c.extension), extension);
    }

    COpcSharedString path;
    COpcSharedString baseName;
    COpcSharedString extension;
    // A null module means the running executable. The test program must therefore be called
    // test_com.exe, which the expected AppID key names rely on too.
    ASSERT_EQ(S_OK, GetModuleNames(nullptr, path, baseName, extension));
    EXPECT_EQ(COpcSharedString(L"test_com"), baseName);
    EXPECT_EQ(COpcSharedString(L"EXE"), extension);
    EXPECT_EQ(COpcSharedString(ModulePath(nullptr).c_str()), path);
}

TEST(ClassNames, ProgIdsAndDescriptions)
{
    // The ProgID is vendor, name and version joined by full stops; the version-independent one
    // stops after the name.
    const OpcClassNames full = GetClassNames(L"UnknownVendor", { &kClassA, L"QuenbyOPCHDA", L"1", L"Server", NoObject });
    EXPECT_EQ(COpcSharedString(L"UnknownVendor.QuenbyOPCHDA.1"), full.progId);
    EXPECT_EQ(COpcSharedString(L"UnknownVendor.QuenbyOPCHDA"), full.versionIndependentId);
    EXPECT_EQ(COpcSharedString(L"Server"), full.description);
    EXPECT_EQ(COpcSharedString(kClassAText), full.clsid);

    // A null vendor and an empty version count as empty text, but both full stops stay: "" + "." +
    // "C" + "." + "" gives ".C.".
    const OpcClassNames bare = GetClassNames(nullptr, { &kClassA, L"C", L"", nullptr, NoObject });
    EXPECT_EQ(COpcSharedString(L".C."), bare.progId);
    EXPECT_EQ(COpcSharedString(L".C."), bare.description) << "the ProgID stands in for a missing description";
}

// ---- registration ----------------------------------------------------------------

TEST_F(RegistrationTest, LocalServerRegistrationWritesEveryKeyAndUnregistrationRemovesThem)
{
    // The first flag asks for a Windows service, the second for access by everyone. Both are off
    // here, which the checks for absent service values and permissions further down depend on.
    ASSERT_EQ(S_OK, RegisterServerModule(Server(), false, false));

    const std::wstring classA = std::wstring(L"CLSID\\") + kClassAText;
    const std::wstring classB = std::wstring(L"CLSID\\") + kClassBText;
    const std::wstring app = std::wstring(L"AppID\\") + kAppIdText;
    // LocalServer32 holds a command line, so the path is quoted; without the quotes a space in a
    // directory name would split it.
    const std::wstring quotedPath = L"\"" + ModulePath(nullptr) + L"\"";

    // An absent key reads as "(missing)" and so fails its row with a clear message, and the
    // remaining rows are still checked.
    ExpectRegistryRows({
        { L"AppID\\test_com.exe", nullptr, kAppIdText },
        { L"AppID\\test_com.exe", L"AppID", kAppIdText },  // the value Windows reads
        { app, nullptr, L"Test server" },
        { classA, nullptr, L"Test historian" },
        { classA, L"AppID", kAppIdText },
        { classA + L"\\ProgID", nullptr, L"TestVendor.Historian.2" },
        { classA + L"\\VersionIndependentProgID", nullptr, L"TestVendor.Historian" },
        { classA + L"\\LocalServer32", nullptr, quotedPath },
        { classA + L"\\LocalServer32", L"ThreadingModel", L"Free" },
        { L"TestVendor.Historian.2", nullptr, L"Test historian" },
        { L"TestVendor.Historian.2\\CLSID", nullptr, kClassAText },
        { L"TestVendor.Historian", nullptr, L"Test historian" },
        { L"TestVendor.Historian\\CLSID", nullptr, kClassAText },
        { L"TestVendor.Historian\\CurVer", nullptr, L"TestVendor.Historian.2" },
        // No version and no description: the ProgID ends in a full stop and describes the class.
        { classB, nullptr, L"TestVendor.Plain." },
        { classB + L"\\ProgID", nullptr, L"TestVendor.Plain." },
        { L"TestVendor.Plain.", nullptr, L"TestVendor.Plain." },
        { L"TestVendor.Plain", nullptr, L"TestVendor.Plain." },
        { L"TestVendor.Plain\\CurVer", nullptr, L"TestVendor.Plain." },
    });

    // Neither service values nor permissions without their flags.
    for (const WCHAR* value : { L"LocalService", L"ServiceParameters", L"AuthenticationLevel" })
        EXPECT_FALSE(ValueExists(app, value)) << value;
    EXPECT_FALSE(KeyExists(classA + L"\\InprocServer32"));
    EXPECT_FALSE(ServiceExists(kServiceName));

    // The category row, through the component categories manager.
    EXPECT_TRUE(KeyExists(classA + L"\\Implemented Categories\\" + kCategoryText));
    EXPECT_FALSE(KeyExists(classB + L"\\Implemented Categories\\" + kCategoryText));
    // The value name is the locale identifier in hexadecimal without leading zeros, 0x0400 as
    // "400".
    EXPECT_EQ(L"Registration test servers", Read(std::wstring(L"Component Categories\\") + kCategoryText, L"400"));  // LOCALE_USER_DEFAULT

    EXPECT_EQ(S_OK, UnregisterServerModule(Server()));
    ExpectNothingLeft();
    // Other servers may have classes in the same category, so removing it with this one would take
    // it from them.
    EXPECT_TRUE(KeyExists(std::wstring(L"Component Categories\\") + kCategoryText)) << "the category itself stays";
}

// Two installs of one executable name (two identities of the same host
// program) share "AppID\\test_com.exe"; each unregistration removes its own
// keys and the shared one only while it names its AppID.
TEST_F(RegistrationTest, InstallsSharingTheExecutableNameKeepEachOthersKeys)
{
    // {A0B1C2D3-0003-4E5F-8A9B-0C1D2E3F4A03}
    static const CLSID kOtherClass = { 0xa0b1c2d3, 0x0003, 0x4e5f, { 0x8a, 0x9b, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0x03 } };
    // {A0B1C2D3-00BB-4E5F-8A9B-0C1D2E3F4ABB}
    const GUID otherAppId = { 0xa0b1c2d3, 0x00bb, 0x4e5f, { 0x8a, 0x9b, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0xbb } };
    const WCHAR otherAppIdText[] = L"{A0B1C2D3-00BB-4E5F-8A9B-0C1D2E3F4ABB}";
    const OpcClassEntry otherClasses[] = {
        { &kOtherClass, L"Archive", L"1", L"Other historian", NoObject },
        { nullptr, nullptr, nullptr, nullptr, nullptr },
    };
    const OpcCategoryEntry otherCategories[] = {
        { &kOtherClass, &kCategory, L"Registration test servers" },
        { nullptr, nullptr, nullptr },
    };
    // The module is the same as in Server(), so both installs arrive at the key
    // "AppID\\test_com.exe". Vendor, class, service name and AppID all differ, which leaves that
    // key as the only one they compete for.
    const OpcServerRegistration other{ GetModuleHandleW(nullptr), L"OtherVendor", L"OpcRegistrationOtherService",
                                       L"Other server", otherAppId, otherClasses, otherCategories };
    // The shared key is missing from this list on purpose: its owner changes during the test, so
    // it is checked separately at each stage.
    const std::vector<std::wstring> otherKeys = { L"CLSID\\{A0B1C2D3-0003-4E5F-8A9B-0C1D2E3F4A03}",
                                                  L"OtherVendor.Archive", L"OtherVendor.Archive.1",
                                                  std::wstring(L"AppID\\") + otherAppIdText };
    auto expectKeys = [](const std::vector<std::wstring>& keys, bool exist, const char* when) {
        for (const std::wstring& key : keys) EXPECT_EQ(exist, KeyExists(key)) << key << " " << when;
    };
    const std::vector<std::wstring> ownKeys = AllServerKeys();
    // Six of the eight keys remain. The install's own AppID key is checked by itself below, and
    // the shared one must survive the first unregistration.
    const std::vector<std::wstring> ownKeysButShared(ownKeys.begin(), ownKeys.end() - 2);  // less the two AppID keys

    ASSERT_EQ(S_OK, RegisterServerModule(Server(), false, false));
    // The order matters: the later registration overwrites the shared key's values with its own
    // AppID, and that decides who may delete it.
    ASSERT_EQ(S_OK, RegisterServerModule(other, false, false));
    EXPECT_EQ(otherAppIdText, Read(L"AppID\\test_com.exe", L"AppID")) << "the last registration names the key";

    // The shared key names the other AppID at this point, so this unregistration removes its own
    // class, ProgID and AppID keys and must leave the shared one with both values intact.
    EXPECT_EQ(S_OK, UnregisterServerModule(Server()));
    expectKeys(ownKeysButShared, false, "after unregistering the first");
    EXPECT_FALSE(KeyExists(std::wstring(L"AppID\\") + kAppIdText));
    expectKeys(otherKeys, true, "after unregistering the first");
    EXPECT_EQ(otherAppIdText, Read(L"AppID\\test_com.exe", L"AppID"));
    EXPECT_EQ(otherAppIdText, Read(L"AppID\\test_com.exe"));

    // The other way round: the first registered last owns the shared key and keeps it.
    ASSERT_EQ(S_OK, RegisterServerModule(Server(), false, false));
    EXPECT_EQ(S_OK, UnregisterServerModule(other));
    expectKeys(otherKeys, false, "after unregistering the second");
    expectKeys(ownKeys, true, "after unregistering the second");
    EXPECT_EQ(kAppIdText, Read(L"AppID\\test_com.exe", L"AppID"));

    // A key as older installs wrote it, the default value alone: its AppID decides.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyValueW(HKEY_CLASSES_ROOT, L"AppID\\test_com.exe", L"AppID"));
    // The first install is still registered here, but the shared key now names the other AppID in
    // its default value, the only one left. Unregistering must fall back to that value and keep
    // the key.
    ASSERT_TRUE(WriteRegistryString(HKEY_CLASSES_ROOT, L"AppID\\test_com.exe", nullptr, otherAppIdText));
    EXPECT_EQ(S_OK, UnregisterServerModule(Server()));
    EXPECT_EQ(otherAppIdText, Read(L"AppID\\test_com.exe")) << "another install's key stays";
    // The same key now names the first install's AppID. The rest of that install went in the
    // previous step, so this second unregistration shows that the shared key is removed even when
    // nothing else is left.
    ASSERT_TRUE(WriteRegistryString(HKEY_CLASSES_ROOT, L"AppID\\test_com.exe", nullptr, kAppIdText));
    EXPECT_EQ(S_OK, UnregisterServerModule(Server()));
    ExpectNothingLeft();
}

// A second identity under the same ProgIDs takes them over; unregistering
// the first leaves them to it.
TEST_F(RegistrationTest, AProgIdTakenByAnotherClassStays)
{
    // {A0B1C2D3-0004-4E5F-8A9B-0C1D2E3F4A04}
    static const CLSID kSuccessor = { 0xa0b1c2d3, 0x0004, 0x4e5f, { 0x8a, 0x9b, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0x04 } };
    const WCHAR successorText[] = L"{A0B1C2D3-0004-4E5F-8A9B-0C1D2E3F4A04}";
    // Vendor, name and version equal the first row of kClasses, so both identities write
    // "TestVendor.Historian.2" and "TestVendor.Historian". Only the CLSID differs.
    const OpcClassEntry successorClasses[] = {
        { &kSuccessor, L"Historian", L"2", L"Test historian", NoObject },
        { nullptr, nullptr, nullptr, nullptr, nullptr },
    };
    // With a zero AppID the successor writes no AppID keys, which keeps the test to the ProgIDs
    // alone.
    const OpcServerRegistration successor = Server(GUID_NULL, successorClasses);

    ASSERT_EQ(S_OK, RegisterServerModule(Server(), false, false));
    ASSERT_EQ(S_OK, RegisterServerModule(successor, false, false));
    // The CLSID subkey of each Historian ProgID now holds the successor's class, so the keys no
    // longer count as this install's. "TestVendor.Plain" still names kClassB and has to go.
    EXPECT_EQ(S_OK, UnregisterServerModule(Server()));
    EXPECT_FALSE(KeyExists(std::wstring(L"CLSID\\") + kClassAText));
    EXPECT_FALSE(KeyExists(L"TestVendor.Plain")) << "the first install's other class is still its own";
    EXPECT_EQ(successorText, Read(L"TestVendor.Historian.2\\CLSID"));
    EXPECT_EQ(successorText, Read(L"TestVendor.Historian\\CLSID"));
    EXPECT_EQ(L"TestVendor.Historian.2", Read(L"TestVendor.Historian\\CurVer"));

    // Now the ProgIDs name the class being unregistered, so they are removed with it.
    EXPECT_EQ(S_OK, UnregisterServerModule(successor));
    ExpectNothingLeft();
}

TEST_F(RegistrationTest, ModulesOtherThanExecutablesRegisterInProcess)
{
    // Any loaded library would do: what counts is that its extension is not EXE. GetModuleHandleW
    // takes no reference, so there is nothing to free.
    HMODULE library = GetModuleHandleW(L"ole32.dll");
    ASSERT_NE(nullptr, library);
    const GUID noAppId = GUID_NULL;
    ASSERT_EQ(S_OK, RegisterServerModule(Server(noAppId, kClasses, library), false, false));

    const std::wstring classA = std::wstring(L"CLSID\\") + kClassAText;
    // Unlike LocalServer32 this is a plain path for the loader and not a command line, so it is
    // expected without quotes.
    EXPECT_EQ(ModulePath(library), Read(classA + L"\\InprocServer32"));
    EXPECT_EQ(L"Free", Read(classA + L"\\InprocServer32", L"ThreadingModel"));
    EXPECT_FALSE(KeyExists(classA + L"\\LocalServer32"));

    // A zero AppID: no AppID keys and no AppID values.
    EXPECT_FALSE(ValueExists(classA, L"AppID"));
    // The name such a key would have if it were built from the base name "ole32".
    EXPECT_FALSE(KeyExists(L"AppID\\ole32.exe"));

    UnregisterServerModule(Server(noAppId, kClasses, library));
    EXPECT_FALSE(KeyExists(classA));
}

TEST_F(RegistrationTest, EveryoneAccessLowersTheAuthenticationLevel)
{
    // Only the access flag is set. A missing value would read as 0xFFFFFFFF, which cannot be
    // mistaken for the expected level.
    ASSERT_EQ(S_OK, RegisterServerModule(Server(), false, true));
    EXPECT_EQ(static_cast<DWORD>(RPC_C_AUTHN_LEVEL_NONE),
              ReadDword(std::wstring(L"AppID\\") + kAppIdText, L"AuthenticationLevel"));
}

TEST_F(RegistrationTest, ServiceRegistrationWritesTheServiceValuesAndCreatesTheService)
{
    // COM starts a service instead of the LocalServer32 program when the AppID key has a
    // LocalService value, and hands it the ServiceParameters text as arguments. Both values and
    // the service itself are needed for activation to work.
    ASSERT_EQ(S_OK, RegisterServerModule(Server(), true, false));
    const std::wstring app = std::wstring(L"AppID\\") + kAppIdText;
    EXPECT_EQ(kServiceName, Read(app, L"LocalService"));
    EXPECT_EQ(L"-Service", Read(app, L"ServiceParameters"));

    std::wstring binaryPath;
    DWORD startType = 0;
    // Stops the test if the service is absent, since the path and start type would then say
    // nothing. If only the configuration query failed, the path would stay empty and the start
    // type 0, and both checks below would fail.
    ASSERT_TRUE(ServiceExists(kServiceName, &binaryPath, &startType));
    // The stored path has no "-Service" argument; that comes from the ServiceParameters value when
    // COM starts the service.
    EXPECT_EQ(L"\"" + ModulePath(nullptr) + L"\"", binaryPath);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_DEMAND_START), startType);

    // A second registration leaves the existing service alone and still succeeds.
    EXPECT_EQ(S_OK, RegisterServerModule(Server(), true, false));
    EXPECT_TRUE(ServiceExists(kServiceName));

    EXPECT_EQ(S_OK, UnregisterServerModule(Server()));
    ExpectNothingLeft();
}

TEST_F(RegistrationTest, AnotherProgramsServiceOfTheSameNameIsNeverTouched)
{
    // Puts the foreign service in place before anything is registered. Its result is not looked at
    // here, because expectForeignService finds out whether the service exists with the right path.
    CreateServerService(kServiceName, L"Someone else's", kForeignProgram);
    const std::wstring foreignPath = std::wstring(L"\"") + kForeignProgram + L"\"";
    // The backslash would turn one key name into two levels, so this class is refused and the
    // registration has to undo itself.
    const OpcClassEntry failing[] = {
        { &kClassA, L"Bad\\Name", L"1", nullptr, NoObject },
        { nullptr, nullptr, nullptr, nullptr, nullptr },
    };

    // Checks the path as well as the existence: a service deleted and created again for the test
    // program would have the same name but another path.
    auto expectForeignService = [&](const char* after) {
        std::wstring binaryPath;
        EXPECT_TRUE(ServiceExists(kServiceName, &binaryPath)) << after;
        EXPECT_EQ(foreignPath, binaryPath) << after;
    };

    EXPECT_EQ(S_OK, RegisterServerModule(Server(), true, false));
    expectForeignService("registration");
    EXPECT_EQ(S_OK, UnregisterServerModule(Server()));
    expectForeignService("unregistration");
    // The service flag is set, so undoing the failed registration comes to the point where a
    // service of this name could be deleted, and must recognise that it is not its own.
    EXPECT_EQ(SELFREG_E_CLASS, RegisterServerModule(Server(kAppId, failing), true, false));
    expectForeignService("a failed registration");
}

TEST_F(RegistrationTest, ZeroAppIdCreatesNoServiceEvenAsService)
{
    // COM finds a service through the AppID key, so without an AppID there is nowhere to record
    // it, and the service flag has no effect.
    ASSERT_EQ(S_OK, RegisterServerModule(Server(GUID_NULL), true, false));
    EXPECT_FALSE(ServiceExists(kServiceName));
    EXPECT_FALSE(KeyExists(L"AppID\\test_com.exe"));
    UnregisterServerModule(Server(GUID_NULL));
}

TEST_F(RegistrationTest, FailuresLeaveNoEntriesBehind)
{
    // A class name that would reach outside the server's keys fails the second class.
    const OpcClassEntry escaping[] = {
        { &kClassA, L"Historian", L"2", L"Test historian", NoObject },
        { &kClassB, L"..\\CLSID", L"1", nullptr, NoObject },
        { nullptr, nullptr, nullptr, nullptr, nullptr },
    };
    // The first row is valid and a service is asked for, so the failure at the second class has to
    // take back whatever was made before it.
    EXPECT_EQ(SELFREG_E_CLASS, RegisterServerModule(Server(kAppId, escaping), true, false));
    ExpectNothingLeft();
    // Had the name been followed, "..\\CLSID" could have led the clean-up to the root key that
    // holds the classes of every program.
    EXPECT_TRUE(KeyExists(L"CLSID")) << "nothing outside the server's keys is touched";

    // A module that is not there has no names.
    HMODULE missing = reinterpret_cast<HMODULE>(static_cast<INT_PTR>(0x10));
    // The failure comes from the module here, with valid tables: no file name can be found for the
    // handle, so no key names can be formed.
    EXPECT_EQ(SELFREG_E_CLASS, RegisterServerModule(Server(kAppId, kClasses, missing), false, false));
    ExpectNothingLeft();
}

// Keys directly under the root whose names end a path the registration
// writes: a name that lost its leading part to a lack of memory would be one
// of these (".exe" for "AppID\\test_com.exe", "CLSID" for
// "TestVendor.Historian\\CLSID"). Other test programs register keys of their
// own in the same prefix meanwhile, so only such tails are looked at.
std::set<std::wstring> RootKeysEndingServerPaths()
{
    // Combines the eight server keys with each of six subkeys, 56 paths in all. Some of them no
    // registration writes, which does no harm: they only widen the set of names looked for.
    std::vector<std::wstring> paths = AllServerKeys();
    for (const WCHAR* sub : { L"\\CLSID", L"\\CurVer", L"\\ProgID", L"\\VersionIndependentProgID",
                              L"\\LocalServer32", L"\\InprocServer32" })
        for (const std::wstring& key : AllServerKeys()) paths.push_back(key + sub);
    std::set<std::wstring> tails;
    // A key name has at most 255 characters, so this holds the longest with its terminator.
    WCHAR name[256];
    for (DWORD index = 0;; ++index) {
        // Set again in each round, because RegEnumKeyExW replaces the buffer size with the length
        // of the name it returns. Kept from a short name, it would make the next longer one fail
        // and end the loop early.
        DWORD length = ARRAYSIZE(name);
        if (RegEnumKeyExW(HKEY_CLASSES_ROOT, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        // Compares the end of the path with the whole root key name, ignoring case as the registry
        // does. For ".exe" and "AppID\\test_com.exe" the comparison starts at 18 - 4 = 14 and
        // matches. Requiring the name to be shorter keeps a complete server key from counting as a
        // tail.
        for (const std::wstring& path : paths)
            if (length < path.size() && _wcsicmp(path.c_str() + path.size() - length, name) == 0)
                tails.insert(name);
    }
    return tails;
}

// Registration and unregistration with each task allocation refused in turn:
// a registration is whole or fails leaving nothing, and neither ever writes
// or deletes a key that is not the server's.
TEST_F(RegistrationTest, RunningOutOfMemoryNeverReachesOtherKeys)
{
    // What stays registered for good (the component category) is there first.
    ASSERT_EQ(S_OK, RegisterServerModule(Server(), false, false));
    UnregisterServerModule(Server());
    // The baseline for both loops, taken while the server is not registered. Comparing whole sets
    // later catches a stray key that was added as well as a foreign one that was deleted.
    const std::set<std::wstring> rootKeys = RootKeysEndingServerPaths();
    const std::wstring exeClass = Read(L".exe");
    const std::wstring rootValue = Read(L"");
    // Run after every attempt. The values catch a write that landed on ".exe" or on the root
    // itself, and the three keys a deletion that hit a part of the registry all COM programs
    // share.
    auto expectOthersUntouched = [&](const char* what) {
        EXPECT_EQ(exeClass, Read(L".exe")) << what;
        EXPECT_EQ(rootValue, Read(L"")) << what;
        for (const WCHAR* key : { L"CLSID", L"AppID", L"Interface" }) EXPECT_TRUE(KeyExists(key)) << key << what;
    };

    CTaskMemoryCheck check;
    // If the check were not in place no allocation would be refused, and the loops below would
    // pass without testing anything.
    ASSERT_TRUE(check.IsRegistered());
    size_t allocations = check.RefuseEachAllocation(
        [&] { return RegisterServerModule(Server(), false, false); },
        [&](HRESULT hr, bool refused) {
            // Success is accepted even when an allocation was refused, but then the registration
            // must be complete. The four values sample both classes, a ProgID, its CurVer and the
            // AppID.
            if (hr == S_OK) {
                EXPECT_EQ(kClassAText, Read(L"TestVendor.Historian.2\\CLSID"));
                EXPECT_EQ(L"TestVendor.Historian.2", Read(L"TestVendor.Historian\\CurVer"));
                EXPECT_EQ(kAppIdText, Read(L"AppID\\test_com.exe"));
                EXPECT_EQ(kAppIdText, Read(std::wstring(L"CLSID\\") + kClassBText, L"AppID"));
            } else {
                // A failure without a refused allocation would be a real fault and not the
                // shortage being tested.
                EXPECT_TRUE(refused);
                EXPECT_EQ(SELFREG_E_CLASS, hr);
                ExpectNothingLeft();
            }
            expectOthersUntouched("registering");
            // Returns to the unregistered state, so the next round starts as this one did and the
            // root keys can be compared with the baseline.
            UnregisterServerModule(Server());
            EXPECT_EQ(rootKeys, RootKeysEndingServerPaths());
        });
    // Guards against an empty loop: with no allocation counted, no failure path would have been
    // tried.
    EXPECT_GT(allocations, 0u);

    // The second loop needs the opposite starting state, a complete registration, and restores it
    // at the end of each round.
    ASSERT_EQ(S_OK, RegisterServerModule(Server(), false, false));
    allocations = check.RefuseEachAllocation(
        [&] { return UnregisterServerModule(Server()); },
        [&](HRESULT hr, bool) {
            // Unregistration reports success even when memory ran short, so the result alone does
            // not tell whether all keys are gone.
            EXPECT_EQ(S_OK, hr);
            expectOthersUntouched("unregistering");
            // The run before may have left keys behind for lack of memory. Repeating it must
            // finish the removal, which the next line checks.
            UnregisterServerModule(Server());
            ExpectNothingLeft();
            EXPECT_EQ(rootKeys, RootKeysEndingServerPaths());
            EXPECT_EQ(S_OK, RegisterServerModule(Server(), false, false));
        });
    EXPECT_GT(allocations, 0u);
}

TEST_F(RegistrationTest, UnregisteringWhatWasNeverRegisteredSucceeds)
{
    // Clean() depends on this: it unregisters before every test, mostly with nothing there.
    EXPECT_EQ(S_OK, UnregisterServerModule(Server()));
    // The same handle makes a registration fail, but unregistering must still succeed when the
    // module's names cannot be found.
    EXPECT_EQ(S_OK, UnregisterServerModule(Server(GUID_NULL, kClasses, reinterpret_cast<HMODULE>(0x10))));
    ExpectNothingLeft();
}

TEST(CategoryRegistration, ZeroCategoryIsRefused)
{
    // No fixture is needed, because each of these calls is refused and there is nothing to clean
    // up.
    EXPECT_EQ(E_INVALIDARG, RegisterClassInCategory(kClassA, GUID_NULL, L"x"));
    EXPECT_EQ(E_INVALIDARG, UnregisterClassFromCategory(kClassA, GUID_NULL));
    // The category is a valid one here, so the refusal is due to the null arguments.
    EXPECT_EQ(E_INVALIDARG, GetServersOfCategory(nullptr, kCategory, nullptr));
}
