// The client executable as its users meet it: exit statuses and the one-line
// messages on stderr for bad command lines and servers that cannot be reached.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace
{
    struct Outcome
    {
        DWORD status = 0xFFFFFFFF;
        std::string out;
        std::string err;
    };

    std::wstring ClientPath()
    {
        wchar_t path[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring directory(path);
        return directory.substr(0, directory.find_last_of(L"\\/") + 1) + L"opchda_client.exe";
    }

    std::string Drain(HANDLE pipe)
    {
        std::string text;
        char buffer[4096];
        DWORD read = 0;
        while (ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr) && read != 0) text.append(buffer, read);
        return text;
    }

    Outcome RunClient(const std::wstring& arguments)
    {
        SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
        HANDLE outRead, outWrite, errRead, errWrite;
        CreatePipe(&outRead, &outWrite, &inherit, 0);
        CreatePipe(&errRead, &errWrite, &inherit, 0);
        SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = outWrite;
        startup.hStdError = errWrite;
        std::wstring command = L"\"" + ClientPath() + L"\" " + arguments;
        PROCESS_INFORMATION process = {};
        Outcome outcome;
        const BOOL started =
            CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
        CloseHandle(outWrite);
        CloseHandle(errWrite);
        if (started)
        {
            std::thread errors([&] { outcome.err = Drain(errRead); });
            outcome.out = Drain(outRead);
            errors.join();
            WaitForSingleObject(process.hProcess, 60000);
            GetExitCodeProcess(process.hProcess, &outcome.status);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
        CloseHandle(outRead);
        CloseHandle(errRead);
        return outcome;
    }

    size_t Lines(const std::string& text)
    {
        size_t lines = 0;
        for (char c : text) lines += (c == '\n');
        return lines;
    }
}

TEST(ClientProcess, HelpGoesToStdoutWithStatusZero)
{
    const Outcome outcome = RunClient(L"--help");
    EXPECT_EQ(0u, outcome.status);
    EXPECT_NE(std::string::npos, outcome.out.find("usage: opchda_client"));
    EXPECT_TRUE(outcome.err.empty()) << outcome.err;
}

TEST(ClientProcess, BadCommandLinesEndWithOneLineAndStatusTwo)
{
    for (const wchar_t* arguments : {L"", L"nonsense", L"read-raw X --start tomorrow", L"read-processed X"})
    {
        const Outcome outcome = RunClient(arguments);
        EXPECT_EQ(2u, outcome.status) << outcome.err;
        EXPECT_EQ(1u, Lines(outcome.err)) << outcome.err;
        EXPECT_EQ(0u, outcome.err.find("opchda_client: ")) << outcome.err;
        EXPECT_TRUE(outcome.out.empty()) << outcome.out;
    }
}

TEST(ClientProcess, UnreachableServersEndWithOneLineAndStatusOne)
{
    // What failed, why, and what to try, on one line.
    const struct { const wchar_t* arguments; const char* message; const char* code; const char* advice; } cases[] = {
        {L"--server No.Such.Server status", "unknown server 'No.Such.Server'", "CO_E_CLASSSTRING", "-regserver"},
        {L"--server {00000000-0000-0000-0000-00000000ABCD} status", "cannot reach server", "REGDB_E_CLASSNOTREG",
         "-regserver"},
    };
    for (const auto& c : cases)
    {
        const Outcome outcome = RunClient(c.arguments);
        EXPECT_EQ(1u, outcome.status) << outcome.err;
        EXPECT_EQ(1u, Lines(outcome.err)) << outcome.err;
        EXPECT_NE(std::string::npos, outcome.err.find(c.message)) << outcome.err;
        EXPECT_NE(std::string::npos, outcome.err.find(c.code)) << outcome.err;
        EXPECT_NE(std::string::npos, outcome.err.find(c.advice)) << outcome.err;
        EXPECT_TRUE(outcome.out.empty()) << outcome.out;
    }
    const Outcome badClsid = RunClient(L"--server {not-a-clsid} status");
    EXPECT_EQ(2u, badClsid.status) << badClsid.err;
    EXPECT_NE(std::string::npos, badClsid.err.find("bad CLSID")) << badClsid.err;
}
