// Test entry point: each test process joins the multithreaded apartment once,
// as the library's own threads do.
#include <objbase.h>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return 2;
    int result = RUN_ALL_TESTS();
    CoUninitialize();
    return result;
}
