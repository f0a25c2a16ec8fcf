/*
 * Runs callables that return or throw through the guard helpers and checks what comes back.
 * OpcGuardedHResult is driven from a table of bodies and expected codes, OpcGuardedCall by a
 * pointer result, and OpcRunWorkItem by a plain success flag. An exception that got through would
 * fail the test running it.
 */
#include <windows.h>
#include <gtest/gtest.h>

#include "foundation/OpcBoundaryGuard.h"

#include <functional>
#include <stdexcept>
#include <vector>

namespace
{

struct GuardCase
{
    const char* what;
    std::function<HRESULT()> body;
    HRESULT expected;
};

}  // namespace

TEST(BoundaryGuard, EachKindOfFailureBecomesItsCodeAndNothingEscapes)
{
    const std::vector<GuardCase> cases = {
        {"own result", [] { return S_FALSE; }, S_FALSE},
        {"own failure", [] { return E_INVALIDARG; }, E_INVALIDARG},
        {"lack of memory", []() -> HRESULT { throw std::bad_alloc(); }, E_OUTOFMEMORY},
        {"container past its size", []() -> HRESULT { return static_cast<HRESULT>(std::vector<double>().at(1)); },
         E_FAIL},
        {"container that cannot grow that far",
         []() -> HRESULT {
             std::vector<double> values;
             // One element past max_size makes reserve throw std::length_error without allocating.
             // That must come back as E_OUTOFMEMORY, while the std::out_of_range from at(1) above
             // becomes E_FAIL, although both derive from std::logic_error.
             values.reserve(values.max_size() + 1);
             return S_OK;
         },
         E_OUTOFMEMORY},
        {"other exception", []() -> HRESULT { throw std::runtime_error("host fault"); }, E_FAIL},
        {"non-standard exception", []() -> HRESULT { throw 42; }, E_FAIL},
    };
    for (const GuardCase& c : cases)
    {
        EXPECT_EQ(c.expected, OpcGuardedHResult(c.body)) << c.what;
    }
}

TEST(BoundaryGuard, ExportsAndWorkItemsReportTheirOwnFailureValue)
{
    int* const none = nullptr;
    int kept = 7;
    // Both values passed in are null, so &kept can only have come from the body.
    EXPECT_EQ(&kept, OpcGuardedCall(none, none, [&] { return &kept; }));
    EXPECT_EQ(none, OpcGuardedCall(none, none, []() -> int* { throw std::logic_error("bad"); }));

    bool ran = false;
    EXPECT_TRUE(OpcRunWorkItem([&] { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(OpcRunWorkItem([] { throw std::bad_alloc(); }));
    EXPECT_FALSE(OpcRunWorkItem([] { throw std::runtime_error("delivery failed"); }));
}
