// opchda_filehost.exe as its users meet it: registered on a folder of CSV
// files, started by COM, read through opchda_client.exe out of process. Every
// answer must equal the one filehost_memory_host.exe gives for the same
// history held in memory.
#include "FileHostTestData.h"
#include "FileHostTestSupport.h"
#include "IntegrationSupport.h"
#include "ModuleTestSupport.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <memory>
#include <string>

using namespace OpcIntegrationTest;

namespace {

// The first two names find the executables, for running and ending them; the other two are what
// the client passes to COM through --server.
const WCHAR kFileHost[] = L"opchda_filehost";
const WCHAR kMemoryHost[] = L"filehost_memory_host";
const WCHAR kFileHostServer[] = L"OpcHdaFileHost.Historian";
const WCHAR kMemoryHostServer[] = L"OpcHdaFileHostTest.MemoryHistorian";

struct ClientRun
{
    // Stays in place if the client cannot be started, so a check for status 0 fails instead of
    // passing by default.
    DWORD status = 0xDEADBEEF;
    std::string out;
    std::string err;
};

// Runs the client with its output in files beside the test, and reads them back.
ClientRun RunClient(const std::wstring& arguments)
{
    // The names are fixed, so only one client may run at a time from this directory; each run
    // empties the files of the one before.
    const std::wstring outPath = BinaryDirectory() + L"filehost_client.out";
    const std::wstring errPath = BinaryDirectory() + L"filehost_client.err";
    // The client can write to these files only if the handles are inheritable and CreateProcessW
    // is also told to inherit, as it is below.
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = err;
    // CreateProcessW may write into the command line, so it needs a string of its own and not a
    // literal. The quotes keep a directory with blanks in one piece.
    std::wstring command = L"\"" + BinaryDirectory() + L"opchda_client.exe\" " + arguments;
    PROCESS_INFORMATION process = {};
    ClientRun run;
    if (CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
    {
        // A client that hangs, for instance on a server that never answers, is ended after two
        // minutes so that the test run can go on.
        if (WaitForSingleObject(process.hProcess, 120000) != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
        GetExitCodeProcess(process.hProcess, &run.status);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    // Closed before reading back: while a write handle is open, a reader that does not share
    // writing could not open the file.
    CloseHandle(out);
    CloseHandle(err);
    run.out = OpcModuleTest::ReadFileText(outPath);
    run.err = OpcModuleTest::ReadFileText(errPath);
    return run;
}

// The servers COM started for this test's clients: ended by their process
// IDs, found by the image path of this build's executable.
void EndServersOf(const WCHAR* host)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W entry = {};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                     entry.th32ProcessID);
        // Processes this user may not open, such as those of the system, are passed over.
        if (process == nullptr) continue;
        WCHAR image[MAX_PATH] = {};
        DWORD length = MAX_PATH;
        // Compares the full path, so a server of the same name started from another directory is
        // left running.
        if (QueryFullProcessImageNameW(process, 0, image, &length) && _wcsicmp(image, HostPath(host).c_str()) == 0)
        {
            TerminateProcess(process, 0);
            // Termination is not immediate. The wait lets the server let go of its files before
            // the caller unregisters it and removes the data folder.
            WaitForSingleObject(process, 10000);
        }
        CloseHandle(process);
    }
    CloseHandle(snapshot);
}

// Registration and the data folder are shared by the whole suite, so they are set up once and the
// tests only read from them.
class FileHostProcess : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_data.reset(new FileHostTest::CScratchFolder());
        // The history is written before any server can start, and from the same FileHostTestData
        // that gives the file names and content, so the folder needs no fixture files beside the
        // test.
        for (const auto& file : FileHostTestData::Make().files) ASSERT_TRUE(s_data->Write(file.first, file.second));
        ASSERT_TRUE(s_data->Write(L"Plant\\Tanks.ini", "units = degC\n[T1]\ndescription = Tank 1 temperature\n"));
        // Calls between client and server cross a process boundary, so the proxy DLL must be
        // registered before the first client runs.
        s_proxy = LoadLibraryW((BinaryDirectory() + L"opchda_ps.dll").c_str());
        ASSERT_NE(nullptr, s_proxy);
        using Entry = HRESULT(STDAPICALLTYPE*)();
        auto registerProxy = reinterpret_cast<Entry>(GetProcAddress(s_proxy, "DllRegisterServer"));
        ASSERT_NE(nullptr, registerProxy);
        ASSERT_EQ(S_OK, registerProxy());
        // The folder is given here because COM starts the server later on its own, and the client
        // commands never mention a folder.
        ASSERT_EQ(0u, RunHost(kFileHost, L"--data \"" + s_data->Path() + L"\" -regserver"));
        ASSERT_EQ(0u, RunHost(kMemoryHost, L"-regserver"));
    }

    static void TearDownTestSuite()
    {
        // The servers go first, as one still running could hold files in the folder that is
        // deleted at the end.
        EndServersOf(kFileHost);
        EndServersOf(kMemoryHost);
        RunHost(kFileHost, L"-unregserver");
        RunHost(kMemoryHost, L"-unregserver");
        // Setup may have stopped before the library was loaded, and teardown runs all the same.
        if (s_proxy != nullptr) FreeLibrary(s_proxy);
        s_data.reset();
    }

    // The same command against both servers: the same output, and a success.
    static void ExpectSameAnswer(const std::wstring& command)
    {
        const ClientRun files = RunClient(L"--server " + std::wstring(kFileHostServer) + L" " + command);
        const ClientRun memory = RunClient(L"--server " + std::wstring(kMemoryHostServer) + L" " + command);
        const std::string shown(command.begin(), command.end());
        // The memory host must succeed with some output before the two are compared; otherwise two
        // equal failures or two empty answers would count as agreement.
        EXPECT_EQ(0u, memory.status) << shown << "\n" << memory.err;
        EXPECT_EQ(memory.status, files.status) << shown << "\n" << files.err;
        EXPECT_FALSE(memory.out.empty()) << shown;
        EXPECT_EQ(memory.out, files.out) << shown;
    }

    // Static because the suite's setup and teardown are static and run outside any single test
    // object.
    static std::unique_ptr<FileHostTest::CScratchFolder> s_data;
    static HMODULE s_proxy;
};

std::unique_ptr<FileHostTest::CScratchFolder> FileHostProcess::s_data;
HMODULE FileHostProcess::s_proxy = nullptr;

// Recipe is left out here and added only in kEveryItem, because the processed reads do not ask for
// it. kEveryItem is built from this string, so it must stay below it.
const std::wstring kNumberItems =
    L"Plant_Area1_Flow Plant_Area1_Level Plant_Tanks_T1 Plant_Tanks_T2 Utilities_Power-Meter";
const std::wstring kEveryItem = kNumberItems + L" Plant_Tanks_Recipe";

TEST_F(FileHostProcess, CommandLinesThatCannotServeEndWithTheirStatus)
{
    // Status 2 stands for arguments that cannot be used, 1 for a folder that cannot be served. The
    // later tests depend on the registration made in setup, so the -regserver rows must fail
    // without replacing it.
    const struct { std::wstring arguments; DWORD status; } cases[] = {
        {L"--colour red", 2},
        {L"-regserver", 2},                                  // no folder to serve
        {L"--data \"" + *s_data / L"missing" + L"\" -regserver", 1},
        {L"--data \"" + *s_data / L"Plant\\Tanks.csv" + L"\"", 1},  // not a folder
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.status, RunHost(kFileHost, c.arguments)) << std::string(c.arguments.begin(), c.arguments.end());
}

TEST_F(FileHostProcess, BrowsesFoldersFilesAndColumns)
{
    const ClientRun run = RunClient(L"--server " + std::wstring(kFileHostServer) + L" --csv browse --flat");
    ASSERT_EQ(0u, run.status) << run.err;
    for (const char* id : {"Plant_Area1_Flow", "Plant_Area1_Level", "Plant_Tanks_T1", "Plant_Tanks_T2",
                           "Plant_Tanks_Recipe", "Utilities_Power-Meter"})
        EXPECT_NE(std::string::npos, run.out.find(id)) << id << "\n" << run.out;
    // A '_' within a name would read as a separator, so the ID has Power-Meter and the other
    // spelling must not appear anywhere in the output.
    EXPECT_EQ(std::string::npos, run.out.find("Power_Meter")) << run.out;
}

TEST_F(FileHostProcess, RawReadsEqualThoseFromMemory)
{
    // Each range is read with all six items in one command. A start after the end asks for the
    // values in reverse, and equal times ask for a single instant.
    const wchar_t* const ranges[] = {
        L"--start 2019-12-31T23:00:00Z --end 2020-01-01T06:00:00Z --bounds",  // all of it
        L"--start 2020-01-01T00:16:35Z --end 2020-01-01T00:22:05Z --bounds",  // across the gap
        L"--start 2020-01-01T00:10:00Z --end 2020-01-01T00:20:00Z --max 7",
        L"--start 2020-01-01T00:40:00Z --end 2020-01-01T00:10:00Z --max 25 --bounds",  // reverse
        L"--start 2020-01-01T00:20:00Z --end 2020-01-01T00:20:00Z --bounds",
        L"--start 2020-01-01T01:30:00Z --end 2020-01-01T02:30:00Z --bounds",  // between the meter's values
        L"--start 2021-01-01T00:00:00Z --end 2021-01-02T00:00:00Z --bounds",  // after all of it
    };
    for (const wchar_t* range : ranges) ExpectSameAnswer(L"--csv read-raw " + kEveryItem + L" " + range);
}

TEST_F(FileHostProcess, ProcessedReadsEqualThoseFromMemory)
{
    const std::wstring aggregates = L"--aggregate \"Interpolative,Time Average,Average,Total,Minimum,Maximum,"
                                    L"Minimum Actual Time,Start,End,Delta,Count,Standard Deviation,Range,"
                                    L"Duration Good,Percent Good,Worst Quality\"";
    // The first range divides evenly, 44 minutes into 22 intervals. The second does not: 310
    // minutes hold 44 intervals of 7 with 2 minutes left over. The third runs backwards, 1500
    // seconds by 90, and leaves 60.
    const wchar_t* const ranges[] = {
        L"--interval 2m --start 2020-01-01T00:03:00Z --end 2020-01-01T00:47:00Z",
        L"--interval 7m --start 2019-12-31T23:50:00Z --end 2020-01-01T05:00:00Z",
        L"--interval 90s --start 2020-01-01T00:30:00Z --end 2020-01-01T00:05:00Z",
    };
    for (const wchar_t* range : ranges)
        ExpectSameAnswer(L"--csv read-processed " + kNumberItems + L" " + aggregates + L" " + range);
}

TEST_F(FileHostProcess, AtTimeReadsEqualThoseFromMemory)
{
    // The first and last times lie a day before and a day after the start of the history, outside
    // all its values; the others fall within its span.
    ExpectSameAnswer(L"--csv read-at-time " + kEveryItem +
                     L" --at 2019-12-31T00:00:00Z --at 2020-01-01T00:00:00Z --at 2020-01-01T00:08:20Z"
                     L" --at 2020-01-01T00:18:07Z --at 2020-01-01T02:00:00Z --at 2020-01-02T00:00:00Z");
}

TEST_F(FileHostProcess, AttributesComeFromTheSidecar)
{
    // The expected text is fixed here instead of being compared with the memory host. The
    // description comes from the [T1] section and degC from the line above it, which holds for the
    // whole file.
    const ClientRun run = RunClient(L"--server " + std::wstring(kFileHostServer) +
                                    L" --csv read-attributes Plant_Tanks_T1 --start 2020-01-01T00:00:00Z"
                                    L" --end 2020-01-01T01:00:00Z");
    ASSERT_EQ(0u, run.status) << run.err;
    EXPECT_NE(std::string::npos, run.out.find("Tank 1 temperature")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("degC")) << run.out;
    // The ItemID row carries the start of the requested range as its time, printed with
    // milliseconds.
    EXPECT_NE(std::string::npos, run.out.find("ItemID,2020-01-01T00:00:00.000Z,Plant_Tanks_T1,")) << run.out;
}

} // namespace
