#include "MarshalTestSupport.h"

#include <gtest/gtest.h>

using namespace MarshalTest;

namespace {

struct InterfaceEntry
{
    const IID* iid;
    const wchar_t* name;
    int methods; // IUnknown slots included
};

const InterfaceEntry Interfaces[] = {
    { &IID_IOPCHDA_Server, L"IOPCHDA_Server", 10 },
    { &IID_IOPCHDA_Browser, L"IOPCHDA_Browser", 7 },
    { &IID_IOPCHDA_SyncRead, L"IOPCHDA_SyncRead", 8 },
    { &IID_IOPCHDA_SyncUpdate, L"IOPCHDA_SyncUpdate", 9 },
    { &IID_IOPCHDA_SyncAnnotations, L"IOPCHDA_SyncAnnotations", 6 },
    { &IID_IOPCHDA_AsyncRead, L"IOPCHDA_AsyncRead", 11 },
    { &IID_IOPCHDA_AsyncUpdate, L"IOPCHDA_AsyncUpdate", 10 },
    { &IID_IOPCHDA_AsyncAnnotations, L"IOPCHDA_AsyncAnnotations", 7 },
    { &IID_IOPCHDA_Playback, L"IOPCHDA_Playback", 6 },
    { &IID_IOPCHDA_DataCallback, L"IOPCHDA_DataCallback", 12 },
    { &IID_IOPCCommon, L"IOPCCommon", 8 },
    { &IID_IOPCShutdown, L"IOPCShutdown", 4 },
    { &IID_IOPCServerList, L"IOPCServerList", 6 },
    { &IID_IOPCEnumGUID, L"IOPCEnumGUID", 7 },
    { &IID_IOPCServerList2, L"IOPCServerList2", 6 },
};

// {C6E9EBC0-CD74-4370-905E-08180235545F}: stands for another vendor's proxy/stub.
const wchar_t* const ForeignProxyClsid = L"{C6E9EBC0-CD74-4370-905E-08180235545F}";

std::wstring ProxyClassKey()
{
    return std::wstring(L"CLSID\\") + ProxyClsidText;
}

std::wstring ProxyStubOf(const IID& iid)
{
    std::wstring value;
    ReadDefault(ProxyStubKey(iid), value);
    return value;
}

class ProxyRegistration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE(nullptr, m_proxy.Module());
        ASSERT_EQ(S_OK, m_proxy.Unregister());
    }

    void TearDown() override
    {
        m_proxy.Unregister();
        for (const IID* iid : m_foreign)
            DeleteTree(InterfaceKey(*iid));
    }

    // Registers another vendor's proxy/stub for the interface.
    void RegisterForeign(const IID& iid)
    {
        m_foreign.push_back(&iid);
        ASSERT_EQ(ERROR_SUCCESS, WriteDefault(InterfaceKey(iid), L"vendor interface"));
        ASSERT_EQ(ERROR_SUCCESS, WriteDefault(ProxyStubKey(iid), ForeignProxyClsid));
    }

    void ExpectNothingOfOursLeft()
    {
        for (const InterfaceEntry& entry : Interfaces)
        {
            if (ProxyStubOf(*entry.iid) != ForeignProxyClsid)
            {
                EXPECT_FALSE(KeyExists(InterfaceKey(*entry.iid))) << entry.name;
            }
        }
        EXPECT_FALSE(KeyExists(ProxyClassKey()));
    }

    CProxyDll m_proxy;
    std::vector<const IID*> m_foreign;
};

TEST_F(ProxyRegistration, RegistersEveryInterfaceWithItsClass)
{
    ASSERT_EQ(S_OK, m_proxy.Register());

    for (const InterfaceEntry& entry : Interfaces)
    {
        std::wstring name, methods;
        EXPECT_TRUE(ReadDefault(InterfaceKey(*entry.iid), name)) << entry.name;
        EXPECT_EQ(entry.name, name);
        EXPECT_TRUE(ReadDefault(InterfaceKey(*entry.iid) + L"\\NumMethods", methods)) << entry.name;
        EXPECT_EQ(std::to_wstring(entry.methods), methods) << entry.name;
        EXPECT_EQ(ProxyClsidText, ProxyStubOf(*entry.iid)) << entry.name;
    }

    // The category marker has no methods: nothing to marshal, nothing to register.
    EXPECT_FALSE(KeyExists(InterfaceKey(IID_CATID_OPCHDAServer10)));

    std::wstring server, threading;
    ASSERT_TRUE(ReadDefault(ProxyClassKey() + L"\\InprocServer32", server));
    wchar_t expected[MAX_PATH] = {};
    GetModuleFileNameW(m_proxy.Module(), expected, MAX_PATH);
    EXPECT_EQ(0, lstrcmpiW(expected, server.c_str()));
    ASSERT_TRUE(ReadValue(ProxyClassKey() + L"\\InprocServer32", L"ThreadingModel", threading));
    EXPECT_EQ(L"Both", threading);
}

TEST_F(ProxyRegistration, UnregistrationRemovesWhatItWrote)
{
    ASSERT_EQ(S_OK, m_proxy.Register());
    ASSERT_EQ(S_OK, m_proxy.Unregister());
    ExpectNothingOfOursLeft();

    // Nothing left to remove is no error.
    EXPECT_EQ(S_OK, m_proxy.Unregister());
}

TEST_F(ProxyRegistration, KeepsInterfacesAnotherProxyServes)
{
    RegisterForeign(IID_IOPCHDA_Playback);
    RegisterForeign(IID_IOPCCommon);

    ASSERT_EQ(S_OK, m_proxy.Register());
    EXPECT_EQ(ForeignProxyClsid, ProxyStubOf(IID_IOPCHDA_Playback));
    EXPECT_EQ(ForeignProxyClsid, ProxyStubOf(IID_IOPCCommon));
    EXPECT_EQ(ProxyClsidText, ProxyStubOf(IID_IOPCHDA_SyncRead));

    ASSERT_EQ(S_OK, m_proxy.Unregister());
    EXPECT_EQ(ForeignProxyClsid, ProxyStubOf(IID_IOPCHDA_Playback));
    EXPECT_EQ(ForeignProxyClsid, ProxyStubOf(IID_IOPCCommon));
    std::wstring name;
    EXPECT_TRUE(ReadDefault(InterfaceKey(IID_IOPCCommon), name));
    EXPECT_EQ(L"vendor interface", name);
    ExpectNothingOfOursLeft();
}

TEST_F(ProxyRegistration, LeavesAnInterfaceTakenOverSinceRegistration)
{
    ASSERT_EQ(S_OK, m_proxy.Register());
    RegisterForeign(IID_IOPCHDA_SyncRead);

    ASSERT_EQ(S_OK, m_proxy.Unregister());
    EXPECT_EQ(ForeignProxyClsid, ProxyStubOf(IID_IOPCHDA_SyncRead));
    ExpectNothingOfOursLeft();
}

TEST_F(ProxyRegistration, RepeatedRegistrationIsUndoneByOneUnregistration)
{
    ASSERT_EQ(S_OK, m_proxy.Register());
    ASSERT_EQ(S_OK, m_proxy.Register());
    EXPECT_EQ(ProxyClsidText, ProxyStubOf(IID_IOPCHDA_Server));

    ASSERT_EQ(S_OK, m_proxy.Unregister());
    ExpectNothingOfOursLeft();
}

TEST_F(ProxyRegistration, KeepsOtherContentOfAnInterfaceKey)
{
    // A key that names the interface but has no proxy/stub yet (for example
    // left by a type library tool): ours is added and later taken back out.
    m_foreign.push_back(&IID_IOPCShutdown);
    ASSERT_EQ(ERROR_SUCCESS, WriteDefault(InterfaceKey(IID_IOPCShutdown) + L"\\TypeLib", L"{00000000-0000-0000-0000-000000000001}"));

    ASSERT_EQ(S_OK, m_proxy.Register());
    EXPECT_EQ(ProxyClsidText, ProxyStubOf(IID_IOPCShutdown));

    ASSERT_EQ(S_OK, m_proxy.Unregister());
    EXPECT_TRUE(KeyExists(InterfaceKey(IID_IOPCShutdown) + L"\\TypeLib"));
    EXPECT_FALSE(KeyExists(ProxyStubKey(IID_IOPCShutdown)));
}

} // namespace
