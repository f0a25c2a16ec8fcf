#pragma once

#include <windows.h>

// Where a server process that cannot start says why. Standard error always
// gets the message; when the service control manager started the process,
// nobody reads that, so the Application event log gets it too and the
// service reports itself stopped with the failure, as Windows expects of a
// service that cannot run.

// "opchda: <what> (0x8007000E). The server did not start.", in storage of its own.
struct OpcStartFailureText
{
    WCHAR text[256];
};
OpcStartFailureText DescribeStartFailure(const WCHAR* what, HRESULT hr);

// Writes the line and a line break to standard error: as text on a console,
// as UTF-8 bytes into a pipe or a file. Nothing happens without a handle.
void WriteStandardError(const WCHAR* line);

// One error event in the Application log under the source's name.
bool ReportErrorEvent(const WCHAR* source, const WCHAR* message);

// Runs the service dispatcher for a service that fails as it starts: it logs
// the message (the service's name as the source) and reports the service
// stopped with the exit code. False at once when the process was not started
// by the service control manager.
bool ReportFailedServiceStart(const WCHAR* message, HRESULT exitCode);
