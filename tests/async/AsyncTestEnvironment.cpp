// One host for the whole test executable: registered before the first test,
// launched by the first client, ended and unregistered after the last. A host
// ended between suites would leave COM a class object of a dead process.
#include "AsyncTestSupport.h"

#include <gtest/gtest.h>

namespace OpcAsyncTest {

namespace {

bool g_registered = false;

class CAsyncHostEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { g_registered = RegisterHost(); }
    void TearDown() override { UnregisterHost(); }
};

::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new CAsyncHostEnvironment);

} // namespace

bool HostRegistered() { return g_registered; }

} // namespace OpcAsyncTest
