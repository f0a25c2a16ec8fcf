// The servers of a component category through the OPC server list (our
// stand-in "OPC.ServerList.1", in process and out of process), and the
// server wrapper: a module that also answers for the servers the list names
// in the wrapped-server category.
#include "com/OpcComModule.h"
#include "com/OpcRegistration.h"
#include "foundation/ComTestObjects.h"
#include "ModuleTestSupport.h"
#include "support/ProgramRun.h"

#include "opcenum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace OpcModuleTest;
using OpcTestSupport::CallDllEntry;
using OpcTestSupport::RunProgram;

namespace {

// {D1E2F3A4-00CC-4B5C-8D9E-0F1A2B3C4DCC}
const CATID kCategory = { 0xd1e2f3a4, 0x00cc, 0x4b5c, { 0x8d, 0x9e, 0x0f, 0x1a, 0x2b, 0x3c, 0x4d, 0xcc } };
// {D1E2F3A4-00CD-4B5C-8D9E-0F1A2B3C4DCD}
const CATID kEmptyCategory = { 0xd1e2f3a4, 0x00cd, 0x4b5c, { 0x8d, 0x9e, 0x0f, 0x1a, 0x2b, 0x3c, 0x4d, 0xcd } };

// The index fills both the second group and the last byte, so TestClass(0x21) is
// {D1E2F3A4-0021-4B5C-8D9E-0F1A2B3C4D21}. The tests use indexes that stay clear of the category
// ids and of kOwnClass.
CLSID TestClass(BYTE index)
{
    // {D1E2F3A4-00nn-4B5C-8D9E-0F1A2B3C4Dnn}
    return CLSID{ 0xd1e2f3a4, index, 0x4b5c, { 0x8d, 0x9e, 0x0f, 0x1a, 0x2b, 0x3c, 0x4d, index } };
}

std::wstring Text(const GUID& guid)
{
    // The braced text form takes 38 characters and a terminator, so 40 is enough.
    WCHAR text[40] = {};
    StringFromGUID2(guid, text, ARRAYSIZE(text));
    return text;
}

// How the server list is reached.
enum class ListServer { InProcess, OutOfProcess, None };

// Both registrations are removed first and their results ignored, since either may be absent. That
// way only the chosen form can answer afterwards, and None amounts to a plain clean-up.
void RegisterServerList(ListServer how)
{
    CallDllEntry(L"opc_serverlist.dll", "DllUnregisterServer");
    RunProgram(L"opc_serverlist.exe", L"-unregserver");
    if (how == ListServer::InProcess)
    {
        ASSERT_EQ(S_OK, CallDllEntry(L"opc_serverlist.dll", "DllRegisterServer"));
    }
    if (how == ListServer::OutOfProcess)
    {
        // The list's interface crosses the process boundary through our proxy/stub.
        ASSERT_EQ(S_OK, CallDllEntry(L"opchda_ps.dll", "DllRegisterServer"));
        ASSERT_EQ(0u, RunProgram(L"opc_serverlist.exe", L"-regserver"));
    }
}

// Test classes in a category, each with a ProgID unless told otherwise.
class CategoryServers
{
public:
    // The classes without a ProgID join the same list, so they are put in the category and removed
    // again like the others; only the ProgID value is left out for them.
    CategoryServers(const CATID& category, std::vector<CLSID> classes, std::vector<CLSID> withoutProgId = {})
        : m_category(category), m_all(std::move(classes))
    {
        m_all.insert(m_all.end(), withoutProgId.begin(), withoutProgId.end());
        for (const CLSID& clsid : m_all)
        {
            EXPECT_EQ(S_OK, RegisterClassInCategory(clsid, category, L"Server list test servers"));
            if (std::find(withoutProgId.begin(), withoutProgId.end(), clsid) == withoutProgId.end())
            {
                // The null value name addresses the default value of the ProgID key, which sits
                // under the CLSID key.
                EXPECT_TRUE(WriteRegistryString(HKEY_CLASSES_ROOT, (L"CLSID\\" + Text(clsid) + L"\\ProgID").c_str(),
                                                nullptr, ProgId(clsid).c_str()));
            }
        }
    }

    ~CategoryServers()
    {
        for (const CLSID& clsid : m_all)
        {
            UnregisterClassFromCategory(clsid, m_category);
            // Deleting the whole CLSID key takes the ProgID key beneath it along, so that needs no
            // step of its own.
            DeleteRegistryTree(HKEY_CLASSES_ROOT, (L"CLSID\\" + Text(clsid)).c_str());
        }
    }

    // Data2 is printed in decimal: TestClass(0x21) gets "ServerListTest.Server33".
    static std::wstring ProgId(const CLSID& clsid) { return L"ServerListTest.Server" + std::to_wstring(clsid.Data2); }

private:
    CATID m_category;
    std::vector<CLSID> m_all;
};

// Makes lists comparable without relying on the order of enumeration. Duplicates are kept, so a
// server reported twice still shows up as a difference.
std::vector<std::wstring> Sorted(const std::vector<CLSID>& classes)
{
    std::vector<std::wstring> texts;
    for (const CLSID& clsid : classes) texts.push_back(Text(clsid));
    std::sort(texts.begin(), texts.end());
    return texts;
}

class ServerListTest : public ::testing::TestWithParam<ListServer>
{
protected:
    // Runs even when an assertion ends the test body early, so no server list registration reaches
    // the next test.
    void TearDown() override { RegisterServerList(ListServer::None); }
};

} // namespace

TEST_P(ServerListTest, EnumeratesTheServersOfACategory)
{
    RegisterServerList(GetParam());
    CategoryServers servers(kCategory, { TestClass(1), TestClass(2), TestClass(3) });

    std::vector<CLSID> found = { TestClass(9) };  // emptied first
    // S_FALSE is the expected success code here, for a category with servers as well as for the
    // empty one below, so callers must not test for S_OK.
    EXPECT_EQ(S_FALSE, GetServersOfCategory(nullptr, kCategory, &found));
    EXPECT_EQ(Sorted({ TestClass(1), TestClass(2), TestClass(3) }), Sorted(found));

    found = { TestClass(9) };
    EXPECT_EQ(S_FALSE, GetServersOfCategory(nullptr, kEmptyCategory, &found));
    EXPECT_TRUE(found.empty());
}

// None is not among the values, because enumeration cannot succeed without a list;
// ServerListMissing covers that case.
INSTANTIATE_TEST_SUITE_P(InAndOutOfProcess, ServerListTest,
                         ::testing::Values(ListServer::InProcess, ListServer::OutOfProcess));

TEST(ServerListMissing, ItsProgIdFailsTheEnumeration)
{
    RegisterServerList(ListServer::None);
    std::vector<CLSID> found = { TestClass(9) };
    // CO_E_CLASSSTRING is what COM reports for a ProgID that is not registered.
    EXPECT_EQ(CO_E_CLASSSTRING, GetServersOfCategory(nullptr, kCategory, &found));
    EXPECT_EQ(1u, found.size()) << "the list is left alone on failure";
}

namespace {

// The CLSID pointer last passed to CreateTestObject. It is stored without copying the CLSID, so
// the test reads it while the module that passed it is still alive.
const CLSID* g_createdUnder = nullptr;

HRESULT CreateTestObject(IUnknown** object, const CLSID* clsid)
{
    g_createdUnder = clsid;
    *object = static_cast<IOPCShutdown*>(new CTestSink());
    return S_OK;
}

// {D1E2F3A4-00A0-4B5C-8D9E-0F1A2B3C4DA0}
const CLSID kOwnClass = { 0xd1e2f3a4, 0x00a0, 0x4b5c, { 0x8d, 0x9e, 0x0f, 0x1a, 0x2b, 0x3c, 0x4d, 0xa0 } };
// Name, version, description and CLSID are repeated in the SelfRegInfo section that WrapperModule
// writes, so change both together.
const OpcClassEntry kOwnClasses[] = {
    { &kOwnClass, L"Wrapper", L"1", L"Wrapper test server", CreateTestObject },
    { nullptr, nullptr, nullptr, nullptr, nullptr },
};

// Thread entry of WrapperModule. The parameter is borrowed: the module belongs to the
// WrapperModule, whose destructor waits for this thread before its members go away.
DWORD WINAPI RunModule(LPVOID parameter)
{
    auto* module = static_cast<COpcComModule*>(parameter);
    COpcRunningModule running(*module);
    return module->Run(GetModuleHandleW(nullptr), L"");
}

// A module of the own class, configured as a wrapper or not, serving on a thread.
class WrapperModule
{
public:
    explicit WrapperModule(bool serverWrapper)
        : m_module(L"WrapperTest", L"WrapperTest", L"Wrapper test", GUID_NULL, kOwnClasses, nullptr)
    {
        WCHAR directory[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, directory);
        // GetTempPathW returns a path that ends in a backslash, so the name is appended directly.
        // The name is fixed, which works because the modules in these tests live one after
        // another.
        m_path = std::wstring(directory) + L"opc_wrapper_test.config.xml";
        const std::string section =
            "<SelfRegInfo><VendorName>WrapperTest</VendorName><ApplicationName>WrapperTest</ApplicationName>"
            "<ApplicationDescription>Wrapper test</ApplicationDescription>"
            "<AppID>{D1E2F3A4-00AB-4B5C-8D9E-0F1A2B3C4DAB}</AppID><ClassName>Wrapper</ClassName>"
            "<ClassDescription>Wrapper test server</ClassDescription><ClassVersion>1</ClassVersion>"
            "<CLSID>{D1E2F3A4-00A0-4B5C-8D9E-0F1A2B3C4DA0}</CLSID></SelfRegInfo>";
        EXPECT_TRUE(WriteFileText(m_path, std::string("<Configuration ServerWrapper=\"") +
                                              (serverWrapper ? "true" : "false") + "\">" + section +
                                              "</Configuration>"));
        EXPECT_TRUE(m_module.ReadConfiguration(COpcSharedString(m_path.c_str())));
        EXPECT_EQ(serverWrapper, m_module.IsServerWrapper());
        // The thread starts last, so Run sees a module whose configuration has been read
        // completely.
        m_thread = CreateThread(nullptr, 0, RunModule, &m_module, 0, nullptr);
    }

    // Waits until every class object is registered. A class is not asked for
    // before: wine's COM may never answer a request for a class that is
    // registered while the request waits.
    bool WaitUntilServing() const
    {
        // Polls for at most 6000 times 10 ms, about a minute. The state is read once more
        // afterwards, so a change during the last sleep still counts.
        for (int attempt = 0; attempt < 6000 && m_module.GetServiceState() != SERVICE_RUNNING; ++attempt) Sleep(10);
        return m_module.GetServiceState() == SERVICE_RUNNING;
    }

    ~WrapperModule()
    {
        if (m_thread != nullptr)
        {
            COpcComModule::PostQuit(0);
            // PostQuit is static and names no module, so two modules should not serve at once. The
            // wait lets Run return before m_module is destroyed, and gives up after 30 seconds.
            WaitForSingleObject(m_thread, 30000);
            CloseHandle(m_thread);
        }
        DeleteFileW(m_path.c_str());
    }

private:

private:
    std::wstring m_path;
    COpcComModule m_module;
    HANDLE m_thread = nullptr;
};

// Asks COM for a local server only, so an in-process registration cannot answer. The object is
// released at once, as only the result matters.
HRESULT Create(const CLSID& clsid)
{
    IUnknown* object = nullptr;
    const HRESULT hr =
        CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object));
    if (object != nullptr) object->Release();
    return hr;
}

} // namespace

TEST(ServerWrapper, TheProcessAnswersForTheWrappedServersThatHaveAProgId)
{
    RegisterServerList(ListServer::InProcess);
    // The first two classes get a ProgID and the third does not. They stay registered through all
    // three blocks below, so what differs there is the wrapper flag and the server list.
    CategoryServers wrapped(CATID_OpcHdaWrappedServer, { TestClass(0x21), TestClass(0x22) }, { TestClass(0x23) });
    {
        WrapperModule module(true);
        ASSERT_TRUE(module.WaitUntilServing());
        for (BYTE index : { 0x21, 0x22 })
        {
            const CLSID clsid = TestClass(index);
            // Cleared in each round so that the pointer left by the previous class cannot satisfy
            // the check.
            g_createdUnder = nullptr;
            EXPECT_EQ(S_OK, Create(clsid)) << index;
            ASSERT_NE(nullptr, g_createdUnder);
            EXPECT_TRUE(IsEqualCLSID(clsid, *g_createdUnder)) << "the object is made under the wrapped CLSID";
        }
        EXPECT_TRUE(FAILED(Create(TestClass(0x23)))) << "no ProgID, not wrapped";
    }
    {
        WrapperModule module(false);
        ASSERT_TRUE(module.WaitUntilServing());
        EXPECT_EQ(S_OK, Create(kOwnClass));
        // The same class was served in the block above, so its failure here comes from the flag
        // alone.
        EXPECT_TRUE(FAILED(Create(TestClass(0x21)))) << "without the flag nothing is wrapped";
    }
    // The wrapped classes are still in their category; only the means of listing them is gone, and
    // the module must still start and serve its own class.
    RegisterServerList(ListServer::None);
    {
        WrapperModule module(true);
        ASSERT_TRUE(module.WaitUntilServing()) << "a missing server list only leaves the wrapped servers out";
        EXPECT_EQ(S_OK, Create(kOwnClass));
        EXPECT_TRUE(FAILED(Create(TestClass(0x21))));
    }
}
