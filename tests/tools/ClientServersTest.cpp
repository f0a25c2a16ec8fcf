// The client's "servers" command: the OPC HDA servers registered on the
// machine, through the OPC server list when one is registered (our stand-in,
// out of process) and through the component categories manager otherwise.
#include "ClientProcessSupport.h"
#include "support/ProgramRun.h"

#include "opchda.h"

#include <comcat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <string>

using namespace OpcClientProcessTest;
using OpcTestSupport::RunProgram;

namespace
{
    // {E1F2A3B4-0001-4C5D-9E8F-1A2B3C4D5E01}
    const CLSID kServer = {0xe1f2a3b4, 0x0001, 0x4c5d, {0x9e, 0x8f, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x01}};
    // Must spell the same GUID as kServer: the category is registered through the CLSID, the texts
    // through this path below HKEY_CLASSES_ROOT.
    const wchar_t kServerKey[] = L"CLSID\\{E1F2A3B4-0001-4C5D-9E8F-1A2B3C4D5E01}";
    const char kServerRow[] = "ServersTest.Historian.1,{E1F2A3B4-0001-4C5D-9E8F-1A2B3C4D5E01},Servers test historian";

    // Writes the default value of a key under HKEY_CLASSES_ROOT, creating the key and its parents
    // as needed. Returns false if either step fails, for example without the right to write there.
    bool SetString(const std::wstring& key, const wchar_t* text)
    {
        HKEY handle = nullptr;
        if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr) !=
            ERROR_SUCCESS)
            return false;
        // The size of REG_SZ data is given in bytes and includes the terminator, hence (length +
        // 1) * sizeof(wchar_t).
        const bool written = RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                                            static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
        RegCloseKey(handle);
        return written;
    }

    // A class in the OPC HDA server category, with a ProgID and a description.
    class ServersTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // A fatal failure in SetUp skips the test body, but TearDown still runs, so a
            // half-written class is removed as well.
            ASSERT_TRUE(SetString(kServerKey, L"Servers test historian"));
            ASSERT_TRUE(SetString(std::wstring(kServerKey) + L"\\ProgID", L"ServersTest.Historian.1"));
            ICatRegister* categories = nullptr;
            ASSERT_EQ(S_OK, CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                             IID_ICatRegister, reinterpret_cast<void**>(&categories)));
            CATID hda = CATID_OPCHDAServer10;
            // The category is recorded below the class's own key, so deleting that key in TearDown
            // takes the entry with it.
            EXPECT_EQ(S_OK, categories->RegisterClassImplCategories(kServer, 1, &hda));
            categories->Release();
        }

        void TearDown() override
        {
            // The result is not checked, because the list may already be unregistered, as it is
            // after the second test.
            RunProgram(L"opc_serverlist.exe", L"-unregserver");
            RegDeleteTreeW(HKEY_CLASSES_ROOT, kServerKey);
        }
    };
}

TEST_F(ServersTest, ListsTheRegisteredServersWithOrWithoutTheServerList)
{
    // Start without the list, whatever state the machine was in, so that the first half exercises
    // the categories manager.
    ASSERT_EQ(0u, RunProgram(L"opc_serverlist.exe", L"-unregserver"));
    Outcome outcome = RunClient(L"servers --csv");
    EXPECT_EQ(0u, outcome.status) << outcome.err;
    EXPECT_NE(std::string::npos, outcome.out.find("ProgID,CLSID,Description")) << outcome.out;
    EXPECT_NE(std::string::npos, outcome.out.find(kServerRow)) << outcome.out;
    EXPECT_NE(std::string::npos, RunClient(L"servers").out.find("component categories manager"));

    // The list is asked out of process: its interface crosses through our proxy/stub.
    ASSERT_EQ(S_OK, OpcTestSupport::CallDllEntry(L"opchda_ps.dll", "DllRegisterServer"));
    ASSERT_EQ(0u, RunProgram(L"opc_serverlist.exe", L"-regserver"));

    // The same row must come back by the new route; the plain output below tells which route was
    // taken.
    outcome = RunClient(L"servers --csv");
    EXPECT_EQ(0u, outcome.status) << outcome.err;
    EXPECT_NE(std::string::npos, outcome.out.find(kServerRow)) << outcome.out;
    EXPECT_NE(std::string::npos, RunClient(L"servers").out.find("through the OPC server list"));
}

TEST_F(ServersTest, AnotherMachineNeedsTheServerList)
{
    ASSERT_EQ(0u, RunProgram(L"opc_serverlist.exe", L"-unregserver"));
    // For another host the categories manager does not step in: the command ends with status 1 and
    // exactly one line on stderr.
    const Outcome outcome = RunClient(L"--host elsewhere servers");
    EXPECT_EQ(1u, outcome.status);
    EXPECT_NE(std::string::npos, outcome.err.find("OPC server list is not registered")) << outcome.err;
    EXPECT_EQ(1u, static_cast<size_t>(std::count(outcome.err.begin(), outcome.err.end(), '\n')));
}
