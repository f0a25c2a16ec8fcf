// Annotations a client inserts survive the server process: the registered
// test host is launched by COM, annotated, stopped and launched again, and a
// client of this process reads the same annotations back; a journal torn at
// its end loses only its last record (and the start says so), and a journal
// that cannot be written refuses each insert with its item's code.
#include "foundation/OpcComPtr.h"

#include "IntegrationSupport.h"
#include "ModuleTestSupport.h"
#include "OpcHdaDefs.h"
#include "opchda.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace OpcIntegrationTest;

namespace {

// Starts a registered host process through COM, gives it annotations, ends it and checks what a
// fresh process still knows, so whatever is read after a restart can only have come through the
// journal file. The fixture prepares proxy, stop event, configuration and registration, and its
// client is the test's one connection to the host. Launch connects that client, StopHost
// disconnects it, signals the event and waits for the exit code, and Restart runs both. The
// journal on disk is changed by hand only while no host runs, and annotations are compared as
// formatted lines.
const WCHAR kHost[] = L"integration_host";
// COM finds the host's executable through this ID, so it must be the class that the -regserver run
// registers.
const CLSID kBuiltInClsid = {0x5182A8A0, 0x39C2, 0x4E2F, {0x96, 0x7A, 0x6C, 0xA8, 0x7D, 0x35, 0x35, 0x19}};
const ULONGLONG kBase = 132223104000000000ULL;  // 2020-01-01 00:00:00 UTC

// Splits 100-nanosecond ticks into the two halves of a FILETIME; the first cast keeps only the
// lower 32 bits.
FILETIME Ft(ULONGLONG time) { return {static_cast<DWORD>(time), static_cast<DWORD>(time >> 32)}; }
// The high half is widened before the shift, because shifting a 32-bit DWORD by 32 is undefined.
ULONGLONG Ticks(const FILETIME& time) { return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime; }

OPCHDA_TIME At(ULONGLONG time)
{
    OPCHDA_TIME at = {};
    at.bString = FALSE;
    at.ftTime = Ft(time);
    return at;
}

// One client's view of the launched host: its server object and the item handles.
class CAnnotatingClient
{
public:
    // Creating the object is what makes COM start the host if none is running. The handles come
    // from the server interface of this same object, so every reconnect asks for new ones and
    // replaces the old.
    HRESULT Connect()
    {
        HRESULT hr = CoCreateInstance(kBuiltInClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCHDA_SyncAnnotations,
                                      reinterpret_cast<void**>(m_annotations.ReleaseAndGetAddressOf()));
        if (FAILED(hr)) return hr;
        COpcComPtr<IOPCHDA_Server> server;
        hr = m_annotations->QueryInterface(IID_IOPCHDA_Server, reinterpret_cast<void**>(server.ReleaseAndGetAddressOf()));
        if (FAILED(hr)) return hr;
        LPWSTR ids[] = {const_cast<LPWSTR>(L"Plant.Flow"), const_cast<LPWSTR>(L"Plant.Level")};
        OPCHANDLE clients[] = {1, 2};
        OPCHANDLE* handles = nullptr;
        HRESULT* errors = nullptr;
        hr = server->GetItemHandles(2, ids, clients, &handles, &errors);
        // S_FALSE would mean that an item was refused, so handles are kept only when both IDs were
        // found.
        if (hr == S_OK)
        {
            m_handles.assign(handles, handles + 2);
        }
        CoTaskMemFree(handles);
        CoTaskMemFree(errors);
        return hr;
    }

    void Disconnect()
    {
        m_annotations = COpcComPtr<IOPCHDA_SyncAnnotations>();
    }

    // Inserts the texts at t for item index (0: Plant.Flow, 1: Plant.Level); the item's code.
    HRESULT Insert(size_t item, ULONGLONG t, const std::vector<const WCHAR*>& texts)
    {
        // Three parallel arrays with one entry per text. They must stay unchanged until the call
        // returns, since the annotation structure only points into them.
        std::vector<LPWSTR> annotationTexts;
        std::vector<LPWSTR> users;
        std::vector<FILETIME> madeAt;
        for (const WCHAR* text : texts)
        {
            annotationTexts.push_back(const_cast<LPWSTR>(text));
            users.push_back(const_cast<LPWSTR>(L"operator"));
            // Made 5 ticks after the annotated time, which is the trailing 5 in the lines that
            // Read returns.
            madeAt.push_back(Ft(t + 5));
        }
        OPCHDA_ANNOTATION annotation = {};
        annotation.hClient = 1;
        annotation.dwNumValues = static_cast<DWORD>(texts.size());
        annotation.szAnnotation = annotationTexts.data();
        annotation.ftAnnotationTime = madeAt.data();
        annotation.szUser = users.data();
        FILETIME timestamp = Ft(t);
        OPCHANDLE handle = m_handles.at(item);
        HRESULT* errors = nullptr;
        const HRESULT hr = m_annotations->Insert(1, &handle, &timestamp, &annotation, &errors);
        const HRESULT itemCode = errors != nullptr ? errors[0] : hr;
        // With a single item the call's result follows from the item's code: S_OK for a success,
        // S_FALSE for a refusal. A failure of the whole call shows up here too, because hr is then
        // neither.
        EXPECT_EQ(SUCCEEDED(itemCode) ? S_OK : S_FALSE, hr);
        CoTaskMemFree(errors);
        return itemCode;
    }

    // Every annotation of the item, "offset text user made-offset" each, as the client reads them.
    std::vector<std::wstring> Read(size_t item, HRESULT* itemCode = nullptr)
    {
        // The window runs from one tick before kBase to 100 seconds after it, so it holds the
        // offsets the tests use, 10 to 30 ticks.
        OPCHDA_TIME start = At(kBase - 1);
        OPCHDA_TIME end = At(kBase + 1000000000ULL);
        OPCHANDLE handle = m_handles.at(item);
        OPCHDA_ANNOTATION* results = nullptr;
        HRESULT* errors = nullptr;
        std::vector<std::wstring> lines;
        const HRESULT hr = m_annotations->Read(&start, &end, 1, &handle, &results, &errors);
        if (FAILED(hr)) return lines;
        if (itemCode != nullptr) *itemCode = errors[0];
        for (DWORD i = 0; i < results[0].dwNumValues; ++i)
        {
            const ULONGLONG t = Ticks(results[0].ftTimeStamps[i]);
            // Offsets keep the expected lines short: an annotation at kBase + 10, made at kBase +
            // 15, reads "10 pump started operator 5".
            lines.push_back(std::to_wstring(t - kBase) + L" " + results[0].szAnnotation[i] + L" " +
                            results[0].szUser[i] + L" " + std::to_wstring(Ticks(results[0].ftAnnotationTime[i]) - t));
            CoTaskMemFree(results[0].szAnnotation[i]);
            CoTaskMemFree(results[0].szUser[i]);
        }
        CoTaskMemFree(results[0].ftTimeStamps);
        CoTaskMemFree(results[0].szAnnotation);
        CoTaskMemFree(results[0].ftAnnotationTime);
        CoTaskMemFree(results[0].szUser);
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        return lines;
    }

private:
    COpcComPtr<IOPCHDA_SyncAnnotations> m_annotations;
    std::vector<OPCHANDLE> m_handles;
};

class AnnotationRestartTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_proxy = LoadLibraryW((BinaryDirectory() + L"opchda_ps.dll").c_str());
        ASSERT_NE(nullptr, m_proxy);
        using Entry = HRESULT(STDAPICALLTYPE*)();
        auto registerProxy = reinterpret_cast<Entry>(GetProcAddress(m_proxy, "DllRegisterServer"));
        ASSERT_NE(nullptr, registerProxy);
        ASSERT_EQ(S_OK, registerProxy());

        // Must come before the first run of the host, as the -regserver run below already reads
        // the journal.
        RemoveJournal(kHost);
        m_stop = CreateEventW(nullptr, TRUE, FALSE, kStopEventName);
        ASSERT_NE(nullptr, m_stop);
        ASSERT_TRUE(OpcModuleTest::WriteFileText(ConfigPath(kHost), "<?xml version=\"1.0\"?>\n<Configuration/>\n"));
        ASSERT_EQ(static_cast<DWORD>(S_OK), RunHost(kHost, L"-regserver"));
    }

    // Also runs after a failed SetUp, hence the null checks. The client lets go before the proxy
    // DLL is unloaded, because its interface pointers run code in that DLL.
    void TearDown() override
    {
        client.Disconnect();
        StopHost();
        RunHost(kHost, L"-unregserver");
        RemoveJournal(kHost);
        if (m_stop != nullptr) CloseHandle(m_stop);
        if (m_proxy != nullptr) FreeLibrary(m_proxy);
    }

    // COM launches a new host process for the client.
    void Launch()
    {
        DeleteFileW(PidPath(kHost).c_str());
        // The event is manual-reset and stays signalled after the last stop; a new host would see
        // that and end at once.
        ResetEvent(m_stop);
        ASSERT_EQ(S_OK, client.Connect());
    }

    // The client lets go and the host process ends, as at a shutdown of the host.
    void StopHost()
    {
        client.Disconnect();
        CLaunchedHost host(kHost);
        // Finding no host is a normal case: TearDown calls this again after a test has stopped the
        // host itself.
        if (host.Found())
        {
            // Stop returns 0xDEADBEEF if the process has not ended after 30 seconds, and the
            // destructor of CLaunchedHost then kills it.
            EXPECT_EQ(0u, host.Stop(m_stop));
        }
    }

    void Restart()
    {
        StopHost();
        Launch();
    }

    CAnnotatingClient client;
    HANDLE m_stop = nullptr;
    HMODULE m_proxy = nullptr;
};

TEST_F(AnnotationRestartTest, TheSameAnnotationsAreReadBackAfterTheServerProcessRestarts)
{
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_EQ(S_OK, client.Insert(0, kBase + 20, {L"valve A opened", L"valve B opened"}));
    ASSERT_EQ(S_OK, client.Insert(0, kBase + 10, {L"pump started"}));
    ASSERT_EQ(S_OK, client.Insert(1, kBase + 30, {L"level probe cleaned"}));
    // The insert at offset 20 came first but reads second: annotations come in time order, and
    // those of one time in the order of their insertion.
    const std::vector<std::wstring> flow = client.Read(0);
    ASSERT_EQ((std::vector<std::wstring>{L"10 pump started operator 5", L"20 valve A opened operator 5",
                                         L"20 valve B opened operator 5"}),
              flow);

    ASSERT_NO_FATAL_FAILURE(Restart());
    EXPECT_EQ(flow, client.Read(0));
    EXPECT_EQ((std::vector<std::wstring>{L"30 level probe cleaned operator 5"}), client.Read(1));

    // And once more, with an insert of the second run among them.
    ASSERT_EQ(S_OK, client.Insert(1, kBase + 15, {L"alarm acknowledged"}));
    ASSERT_NO_FATAL_FAILURE(Restart());
    EXPECT_EQ(flow, client.Read(0));
    EXPECT_EQ((std::vector<std::wstring>{L"15 alarm acknowledged operator 5", L"30 level probe cleaned operator 5"}),
              client.Read(1));
}

TEST_F(AnnotationRestartTest, ATornJournalLosesItsLastRecordAndTheStartReportsIt)
{
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_EQ(S_OK, client.Insert(0, kBase + 10, {L"kept"}));
    ASSERT_EQ(S_OK, client.Insert(1, kBase + 20, {L"kept too"}));
    ASSERT_EQ(S_OK, client.Insert(0, kBase + 30, {L"torn by a crash"}));
    StopHost();

    // A crash in the middle of the last write.
    std::string bytes = OpcModuleTest::ReadFileText(JournalPath(kHost));
    // Guards the subtraction below, which would wrap around for a journal shorter than 11 bytes.
    ASSERT_GT(bytes.size(), 20u);
    ASSERT_TRUE(OpcModuleTest::WriteFileText(JournalPath(kHost), bytes.substr(0, bytes.size() - 11)));

    std::string errors;
    // Registration loads the journal too, and running it from here gives access to its error
    // output. A lost record is only reported: the exit code stays S_OK.
    EXPECT_EQ(static_cast<DWORD>(S_OK), OpcTestProcess::RunToEndReadingErrors(kHost, L"-regserver", errors));
    EXPECT_NE(std::string::npos, errors.find("annotation journal")) << errors;
    EXPECT_NE(std::string::npos, errors.find("torn off at the end")) << errors;
    EXPECT_NE(std::string::npos, errors.find("2 annotation(s) were restored")) << errors;

    ASSERT_NO_FATAL_FAILURE(Launch());
    EXPECT_EQ((std::vector<std::wstring>{L"10 kept operator 5"}), client.Read(0));
    EXPECT_EQ((std::vector<std::wstring>{L"20 kept too operator 5"}), client.Read(1));
}

TEST_F(AnnotationRestartTest, AJournalThatCannotBeWrittenRefusesEachInsertAndKeepsNothing)
{
    // Nothing can be written where the journal belongs: a folder stands there.
    ASSERT_TRUE(CreateDirectoryW(JournalPath(kHost).c_str(), nullptr));
    ASSERT_NO_FATAL_FAILURE(Launch());
    // Opening a folder as a file for writing fails with access denied, and the insert hands that
    // on as the item's code.
    EXPECT_EQ(E_ACCESSDENIED, client.Insert(0, kBase + 10, {L"refused"}));
    HRESULT itemCode = S_OK;
    // The refused text must not be served from memory either, or it would vanish at the next
    // restart.
    EXPECT_TRUE(client.Read(0, &itemCode).empty());
    EXPECT_EQ(OPC_S_NODATA, itemCode);

    ASSERT_NO_FATAL_FAILURE(Restart());
    EXPECT_TRUE(client.Read(0, &itemCode).empty());
    EXPECT_EQ(OPC_S_NODATA, itemCode);
}

} // namespace
