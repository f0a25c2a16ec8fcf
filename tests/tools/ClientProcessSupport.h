/*
 * Starts the client as a child process and collects its exit status and both output streams.
 * RunClient finds the program through BinaryPath, gives it the write ends of two pipes and reads
 * the other ends with Drain until they close.
 */
#pragma once

// The client executable run as its users run it: arguments in, exit status,
// standard output and standard error out.

#include <windows.h>

#include <string>
#include <thread>

namespace OpcClientProcessTest
{
    // The initial status remains when the process could not be started, so a test expecting 0, 1
    // or 2 fails.
    struct Outcome
    {
        DWORD status = 0xFFFFFFFF;
        std::string out;
        std::string err;
    };

    // A program built beside the test executable.
    inline std::wstring BinaryPath(const wchar_t* name)
    {
        wchar_t path[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring directory(path);
        // The +1 keeps the separator; a path without one gives npos + 1, which is 0, and so the
        // bare name.
        return directory.substr(0, directory.find_last_of(L"\\/") + 1) + name;
    }

    // Blocks until ReadFile fails, which happens once the last write handle is closed.
    inline std::string Drain(HANDLE pipe)
    {
        std::string text;
        char buffer[4096];
        DWORD read = 0;
        while (ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr) && read != 0) text.append(buffer, read);
        return text;
    }

    inline Outcome RunClient(const std::wstring& arguments)
    {
        SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
        HANDLE outRead, outWrite, errRead, errWrite;
        CreatePipe(&outRead, &outWrite, &inherit, 0);
        CreatePipe(&errRead, &errWrite, &inherit, 0);
        // The child must inherit the write ends only.
        SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = outWrite;
        startup.hStdError = errWrite;
        std::wstring command = L"\"" + BinaryPath(L"opchda_client.exe") + L"\" " + arguments;
        PROCESS_INFORMATION process = {};
        Outcome outcome;
        // CreateProcessW may modify the command line, hence the writable buffer.
        const BOOL started =
            CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
        // With these copies open, the reads below would never end.
        CloseHandle(outWrite);
        CloseHandle(errWrite);
        if (started)
        {
            // Both pipes are read at once: a child blocked on a full stderr pipe would never
            // finish its stdout.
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

} // namespace OpcClientProcessTest
