// COpcComModule: the command line, the configuration file's options and
// self-registration section, and the message loop with its class objects.
#include "com/OpcComModule.h"
#include "foundation/OpcSelfRegInfo.h"
#include "foundation/OpcXmlDocument.h"
#include "ModuleTestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace OpcModuleTest;

namespace {

// {B1C2D3E4-0001-4A5B-9C8D-7E6F5A4B3C01}
const CLSID kBuiltInClass = { 0xb1c2d3e4, 0x0001, 0x4a5b, { 0x9c, 0x8d, 0x7e, 0x6f, 0x5a, 0x4b, 0x3c, 0x01 } };
// {B1C2D3E4-00AA-4A5B-9C8D-7E6F5A4B3CAA}
const GUID kBuiltInAppId = { 0xb1c2d3e4, 0x00aa, 0x4a5b, { 0x9c, 0x8d, 0x7e, 0x6f, 0x5a, 0x4b, 0x3c, 0xaa } };
// The texts must spell the GUIDs above them exactly, because tests compare them with what the
// module writes to the file and reads back.
const WCHAR kBuiltInClassText[] = L"{B1C2D3E4-0001-4A5B-9C8D-7E6F5A4B3C01}";
const WCHAR kBuiltInAppIdText[] = L"{B1C2D3E4-00AA-4A5B-9C8D-7E6F5A4B3CAA}";
const WCHAR kOtherClassText[] = L"{B1C2D3E4-0002-4A5B-9C8D-7E6F5A4B3C02}";
const WCHAR kOtherAppIdText[] = L"{B1C2D3E4-00BB-4A5B-9C8D-7E6F5A4B3CBB}";

// A class object's product: a bare IUnknown that counts the objects alive.
class CTestObject final : public IUnknown
{
public:
    // Counts objects across the test thread and the threads that create them for COM, hence the
    // interlocked updates.
    static LONG s_alive;
    CTestObject() { InterlockedIncrement(&s_alive); }
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        // Any other interface is refused, with the out pointer already null.
        if (!IsEqualIID(iid, IID_IUnknown)) return E_NOINTERFACE;
        *out = this;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_references); }
    STDMETHODIMP_(ULONG) Release() override
    {
        // The new count is kept in a local because the object may be deleted before the return,
        // when m_references can no longer be read.
        const LONG left = InterlockedDecrement(&m_references);
        if (left == 0)
        {
            InterlockedDecrement(&s_alive);
            delete this;
        }
        return left;
    }

private:
    // Starts at 1: the reference belongs to whoever created the object, and CreateTestObject
    // passes it on to its caller.
    LONG m_references = 1;
};
LONG CTestObject::s_alive = 0;

// Keeps the address, not a copy, so a test can tell that the CLSID of the class table's own row
// was handed over.
const CLSID* g_createdUnder = nullptr;

HRESULT CreateTestObject(IUnknown** object, const CLSID* clsid)
{
    g_createdUnder = clsid;
    *object = new CTestObject();
    return S_OK;
}

// The only class the module offers by default. Tests check its create function by address after
// the tables have been rebuilt from a file.
const OpcClassEntry kClasses[] = {
    { &kBuiltInClass, L"QuenbyOPCHDA", L"1", L"OPC Historical Data Access 1.20 Server", CreateTestObject },
    { nullptr, nullptr, nullptr, nullptr, nullptr },
};

// Both rows name the same class and category and differ only in the description, which is what
// shows whether rebuilt rows keep their order.
const OpcCategoryEntry kCategories[] = {
    { &kBuiltInClass, &CATID_OpcHdaWrappedServer, L"Category one" },
    { &kBuiltInClass, &CATID_OpcHdaWrappedServer, L"Category two" },
    { nullptr, nullptr, nullptr },
};

// GetTempPathW ends the path with a backslash, so a file name can be appended directly.
std::wstring TempDirectory()
{
    WCHAR path[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, path);
    return path;
}

class ModuleTest : public ::testing::Test
{
protected:
    ModuleTest()
        : m_path(TempDirectory() + L"opc_module_test.config.xml"),
          m_module(L"UnknownVendor", L"UnknownApplication", L"Nondescript", kBuiltInAppId, kClasses, kCategories)
    {
    }

    void TearDown() override
    {
        // A test may have made the file read-only, and DeleteFileW refuses such a file; the
        // attribute is cleared first so that the next test can write it.
        SetFileAttributesW(m_path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(m_path.c_str());
    }

    // A failed ASSERT in a helper leaves only the helper. The test goes on, with the failure
    // recorded.
    void WriteConfig(const std::string& text) { ASSERT_TRUE(WriteFileText(m_path, text)); }
    std::string ReadConfig() const { return ReadFileText(m_path); }

    // A null argument leaves the element out, while an empty string writes an empty element. The
    // module reports the two differently, as "is missing" and "is empty".
    static std::string Section(const char* vendor, const char* application, const char* description,
                               const char* appId, const char* className, const char* classDescription,
                               const char* version, const char* clsid)
    {
        std::string text = "<SelfRegInfo>";
        auto add = [&text](const char* name, const char* value) {
            // For example, ClassName with Historian becomes <ClassName>Historian</ClassName>.
            // Values are not escaped, so they must be free of markup characters.
            if (value != nullptr) text += std::string("<") + name + ">" + value + "</" + name + ">";
        };
        add("VendorName", vendor);
        add("ApplicationName", application);
        add("ApplicationDescription", description);
        add("AppID", appId);
        add("ClassName", className);
        add("ClassDescription", classDescription);
        add("ClassVersion", version);
        add("CLSID", clsid);
        return text + "</SelfRegInfo>";
    }

    // The tables are compared by address: a module with the built-in identity still points at the
    // arrays above and owns none of its own.
    void ExpectBuiltInIdentity() const
    {
        EXPECT_EQ(COpcSharedString(L"UnknownVendor"), m_module.GetVendorName());
        EXPECT_EQ(COpcSharedString(L"UnknownApplication"), m_module.GetApplicationName());
        EXPECT_TRUE(IsEqualGUID(kBuiltInAppId, m_module.GetAppId()));
        EXPECT_EQ(kClasses, m_module.GetClasses());
        EXPECT_EQ(kCategories, m_module.GetCategories());
        EXPECT_FALSE(m_module.OwnsTables());
        EXPECT_FALSE(m_module.IsServerWrapper());
    }

    std::wstring m_path;
    COpcComModule m_module;
};

// Casts each character, which is right only for ASCII text such as GUIDs and the messages here.
// Null gives an empty string.
std::string Narrow(const WCHAR* text)
{
    std::string result;
    for (; text != nullptr && *text != 0; ++text) result += static_cast<char>(*text);
    return result;
}

// An empty string is handled apart, so the wstring constructor is not given whatever GetText
// returns for it.
std::wstring Text(const COpcSharedString& text)
{
    return text.IsEmpty() ? std::wstring() : std::wstring(text.GetText());
}

const std::string kOtherClass = Narrow(kOtherClassText);
const std::string kOtherAppId = Narrow(kOtherAppIdText);

} // namespace

// ---- command line -----------------------------------------------------------------

TEST(ModuleCommandLine, SwitchesAreReadAfterTheProgramName)
{
    struct Case { const WCHAR* commandLine; OpcModuleCommand command; };
    // A word other than the three known switches falls back to RunServer. That matters for
    // -Embedding, which COM passes to a server it launches: the process must then serve as if it
    // had no switch.
    const Case cases[] = {
        { L"host.exe -RegServer", OpcModuleCommand::RegServer },
        { L"host.exe /regserver", OpcModuleCommand::RegServer },
        { L"host.exe -REGSERVER", OpcModuleCommand::RegServer },
        { L"host.exe   -regserver  extra", OpcModuleCommand::RegServer },
        { L"host.exe - regserver", OpcModuleCommand::RegServer },  // the word after the delimiter
        { L"host.exe -Service", OpcModuleCommand::Service },
        { L"host.exe /UnregServer", OpcModuleCommand::UnregServer },
        { L"host.exe --regserver", OpcModuleCommand::RunServer },  // the word read is -regserver
        { L"host.exe -regserverx", OpcModuleCommand::RunServer },
        { L"host.exe -Embedding", OpcModuleCommand::RunServer },
        { L"host.exe -unknown -regserver", OpcModuleCommand::RunServer },  // only the first switch counts
        { L"host.exe regserver", OpcModuleCommand::RunServer },           // no delimiter at all
        { L"host.exe -", OpcModuleCommand::RunServer },
        { L"host.exe -   ", OpcModuleCommand::RunServer },  // white space only after the delimiter
        { L"host.exe", OpcModuleCommand::RunServer },
        { L"", OpcModuleCommand::RunServer },
        { nullptr, OpcModuleCommand::RunServer },
        // A "-" or "/" in the program's own path is no switch, quoted or not.
        { L"\"C:\\my-tools\\host.exe\" -regserver", OpcModuleCommand::RegServer },
        { L"C:\\my-tools\\host.exe /unregserver", OpcModuleCommand::UnregServer },
        { L"\"C:\\my-tools\\host.exe\"", OpcModuleCommand::RunServer },
        { L"C:/tools/host.exe", OpcModuleCommand::RunServer },
        { L"\"C:\\unterminated -regserver", OpcModuleCommand::RunServer },
        { L"  \"C:\\my-tools\\host.exe\"  /RegServer", OpcModuleCommand::RegServer },
        { L"\"C:\\my tools\\host.exe\" -service", OpcModuleCommand::Service },  // blanks inside the quotes
        { L"\"C:\\host.exe\"-unregserver", OpcModuleCommand::UnregServer },      // nothing between
        { L"\t C:\\my-tools\\host.exe", OpcModuleCommand::RunServer },
    };
    // The parser is static, so no module is needed. The message tests for null because one case
    // passes a null command line, which must not be streamed.
    for (const Case& c : cases)
        EXPECT_EQ(c.command, COpcComModule::ParseCommandLine(c.commandLine)) << (c.commandLine ? c.commandLine : L"(null)");
}

// ---- configuration ----------------------------------------------------------------

// Every file that cannot name the server is refused with what is wrong, and
// left byte for byte as it was: it may be someone else's.
TEST_F(ModuleTest, UnusableFilesAreRefusedAndLeftAsTheyAre)
{
    // 38 characters with its braces. The case that takes substr(1, 36) drops just those two, so
    // the digits stay correct and only the missing braces can be the reason for the refusal.
    const std::string appId = kOtherAppId;
    const std::string clsid = kOtherClass;
    // Complete in itself, so when it sits below <Settings> the refusal can only be due to the root
    // element.
    const std::string valid = Section("Acme", "App", "Desc", appId.c_str(), "Class", "", "1", clsid.c_str());
    struct Case { std::string text; const WCHAR* problem; };
    // Each problem is searched for as a part of the message, so a case may name just the words
    // that matter. The last case expects two problems joined by a semicolon, in the order of the
    // fields.
    const Case cases[] = {
        { "", L"is not well-formed XML" },
        { "<Configuration>", L"is not well-formed XML" },
        { "not xml at all", L"is not well-formed XML" },
        { "<?xml version=\"1.0\"?>", L"" },  // the parser may call it not well-formed or rootless
        // Another program's document: never completed with our identity.
        { "<Settings/>", L"its root element is <Settings>, where <Configuration> is expected" },
        { "<Settings>" + valid + "</Settings>", L"its root element is <Settings>" },
        { "<x:Configuration xmlns:x=\"urn:x\"/>", L"its root element is <x:Configuration>" },
        { "<Configuration Plant=\"North\"><Other/></Configuration>", L"has no SelfRegInfo section" },
        { "<Configuration>text</Configuration>", L"has no SelfRegInfo section" },
        { "<Configuration xmlns:x=\"urn:x\"><x:SelfRegInfo><x:VendorName>Acme</x:VendorName></x:SelfRegInfo>"
          "</Configuration>",
          L"has no SelfRegInfo section" },  // a prefixed name is not the section
        // Each required field, missing, empty or not a usable GUID, is named.
        { "<Configuration>" + Section("", "App", "Desc", appId.c_str(), "Class", "", "1", clsid.c_str()) +
              "</Configuration>",
          L"has an unusable SelfRegInfo section: VendorName is empty" },
        { "<Configuration>" + Section(nullptr, "App", "Desc", appId.c_str(), "Class", "", "1", clsid.c_str()) +
              "</Configuration>",
          L"VendorName is missing" },
        { "<Configuration>" + Section("Acme", "App", "Desc", nullptr, "Class", "", "1", clsid.c_str()) +
              "</Configuration>",
          L"AppID is missing" },
        { "<Configuration>" +
              Section("Acme", "App", "Desc", "{00000000-0000-0000-0000-000000000000}", "Class", "", "1",
                      clsid.c_str()) +
              "</Configuration>",
          L"AppID is the zero GUID" },
        { "<Configuration>" +
              Section("Acme", "App", "Desc", appId.substr(1, 36).c_str(), "Class", "", "1", clsid.c_str()) +
              "</Configuration>",
          L"AppID \"B1C2D3E4-00BB-4A5B-9C8D-7E6F5A4B3CBB\" is not a GUID in braces" },
        { "<Configuration>" + Section("Acme", "App", "Desc", appId.c_str(), nullptr, "", "1", clsid.c_str()) +
              "</Configuration>",
          L"ClassName is missing" },
        { "<Configuration>" + Section("Acme", "App", "Desc", appId.c_str(), "Class", "", "1", "not a guid") +
              "</Configuration>",
          L"CLSID \"not a guid\" is not a GUID in braces" },
        { "<Configuration>" + Section(nullptr, "App", "Desc", appId.c_str(), "Class", "", "1", nullptr) +
              "</Configuration>",
          L"VendorName is missing; CLSID is missing" },  // every problem at once
    };
    for (const Case& c : cases)
    {
        WriteConfig(c.text);
        // A new module for each case, so no state from one refusal can decide the next.
        COpcComModule module(L"UnknownVendor", L"UnknownApplication", L"Nondescript", kBuiltInAppId, kClasses,
                             kCategories);
        EXPECT_FALSE(module.ReadConfiguration(COpcSharedString(m_path.c_str()))) << c.text;
        EXPECT_FALSE(module.IsConfigured()) << c.text;
        const std::wstring message = Text(module.DescribeConfigurationFailure());
        EXPECT_NE(std::wstring::npos, message.find(L"\"" + m_path + L"\"")) << c.text;
        EXPECT_NE(std::wstring::npos, message.find(c.problem)) << c.text << "\n" << Narrow(message.c_str());
        EXPECT_EQ(c.text, ReadConfig()) << "a refused file is not rewritten";
        EXPECT_EQ(COpcSharedString(L"UnknownVendor"), module.GetVendorName()) << c.text;
        EXPECT_EQ(kClasses, module.GetClasses()) << c.text;
        EXPECT_FALSE(module.IsServerWrapper()) << c.text;
        // The built-in identity is still in place, yet the module will not register or unregister
        // under it: a refused configuration blocks both.
        EXPECT_EQ(static_cast<HRESULT>(OPC_E_CONFIGURATION), module.RegisterServer(false)) << c.text;
        EXPECT_EQ(static_cast<HRESULT>(OPC_E_CONFIGURATION), module.UnregisterServer()) << c.text;
    }

    DeleteFileW(m_path.c_str());
    EXPECT_FALSE(m_module.ReadConfiguration(COpcSharedString(m_path.c_str())));
    EXPECT_NE(std::wstring::npos, Text(m_module.DescribeConfigurationFailure()).find(L"\" does not exist"));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(m_path.c_str())) << "a missing file is not created";
    // An empty path is refused as well, and after both failures the module still has its built-in
    // identity.
    EXPECT_FALSE(m_module.ReadConfiguration(COpcSharedString()));
    ExpectBuiltInIdentity();
}

TEST_F(ModuleTest, FirstStartWritesTheSectionWithTheBuiltInValuesAndTheNextStartReadsIt)
{
    // Laid out by hand, with options: still an empty configuration.
    WriteConfig("<?xml version=\"1.0\"?>\n<Configuration Plant=\"North\">\n  <!-- filled on first start -->\n"
                "</Configuration>\n");
    ASSERT_TRUE(m_module.ReadConfiguration(COpcSharedString(m_path.c_str())));
    EXPECT_TRUE(m_module.IsConfigured());
    ExpectBuiltInIdentity();
    // Options are the root's attributes, here Plant alone; the section just added does not count
    // as one.
    EXPECT_EQ(1u, m_module.GetOptions().size());

    // The section is the root's first child, in the OPC namespace, with the eight values.
    COpcXmlDocument document;
    ASSERT_TRUE(document.Load(COpcSharedString(m_path.c_str())));
    const COpcXmlElement root = document.GetRoot();
    // The raw DOM call returns a node of any kind, so a section inserted after the comment would
    // be caught here.
    COpcComPtr<IXMLDOMNode> first;
    ASSERT_EQ(S_OK, root.GetInterface()->get_firstChild(first.ReleaseAndGetAddressOf()));
    const COpcXmlElement section(first.Get());
    EXPECT_EQ(COpcSharedString(L"SelfRegInfo"), section.GetName());
    EXPECT_EQ(COpcSharedString(COpcSelfRegInfo::kNamespaceUri), section.GetNamespace());
    struct Child { const WCHAR* name; const WCHAR* text; };
    const Child children[] = {
        { L"VendorName", L"UnknownVendor" },
        { L"ApplicationName", L"UnknownApplication" },
        { L"ApplicationDescription", L"Nondescript" },
        { L"AppID", kBuiltInAppIdText },
        { L"ClassName", L"QuenbyOPCHDA" },
        { L"ClassDescription", L"OPC Historical Data Access 1.20 Server" },
        { L"ClassVersion", L"1" },
        { L"CLSID", kBuiltInClassText },
    };
    // Each child must carry the namespace itself. An element created without it would be written
    // with an empty default namespace and would no longer belong to the section.
    for (const Child& child : children)
    {
        const COpcXmlElement element = section.FindChild(child.name);
        EXPECT_EQ(COpcSharedString(child.text), element.GetText()) << child.name;
        EXPECT_EQ(COpcSharedString(COpcSelfRegInfo::kNamespaceUri), element.GetNamespace()) << child.name;
    }
    EXPECT_EQ(COpcSharedString(L"North"), root.GetAttributes()[0].GetValue()) << "the options stay";

    // The next start takes the identity from the section: the same values, in tables of its own.
    COpcComModule next(L"Vendor2", L"App2", L"Desc2", GUID_NULL, kClasses, kCategories);
    // This module was built with other names and GUID_NULL, so the values expected below can only
    // have come from the file.
    const std::string saved = ReadConfig();
    ASSERT_TRUE(next.ReadConfiguration(COpcSharedString(m_path.c_str())));
    EXPECT_EQ(saved, ReadConfig()) << "a file with a section is not written again";
    EXPECT_EQ(COpcSharedString(L"UnknownVendor"), next.GetVendorName());
    EXPECT_TRUE(IsEqualGUID(kBuiltInAppId, next.GetAppId()));
    EXPECT_TRUE(next.OwnsTables());
    // Compared by value, because the module now points at a CLSID in its own tables and not at
    // kBuiltInClass.
    EXPECT_TRUE(IsEqualGUID(kBuiltInClass, *next.GetClasses()[0].clsid));
}

TEST_F(ModuleTest, AValidSectionReplacesTheIdentityAndBuildsTheTables)
{
    // The application name is left empty on purpose, and the other fields differ from the built-in
    // ones, so a value that was not taken over shows up.
    WriteConfig("<Configuration ServerWrapper=\"TRUE\" AllowEveryoneAccess=\"True\">" +
                Section("Acme", "", "Plant history", kOtherAppId.c_str(), "Historian", "Acme historian", "3",
                        kOtherClass.c_str()) +
                "</Configuration>");
    ASSERT_TRUE(m_module.ReadConfiguration(COpcSharedString(m_path.c_str())));

    EXPECT_EQ(COpcSharedString(L"Acme"), m_module.GetVendorName());
    EXPECT_EQ(COpcSharedString(L"Historian"), m_module.GetApplicationName()) << "an empty name takes the class name";
    EXPECT_EQ(COpcSharedString(L"Plant history"), m_module.GetApplicationDescription());
    EXPECT_EQ(COpcSharedString(kOtherAppIdText), COpcSharedString(m_module.GetAppId()));
    EXPECT_TRUE(m_module.OwnsTables());
    EXPECT_TRUE(m_module.IsServerWrapper());
    EXPECT_TRUE(m_module.IsOptionTrue(L"AllowEveryoneAccess"));

    // Valid only until the configuration is read again, which may replace the tables; the checks
    // after the second read fetch them anew.
    const OpcClassEntry* classes = m_module.GetClasses();
    EXPECT_EQ(COpcSharedString(kOtherClassText), COpcSharedString(*classes[0].clsid));
    EXPECT_EQ(COpcSharedString(L"Historian"), COpcSharedString(classes[0].className));
    EXPECT_EQ(COpcSharedString(L"3"), COpcSharedString(classes[0].version));
    EXPECT_EQ(COpcSharedString(L"Acme historian"), COpcSharedString(classes[0].description));
    EXPECT_EQ(&CreateTestObject, classes[0].create) << "the built-in class's create function";
    EXPECT_EQ(nullptr, classes[1].className);

    // One row per class and built-in category row, for the new CLSID.
    const OpcCategoryEntry* categories = m_module.GetCategories();
    // One class times two built-in category rows gives two rows, with the null row at index 2.
    for (int i = 0; i < 2; ++i)
    {
        // The same address, not just an equal GUID: the category rows refer to the CLSID held for
        // the class row.
        EXPECT_EQ(classes[0].clsid, categories[i].clsid) << i;
        EXPECT_EQ(kCategories[i].catid, categories[i].catid) << i;
        EXPECT_EQ(kCategories[i].description, categories[i].description) << i;
    }
    EXPECT_EQ(nullptr, categories[2].clsid);

    // Read again, the module builds its tables from its own: the same content.
    ASSERT_TRUE(m_module.ReadConfiguration(COpcSharedString(m_path.c_str())));
    EXPECT_EQ(COpcSharedString(kOtherClassText), COpcSharedString(*m_module.GetClasses()[0].clsid));
    // The create function is not in the file. On the second read it has to be carried over from
    // the tables the first read built.
    EXPECT_EQ(&CreateTestObject, m_module.GetClasses()[0].create);
    EXPECT_EQ(m_module.GetClasses()[0].clsid, m_module.GetCategories()[1].clsid);
    EXPECT_EQ(nullptr, m_module.GetCategories()[2].clsid);
}

TEST_F(ModuleTest, EmptyOptionalFieldsFallBack)
{
    // The nulls omit the application name, its description and the class version. The first two
    // fall back to the class name and the class description, while the version stays null.
    WriteConfig("<Configuration>" + Section("Acme", nullptr, nullptr, kOtherAppId.c_str(), "Historian", "Described",
                                            nullptr, kOtherClass.c_str()) +
                "</Configuration>");
    ASSERT_TRUE(m_module.ReadConfiguration(COpcSharedString(m_path.c_str())));
    EXPECT_EQ(COpcSharedString(L"Historian"), m_module.GetApplicationName());
    EXPECT_EQ(COpcSharedString(L"Described"), m_module.GetApplicationDescription());
    EXPECT_EQ(nullptr, m_module.GetClasses()[0].version) << "an empty version is none";
}

TEST_F(ModuleTest, AFileThatCannotBeSavedOnFirstStartIsLeftAsItIs)
{
    const std::string text = "<Configuration/>";
    WriteConfig(text);
    // Read-only, and held open for reading only, so that no writer gets in
    // (a read-only attribute alone does not stop a process running as root).
    ASSERT_TRUE(SetFileAttributesW(m_path.c_str(), FILE_ATTRIBUTE_READONLY));
    // Sharing for reading only makes every attempt to open the file for writing fail while this
    // handle is open.
    HANDLE reader = CreateFileW(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, reader);
    // Still a success: the built-in identity is usable even though the section could not be saved.
    EXPECT_TRUE(m_module.ReadConfiguration(COpcSharedString(m_path.c_str())));
    CloseHandle(reader);
    ExpectBuiltInIdentity();
    EXPECT_EQ(text, ReadConfig());
}

TEST_F(ModuleTest, OptionsAreTrueOnlyForTheWordTrue)
{
    // Case does not matter, but nothing is trimmed: G has a leading blank and so is not true. An
    // option that is absent counts as false too.
    WriteConfig("<Configuration A=\"true\" B=\"TRUE\" C=\"tRuE\" D=\"false\" E=\"\" F=\"yes\" G=\" true\"/>");
    ASSERT_TRUE(m_module.ReadConfiguration(COpcSharedString(m_path.c_str())));
    EXPECT_EQ(7u, m_module.GetOptions().size());
    for (const WCHAR* name : { L"A", L"B", L"C" }) EXPECT_TRUE(m_module.IsOptionTrue(name)) << name;
    for (const WCHAR* name : { L"D", L"E", L"F", L"G", L"Missing" }) EXPECT_FALSE(m_module.IsOptionTrue(name)) << name;
    // The option's value itself is not changed by the test.
    EXPECT_EQ(COpcSharedString(L"TRUE"), m_module.GetOptions().at(COpcSharedString(L"B")));
}

TEST(ModuleConfigPath, ReplacesTheLastExtension)
{
    // The result is named after the running program, so this ties the test to an executable called
    // test_com. An index above 0 means that a directory stands before the name.
    const COpcSharedString path = COpcComModule::GetConfigPath(nullptr);
    EXPECT_GT(path.Find(L"test_com.config.xml"), 0);
}

// ---- running --------------------------------------------------------------------

TEST(ModuleRunning, PostQuitWithoutARunningModuleDoesNothing)
{
    // Relies on no other test leaving a module running in this process.
    EXPECT_EQ(nullptr, COpcComModule::GetRunningModule());
    EXPECT_FALSE(COpcComModule::PostQuit(0));
}

namespace {

// Written by the module's thread and read by the test only after that thread has ended, so it
// needs no lock.
struct RunContext
{
    COpcComModule* module;
    DWORD exitCode;
    bool quitLeft;  // a WM_QUIT still in the thread's queue after the run
};

DWORD WINAPI RunModuleThread(LPVOID parameter)
{
    auto* context = static_cast<RunContext*>(parameter);
    // Makes the module the one that GetRunningModule and PostQuit reach, for as long as this local
    // lives. It therefore has to stand before Run and outlast it.
    COpcRunningModule running(*context->module);
    context->exitCode = context->module->Run(GetModuleHandleW(nullptr), L"");
    MSG message;
    // Looks without waiting and only for WM_QUIT. A message queue belongs to its thread, so this
    // has to happen here and not in the test.
    context->quitLeft = PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
    return 0;
}

// A module of the test classes running on its own thread, as OpcHdaStartThreaded runs it.
class RunningModule
{
public:
    // m_context holds the address of m_module, and the thread gets the address of m_context, so
    // the object must stay where it is. The initial 0xDEAD is an exit code that no test here
    // expects.
    RunningModule()
        : m_module(L"UnknownVendor", L"UnknownApplication", L"Nondescript", kBuiltInAppId, kClasses, kCategories),
          m_context{ &m_module, 0xDEAD, false }
    {
    }

    // Ends the thread before the module and context it uses are destroyed. After an earlier Stop
    // or Wait the handle is null and this does nothing.
    ~RunningModule() { Stop(0); }

    // Separate from the constructor so that a test can prepare the module first, as with
    // KeepRegistered.
    void Start() { m_thread = CreateThread(nullptr, 0, RunModuleThread, &m_context, 0, nullptr); }

    COpcComModule& Module() { return m_module; }

    // Waits for the class object to answer, as a client of this process would.
    bool WaitUntilServing()
    {
        // Up to 500 attempts with 10 ms between them, so at least 5 seconds before giving up.
        // Early attempts are expected to fail while the thread is still registering its classes.
        for (int attempt = 0; attempt < 500; ++attempt)
        {
            IClassFactory* factory = nullptr;
            if (SUCCEEDED(CoGetClassObject(kBuiltInClass, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                           reinterpret_cast<void**>(&factory))))
            {
                factory->Release();
                return true;
            }
            Sleep(10);
        }
        return false;
    }

    DWORD Stop(DWORD exitCode)
    {
        if (m_thread != nullptr)
        {
            // Expects the run to be still under way. A test whose run ends by other means calls
            // Wait, or this check would fail.
            EXPECT_TRUE(COpcComModule::PostQuit(exitCode));
        }
        return Wait();
    }

    // Waits for the run to end by itself; its exit code.
    DWORD Wait()
    {
        // Makes a second call harmless: the handle is gone, and the exit code already stored is
        // returned again.
        if (m_thread == nullptr) return m_context.exitCode;
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(m_thread, 30000));
        CloseHandle(m_thread);
        m_thread = nullptr;
        return m_context.exitCode;
    }

    HANDLE Thread() const { return m_thread; }
    bool QuitLeft() const { return m_context.quitLeft; }

private:
    COpcComModule m_module;
    RunContext m_context;
    HANDLE m_thread = nullptr;
};

} // namespace

TEST(ModuleRunning, ServesItsClassesUntilPostQuitAndRevokesThem)
{
    RunningModule running;
    running.Start();
    ASSERT_TRUE(running.WaitUntilServing());
    EXPECT_NE(nullptr, COpcComModule::GetRunningModule());

    IUnknown* object = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(kBuiltInClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                     reinterpret_cast<void**>(&object)));
    // The same address as in kClasses, so the create function receives the entry's own pointer.
    EXPECT_EQ(&kBuiltInClass, g_createdUnder) << "created under the entry's CLSID";
    EXPECT_EQ(1, CTestObject::s_alive);
    // A timeout of 0 only asks whether the thread has ended.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(running.Thread(), 0)) << "the loop serves until told to stop";

    // Stop also waits for the thread, so the next check cannot run while the module is still
    // registered as running.
    EXPECT_EQ(42u, running.Stop(42)) << "the exit code given to PostQuit";
    EXPECT_EQ(nullptr, COpcComModule::GetRunningModule());

    // The object made before stays the client's; the class is no longer served.
    object->Release();
    EXPECT_EQ(0, CTestObject::s_alive);
    IUnknown* late = nullptr;
    // Also relies on this CLSID not being registered on the machine; otherwise COM would try to
    // launch a server for it.
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(kBuiltInClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                                    reinterpret_cast<void**>(&late)));
}

TEST(ModuleRunning, HoldsItsResidentInterfacesMarshalledWhileItServes)
{
    CTestObject* object = new CTestObject();
    // Reads the count without changing it: from 1, AddRef makes 2 and Release returns 1.
    auto references = [object] {
        object->AddRef();
        return object->Release();
    };
    {
        RunningModule running;
        // Has to come before Start, since the module marshals the noted interfaces during its run.
        ASSERT_EQ(S_OK, running.Module().KeepRegistered(object, IID_IUnknown));
        EXPECT_EQ(1u, references()) << "noted, not yet marshalled";
        running.Start();
        ASSERT_TRUE(running.WaitUntilServing());
        // A class object that answers does not yet prove that the interfaces are marshalled, so
        // this also waits for the running state, again for about 5 seconds at most.
        for (int attempt = 0; attempt < 500 && running.Module().GetServiceState() != SERVICE_RUNNING; ++attempt)
            Sleep(10);
        EXPECT_GT(references(), 1u) << "a table-strong marshal holds the object while the module serves";
        EXPECT_EQ(0u, running.Stop(0));
    }
    // Checked after the inner scope, when the run has ended and the module is destroyed, so just
    // the test's own reference may be left. The Release below then deletes the object.
    EXPECT_EQ(1u, references()) << "the marshal ends with the run";
    object->Release();
}

TEST(ModuleRunning, QuitRequestsEndWithTheLoop)
{
    RunningModule running;
    running.Start();
    ASSERT_TRUE(running.WaitUntilServing());

    // A stop control and the last release may both ask: the loop ends on the
    // first and the thread is left without the second.
    EXPECT_TRUE(COpcComModule::PostQuit(5));
    // The result is not checked: the first request may already have ended the run, and without a
    // running module PostQuit returns false.
    COpcComModule::PostQuit(5);
    // Wait rather than Stop, which would post a third request and expect it to be accepted.
    EXPECT_EQ(5u, running.Wait());
    EXPECT_FALSE(running.QuitLeft());
}

TEST(ModuleRunning, AQuitRequestedBeforeTheLoopStartsIsNotLost)
{
    COpcComModule module(L"UnknownVendor", L"UnknownApplication", L"Nondescript", kBuiltInAppId, kClasses,
                         kCategories);
    COpcRunningModule running(module);
    EXPECT_TRUE(COpcComModule::PostQuit(7));
    // Runs on the test's own thread. If the earlier request were lost, nothing would end the loop
    // and the test would hang here.
    EXPECT_EQ(7u, module.Run(GetModuleHandleW(nullptr), L""));
}

namespace {

DWORD WINAPI RunInSingleThreadedApartment(LPVOID parameter)
{
    // Puts the thread into a single-threaded apartment before Run asks COM for another kind, which
    // COM refuses with RPC_E_CHANGED_MODE. A thread of its own keeps this out of the test thread's
    // apartment.
    CoInitialize(nullptr);
    const DWORD exitCode = static_cast<COpcComModule*>(parameter)->Run(GetModuleHandleW(nullptr), L"");
    CoUninitialize();
    return exitCode;
}

} // namespace

// A thread that COM keeps in another apartment cannot serve: the run ends
// with that failure, never with 0 as if it had served.
TEST(ModuleRunning, ARunThatCannotServeEndsWithItsFailure)
{
    COpcComModule module(L"UnknownVendor", L"UnknownApplication", L"Nondescript", kBuiltInAppId, kClasses,
                         kCategories);
    HANDLE thread = CreateThread(nullptr, 0, RunInSingleThreadedApartment, &module, 0, nullptr);
    ASSERT_NE(nullptr, thread);
    // The module is a local of this test, so the thread must be finished before the test returns.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 30000));
    DWORD exitCode = 0;
    // Only meaningful after the wait; for a running thread it would give STILL_ACTIVE, 259.
    GetExitCodeThread(thread, &exitCode);
    CloseHandle(thread);
    EXPECT_EQ(static_cast<DWORD>(RPC_E_CHANGED_MODE), exitCode);
}
