// Registration of the proxy/stub DLL. The real DLL is only ever registered
// here: other test programs run alongside and marshal through it. What the
// registrar does with interfaces others serve, and how unregistration takes
// back exactly its own, is shown on interfaces and a class of this test's own.
#include "MarshalTestSupport.h"
#include "proxy/OpcProxyRegistrar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <vector>

using namespace MarshalTest;

namespace {

// IUnknown slots included in the method count.
using InterfaceEntry = COpcProxyRegistrar::Interface;

const InterfaceEntry Interfaces[] = {
    { IID_IOPCHDA_Server, "IOPCHDA_Server", 10 },
    { IID_IOPCHDA_Browser, "IOPCHDA_Browser", 7 },
    { IID_IOPCHDA_SyncRead, "IOPCHDA_SyncRead", 8 },
    { IID_IOPCHDA_SyncUpdate, "IOPCHDA_SyncUpdate", 9 },
    { IID_IOPCHDA_SyncAnnotations, "IOPCHDA_SyncAnnotations", 6 },
    { IID_IOPCHDA_AsyncRead, "IOPCHDA_AsyncRead", 11 },
    { IID_IOPCHDA_AsyncUpdate, "IOPCHDA_AsyncUpdate", 10 },
    { IID_IOPCHDA_AsyncAnnotations, "IOPCHDA_AsyncAnnotations", 7 },
    { IID_IOPCHDA_Playback, "IOPCHDA_Playback", 6 },
    { IID_IOPCHDA_DataCallback, "IOPCHDA_DataCallback", 12 },
    { IID_IOPCCommon, "IOPCCommon", 8 },
    { IID_IOPCShutdown, "IOPCShutdown", 4 },
    { IID_IOPCServerList, "IOPCServerList", 6 },
    { IID_IOPCEnumGUID, "IOPCEnumGUID", 7 },
    { IID_IOPCServerList2, "IOPCServerList2", 6 },
};

std::wstring Widen(const char* text)
{
    return std::wstring(text, text + strlen(text));
}

std::wstring ClassKey(const wchar_t* clsidText)
{
    return std::wstring(L"CLSID\\") + clsidText;
}

std::wstring ProxyStubOf(const IID& iid)
{
    std::wstring value;
    ReadDefault(ProxyStubKey(iid), value);
    return value;
}

// Every interface a registration names: its key, its method count and its proxy/stub class.
void ExpectRegistered(const InterfaceEntry* entries, size_t count, const wchar_t* clsidText)
{
    for (size_t i = 0; i < count; ++i)
    {
        const InterfaceEntry& entry = entries[i];
        std::wstring name, methods;
        EXPECT_TRUE(ReadDefault(InterfaceKey(entry.iid), name)) << entry.name;
        EXPECT_EQ(Widen(entry.name), name);
        EXPECT_TRUE(ReadDefault(InterfaceKey(entry.iid) + L"\\NumMethods", methods)) << entry.name;
        EXPECT_EQ(std::to_wstring(entry.methodCount), methods) << entry.name;
        EXPECT_EQ(clsidText, ProxyStubOf(entry.iid)) << entry.name;
    }
}

// The proxy/stub class serves in-process, from any apartment.
void ExpectClassOf(HMODULE module, const wchar_t* clsidText)
{
    std::wstring server, threading;
    ASSERT_TRUE(ReadDefault(ClassKey(clsidText) + L"\\InprocServer32", server));
    wchar_t expected[MAX_PATH] = {};
    GetModuleFileNameW(module, expected, MAX_PATH);
    EXPECT_EQ(0, lstrcmpiW(expected, server.c_str()));
    ASSERT_TRUE(ReadValue(ClassKey(clsidText) + L"\\InprocServer32", L"ThreadingModel", threading));
    EXPECT_EQ(L"Both", threading);
}

} // namespace

TEST(ProxyDllRegistration, RegistersEveryInterfaceWithItsClass)
{
    CProxyDll proxy;
    ASSERT_NE(nullptr, proxy.Module());
    ASSERT_EQ(S_OK, proxy.Register());
    ASSERT_EQ(S_OK, proxy.Register()) << "registering again changes nothing";

    ExpectRegistered(Interfaces, ARRAYSIZE(Interfaces), ProxyClsidText);
    ExpectClassOf(proxy.Module(), ProxyClsidText);

    // The category marker has no methods: nothing to marshal, nothing to register.
    EXPECT_FALSE(KeyExists(InterfaceKey(IID_CATID_OPCHDAServer10)));
}

namespace {

// The registrar's own proxy class and interfaces for these tests.
// {5E0C1A70-0000-4B1D-9F3A-6C2E8D4B7A00}
const CLSID TestProxyClsid = { 0x5e0c1a70, 0x0000, 0x4b1d, { 0x9f, 0x3a, 0x6c, 0x2e, 0x8d, 0x4b, 0x7a, 0x00 } };
const wchar_t* const TestProxyClsidText = L"{5E0C1A70-0000-4B1D-9F3A-6C2E8D4B7A00}";
const IID IID_ITestFirst = { 0x5e0c1a70, 0x0001, 0x4b1d, { 0x9f, 0x3a, 0x6c, 0x2e, 0x8d, 0x4b, 0x7a, 0x01 } };
const IID IID_ITestSecond = { 0x5e0c1a70, 0x0002, 0x4b1d, { 0x9f, 0x3a, 0x6c, 0x2e, 0x8d, 0x4b, 0x7a, 0x02 } };
const IID IID_ITestThird = { 0x5e0c1a70, 0x0003, 0x4b1d, { 0x9f, 0x3a, 0x6c, 0x2e, 0x8d, 0x4b, 0x7a, 0x03 } };
const IID IID_ITestMarker = { 0x5e0c1a70, 0x0004, 0x4b1d, { 0x9f, 0x3a, 0x6c, 0x2e, 0x8d, 0x4b, 0x7a, 0x04 } };

const InterfaceEntry TestInterfaces[] = {
    { IID_ITestFirst, "ITestFirst", 5 },
    { IID_ITestSecond, "ITestSecond", 9 },
    { IID_ITestThird, "ITestThird", 4 },
};

// The test interfaces and a category marker, which has nothing to marshal.
std::vector<InterfaceEntry> RegistrarInterfaces()
{
    std::vector<InterfaceEntry> interfaces(std::begin(TestInterfaces), std::end(TestInterfaces));
    interfaces.push_back({ IID_ITestMarker, "ITestMarker", 3 });
    return interfaces;
}

// {C6E9EBC0-CD74-4370-905E-08180235545F}: stands for another vendor's proxy/stub.
const wchar_t* const ForeignProxyClsid = L"{C6E9EBC0-CD74-4370-905E-08180235545F}";

class ProxyRegistrar : public ::testing::Test
{
protected:
    ProxyRegistrar() : m_registrar(GetModuleHandleW(nullptr), RegistrarInterfaces(), TestProxyClsid) {}

    void SetUp() override { Clean(); }
    void TearDown() override { Clean(); }

    // Nothing of these tests' interfaces and class is left in the registry.
    void Clean()
    {
        m_registrar.Unregister();
        for (const IID* iid : { &IID_ITestFirst, &IID_ITestSecond, &IID_ITestThird, &IID_ITestMarker })
            DeleteTree(InterfaceKey(*iid));
        DeleteTree(ClassKey(TestProxyClsidText));
    }

    // Registers another vendor's proxy/stub for the interface.
    static void RegisterForeign(const IID& iid)
    {
        ASSERT_EQ(ERROR_SUCCESS, WriteDefault(InterfaceKey(iid), L"vendor interface"));
        ASSERT_EQ(ERROR_SUCCESS, WriteDefault(ProxyStubKey(iid), ForeignProxyClsid));
    }

    static void ExpectNothingOfOursLeft()
    {
        for (const InterfaceEntry& entry : TestInterfaces)
        {
            if (ProxyStubOf(entry.iid) != ForeignProxyClsid)
            {
                EXPECT_FALSE(KeyExists(InterfaceKey(entry.iid))) << entry.name;
            }
        }
        EXPECT_FALSE(KeyExists(ClassKey(TestProxyClsidText)));
    }

    COpcProxyRegistrar m_registrar;
};

} // namespace

TEST_F(ProxyRegistrar, RegistersEachInterfaceButNoMarker)
{
    ASSERT_EQ(S_OK, m_registrar.Register());
    ExpectRegistered(TestInterfaces, ARRAYSIZE(TestInterfaces), TestProxyClsidText);
    ExpectClassOf(GetModuleHandleW(nullptr), TestProxyClsidText);
    EXPECT_FALSE(KeyExists(InterfaceKey(IID_ITestMarker)));
}

TEST_F(ProxyRegistrar, UnregistrationRemovesWhatItWrote)
{
    ASSERT_EQ(S_OK, m_registrar.Register());
    ASSERT_EQ(S_OK, m_registrar.Unregister());
    ExpectNothingOfOursLeft();

    // Nothing left to remove is no error.
    EXPECT_EQ(S_OK, m_registrar.Unregister());
}

TEST_F(ProxyRegistrar, KeepsInterfacesAnotherProxyServes)
{
    RegisterForeign(IID_ITestFirst);
    RegisterForeign(IID_ITestThird);

    ASSERT_EQ(S_OK, m_registrar.Register());
    EXPECT_EQ(ForeignProxyClsid, ProxyStubOf(IID_ITestFirst));
    EXPECT_EQ(ForeignProxyClsid, ProxyStubOf(IID_ITestThird));
    EXPECT_EQ(TestProxyClsidText, ProxyStubOf(IID_ITestSecond));

    ASSERT_EQ(S_OK, m_registrar.Unregister());
    EXPECT_EQ(ForeignProxyClsid, ProxyStubOf(IID_ITestFirst));
    EXPECT_EQ(ForeignProxyClsid, ProxyStubOf(IID_ITestThird));
    std::wstring name;
    EXPECT_TRUE(ReadDefault(InterfaceKey(IID_ITestThird), name));
    EXPECT_EQ(L"vendor interface", name);
    ExpectNothingOfOursLeft();
}

TEST_F(ProxyRegistrar, LeavesAnInterfaceTakenOverSinceRegistration)
{
    ASSERT_EQ(S_OK, m_registrar.Register());
    RegisterForeign(IID_ITestSecond);

    ASSERT_EQ(S_OK, m_registrar.Unregister());
    EXPECT_EQ(ForeignProxyClsid, ProxyStubOf(IID_ITestSecond));
    ExpectNothingOfOursLeft();
}

TEST_F(ProxyRegistrar, RepeatedRegistrationIsUndoneByOneUnregistration)
{
    ASSERT_EQ(S_OK, m_registrar.Register());
    ASSERT_EQ(S_OK, m_registrar.Register());
    EXPECT_EQ(TestProxyClsidText, ProxyStubOf(IID_ITestFirst));

    ASSERT_EQ(S_OK, m_registrar.Unregister());
    ExpectNothingOfOursLeft();
}

TEST_F(ProxyRegistrar, KeepsOtherContentOfAnInterfaceKey)
{
    // A key that names the interface but has no proxy/stub yet (for example
    // left by a type library tool): ours is added and later taken back out.
    ASSERT_EQ(ERROR_SUCCESS,
              WriteDefault(InterfaceKey(IID_ITestThird) + L"\\TypeLib", L"{00000000-0000-0000-0000-000000000001}"));

    ASSERT_EQ(S_OK, m_registrar.Register());
    EXPECT_EQ(TestProxyClsidText, ProxyStubOf(IID_ITestThird));

    ASSERT_EQ(S_OK, m_registrar.Unregister());
    EXPECT_TRUE(KeyExists(InterfaceKey(IID_ITestThird) + L"\\TypeLib"));
    EXPECT_FALSE(KeyExists(ProxyStubKey(IID_ITestThird)));
}
