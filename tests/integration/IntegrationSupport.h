// What the integration tests share: where the hosts live, running a host to
// its end, and the host process that COM launched.
#pragma once

#include "ModuleTestSupport.h"
#include "support/ProcessSupport.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace OpcIntegrationTest {

// The event on which the threaded host ends its module's message loop.
const WCHAR kStopEventName[] = L"OpcHdaIntegrationHost.Stop";

using OpcTestProcess::BinaryDirectory;

inline std::wstring HostPath(const WCHAR* host) { return OpcTestProcess::BinaryPath(host); }
inline std::wstring ConfigPath(const WCHAR* host) { return BinaryDirectory() + host + L".config.xml"; }
inline std::wstring PidPath(const WCHAR* host) { return BinaryDirectory() + host + L".pid"; }
inline std::wstring JournalPath(const WCHAR* host) { return BinaryDirectory() + host + L".annotations.journal"; }

// No annotations from an earlier test or run: the journal (or whatever a test
// put in its place) is gone.
inline void RemoveJournal(const WCHAR* host)
{
    SetFileAttributesW(JournalPath(host).c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(JournalPath(host).c_str());
    RemoveDirectoryW(JournalPath(host).c_str());
}

// Runs a host with the arguments to its end; its exit code, or 0xDEADBEEF when it did not end.
inline DWORD RunHost(const WCHAR* host, const std::wstring& arguments)
{
    return OpcTestProcess::RunToEnd(host, arguments);
}

// The host process COM launched, found through the file it writes on start.
class CLaunchedHost
{
public:
    explicit CLaunchedHost(const WCHAR* host)
    {
        int running = 0;
        unsigned long id = 0;
        const std::string text = OpcModuleTest::ReadFileText(PidPath(host));
        if (std::sscanf(text.c_str(), "%lu %d", &id, &running) == 2)
        {
            m_process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, id);
            m_runningAfterStart = running != 0;
            // The file may name a host that has ended and whose ID went to another program.
            if (m_process != nullptr && !IsImageOf(host))
            {
                CloseHandle(m_process);
                m_process = nullptr;
            }
        }
    }
    ~CLaunchedHost()
    {
        if (m_process == nullptr) return;
        if (WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT) TerminateProcess(m_process, 0xDEADBEEF);
        CloseHandle(m_process);
    }
    CLaunchedHost(const CLaunchedHost&) = delete;
    CLaunchedHost& operator=(const CLaunchedHost&) = delete;

    bool Found() const { return m_process != nullptr; }
    bool RunningAfterStart() const { return m_runningAfterStart; }
    bool IsAlive() const { return m_process != nullptr && WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT; }

    // Signals the stop event and waits for the process; its exit code.
    DWORD Stop(HANDLE stopEvent) const
    {
        SetEvent(stopEvent);
        DWORD exitCode = 0xDEADBEEF;
        if (WaitForSingleObject(m_process, 30000) == WAIT_OBJECT_0) GetExitCodeProcess(m_process, &exitCode);
        return exitCode;
    }

private:
    bool IsImageOf(const WCHAR* host) const
    {
        WCHAR image[MAX_PATH] = {};
        DWORD length = MAX_PATH;
        if (!QueryFullProcessImageNameW(m_process, 0, image, &length)) return false;
        return _wcsicmp(image, HostPath(host).c_str()) == 0;
    }

    HANDLE m_process = nullptr;
    bool m_runningAfterStart = false;
};

} // namespace OpcIntegrationTest
