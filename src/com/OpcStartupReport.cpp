#include "com/OpcStartupReport.h"

#include <cwchar>

namespace
{

// What the failing service's main reports; set for the one dispatcher run.
struct CFailedStart
{
    const WCHAR* message;
    HRESULT exitCode;
};
const CFailedStart* g_failedStart = nullptr;

// The service is stopping by itself: no control changes that.
void WINAPI IgnoreControl(DWORD) {}

void WINAPI FailedServiceMain(DWORD argc, LPWSTR* argv)
{
    const WCHAR* name = (argc > 0 && argv != nullptr && argv[0] != nullptr) ? argv[0] : L"";
    // A service of its own process may register under any name; the manager knows which it started.
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerW(name, IgnoreControl);
    ReportErrorEvent(*name != L'\0' ? name : L"OPC HDA server", g_failedStart->message);
    if (handle == nullptr) return;
    SERVICE_STATUS status = {};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = SERVICE_STOPPED;
    const HRESULT code = g_failedStart->exitCode;
    if (HRESULT_FACILITY(code) == FACILITY_WIN32)
    {
        status.dwWin32ExitCode = HRESULT_CODE(code);
    }
    else
    {
        status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        status.dwServiceSpecificExitCode = static_cast<DWORD>(code);
    }
    SetServiceStatus(handle, &status);
}

// Writes the text as UTF-8 in pieces through a buffer of its own, so that
// reporting a failure never needs memory (it may be what ran out).
void WriteUtf8(HANDLE file, const WCHAR* text, size_t length)
{
    const size_t kPiece = 256;
    char bytes[kPiece * 3];  // no UTF-16 code unit takes more than three bytes
    DWORD written = 0;
    while (length > 0)
    {
        size_t piece = length < kPiece ? length : kPiece;
        // A surrogate pair stays in one piece.
        if (piece < length && IS_HIGH_SURROGATE(text[piece - 1])) --piece;
        const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(piece), bytes, sizeof(bytes),
                                             nullptr, nullptr);
        if (size > 0) WriteFile(file, bytes, static_cast<DWORD>(size), &written, nullptr);
        text += piece;
        length -= piece;
    }
}

} // namespace

OpcStartFailureText DescribeStartFailure(const WCHAR* what, HRESULT hr)
{
    OpcStartFailureText line = {};
    swprintf(line.text, ARRAYSIZE(line.text), L"opchda: %ls (0x%08lX). The server did not start.", what,
             static_cast<unsigned long>(hr));
    return line;
}

void WriteStandardError(const WCHAR* line)
{
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE || line == nullptr) return;
    DWORD mode = 0;
    DWORD written = 0;
    if (GetConsoleMode(error, &mode))
    {
        WriteConsoleW(error, line, static_cast<DWORD>(wcslen(line)), &written, nullptr);
        WriteConsoleW(error, L"\r\n", 2, &written, nullptr);
        return;
    }
    WriteUtf8(error, line, wcslen(line));
    WriteFile(error, "\r\n", 2, &written, nullptr);
}

bool ReportErrorEvent(const WCHAR* source, const WCHAR* message)
{
    HANDLE log = RegisterEventSourceW(nullptr, source);
    if (log == nullptr) return false;
    const WCHAR* strings[] = { message };
    const bool reported = ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr) != FALSE;
    DeregisterEventSource(log);
    return reported;
}

bool ReportFailedServiceStart(const WCHAR* message, HRESULT exitCode)
{
    const CFailedStart failure = { message, exitCode };
    g_failedStart = &failure;
    WCHAR anyName[] = L"";  // a service of its own process is started whatever its table calls it
    SERVICE_TABLE_ENTRYW table[] = { { anyName, FailedServiceMain }, { nullptr, nullptr } };
    const bool service = StartServiceCtrlDispatcherW(table) != FALSE;
    g_failedStart = nullptr;
    return service;
}
