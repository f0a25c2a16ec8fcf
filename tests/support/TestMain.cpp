// Test entry point: each test process joins the multithreaded apartment once,
// as the library's own threads do.
#include <objbase.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace {

// A crash that escapes the test framework (on a worker thread, or in a
// destructor) must fail the run: under wine such a process may otherwise end
// with exit code 0 and every test after the crash silently unrun.
LONG WINAPI FailOnCrash(EXCEPTION_POINTERS* info)
{
    std::fprintf(stderr, "test process crashed: exception 0x%08lX at %p\n",
                 info->ExceptionRecord->ExceptionCode, info->ExceptionRecord->ExceptionAddress);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

int main(int argc, char** argv)
{
    SetUnhandledExceptionFilter(FailOnCrash);
    ::testing::InitGoogleTest(&argc, argv);
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return 2;
    int result = RUN_ALL_TESTS();
    CoUninitialize();
    return result;
}
