#include <windows.h>
#include <oleauto.h>
#include <gtest/gtest.h>

// Proves the cross build reaches the real OLE Automation runtime under wine.
TEST(Toolchain, OleAutomationConvertsUnderWine)
{
    VARIANT source, target;
    VariantInit(&source);
    VariantInit(&target);
    source.vt = VT_I4;
    source.lVal = 42;
    ASSERT_EQ(S_OK, VariantChangeTypeEx(&target, &source, 0, 0, VT_BSTR));
    EXPECT_STREQ(L"42", target.bstrVal);
    VariantClear(&target);
}
