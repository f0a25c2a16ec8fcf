#pragma once

#include <windows.h>

class COpcHdaHistorian;
class IOpcHdaHost;

// The process-wide historian and its users (the server objects). The first
// user constructs and starts it, the last one stops and destroys it. Both
// calls serialise on one global recursive lock, taken with no other lock held.

// Adds a user; the first one creates and starts the historian. False, with no
// historian, when the start fails; the user still counts and is dropped by the
// ReleaseHistorian that follows every AcquireHistorian.
bool AcquireHistorian();

// Drops a user; the last one stops and destroys the historian and then tells
// the server process to end its message loop. Returns that call's result, or
// S_OK when nothing had to end.
HRESULT ReleaseHistorian();

// The current historian, or null.
COpcHdaHistorian* GetHistorian();

// Tells the server process to end its message loop with the exit code. The
// module installs it while it runs; without one nothing needs to end.
typedef HRESULT (*OpcHdaEndServerLoop)(DWORD exitCode);
void SetEndServerLoop(OpcHdaEndServerLoop endLoop);

// The host the next historian is created with (null: none, it serves nothing).
// The host outlives every historian; the exports install theirs.
void SetHistorianHost(IOpcHdaHost* host);
