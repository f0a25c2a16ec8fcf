// Programs of the build tree run as separate processes by the out-of-process
// tests and benchmarks: where they live, running one to its end, a child kept
// running (and ended with its scope), and finding a process COM launched.
#pragma once

#include <windows.h>

#include <tlhelp32.h>

#include <memory>
#include <string>

namespace OpcTestProcess {

// The folder of the running executable, with its trailing separator.
inline std::wstring BinaryDirectory()
{
    WCHAR path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring directory(path);
    return directory.substr(0, directory.find_last_of(L"\\/") + 1);
}

inline std::wstring BinaryPath(const WCHAR* program) { return BinaryDirectory() + program + L".exe"; }

struct HandleCloser
{
    void operator()(HANDLE handle) const
    {
        if (handle != nullptr) CloseHandle(handle);
    }
};
typedef std::unique_ptr<void, HandleCloser> COpcOwnedHandle;

// A program of the build tree started with the arguments; ended by force if it
// still runs when the object goes.
class CChildProcess
{
public:
    CChildProcess(const WCHAR* program, const std::wstring& arguments)
    {
        std::wstring command = L"\"" + BinaryPath(program) + L"\" " + arguments;
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process = {};
        if (CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        {
            CloseHandle(process.hThread);
            m_process.reset(process.hProcess);
        }
    }
    ~CChildProcess()
    {
        if (IsRunning()) Kill();
    }
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool Started() const { return m_process != nullptr; }
    bool IsRunning() const { return m_process && WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT; }

    // Its exit code, or 0xDEADBEEF when it did not end in time.
    DWORD Wait(DWORD milliseconds) const
    {
        DWORD exitCode = 0xDEADBEEF;
        if (m_process && WaitForSingleObject(m_process.get(), milliseconds) == WAIT_OBJECT_0)
            GetExitCodeProcess(m_process.get(), &exitCode);
        return exitCode;
    }

    void Kill() const
    {
        TerminateProcess(m_process.get(), 0xDEADBEEF);
        WaitForSingleObject(m_process.get(), 10000);
    }

private:
    COpcOwnedHandle m_process;
};

// Runs a program of the build tree to its end: its exit code, or 0xDEADBEEF
// when it did not end within the timeout (it is then ended by force).
inline DWORD RunToEnd(const WCHAR* program, const std::wstring& arguments, DWORD milliseconds = 60000)
{
    CChildProcess child(program, arguments);
    return child.Wait(milliseconds);
}

// Runs a program of the build tree to its end with its standard error in a
// file beside it: its exit code (0xDEADBEEF when it did not end in time), and
// what it wrote there.
inline DWORD RunToEndReadingErrors(const WCHAR* program, const std::wstring& arguments, std::string& errors,
                                   DWORD milliseconds = 60000)
{
    const std::wstring errorPath = BinaryDirectory() + program + L".stderr";
    SECURITY_ATTRIBUTES inherited = {sizeof(inherited), nullptr, TRUE};
    COpcOwnedHandle errorFile(CreateFileW(errorPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (errorFile.get() == INVALID_HANDLE_VALUE)
    {
        errorFile.release();
        return 0xDEADBEEF;
    }
    std::wstring command = L"\"" + BinaryPath(program) + L"\" " + arguments;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = errorFile.get();
    PROCESS_INFORMATION process = {};
    DWORD exitCode = 0xDEADBEEF;
    if (CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
    {
        if (WaitForSingleObject(process.hProcess, milliseconds) == WAIT_OBJECT_0)
            GetExitCodeProcess(process.hProcess, &exitCode);
        else
            TerminateProcess(process.hProcess, 0xDEADBEEF);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    errorFile.reset();

    errors.clear();
    COpcOwnedHandle reader(CreateFileW(errorPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    char buffer[4096];
    DWORD got = 0;
    while (reader.get() != INVALID_HANDLE_VALUE && ReadFile(reader.get(), buffer, sizeof(buffer), &got, nullptr) &&
           got > 0)
        errors.append(buffer, got);
    if (reader.get() == INVALID_HANDLE_VALUE) reader.release();
    reader.reset();
    DeleteFileW(errorPath.c_str());
    return exitCode;
}

// The first running process of the image name (e.g. "server.exe"), opened to
// be watched, measured and ended; null when there is none.
inline COpcOwnedHandle OpenProcessByImage(const WCHAR* image)
{
    COpcOwnedHandle found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry))
    {
        if (_wcsicmp(entry.szExeFile, image) != 0) continue;
        found.reset(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                entry.th32ProcessID));
    }
    CloseHandle(snapshot);
    return found;
}

} // namespace OpcTestProcess
