#include <windows.h>
#include <ole2.h>
#include <cstddef>
#include <gtest/gtest.h>

#include "opchda.h"
#include "opccomn.h"

// The OPC HDA structs cross process and vendor boundaries: their x86 layout is
// fixed by the standard and must never drift.
TEST(StructLayout, HdaStructSizes)
{
    EXPECT_EQ(24u, sizeof(OPCHDA_ANNOTATION));
    EXPECT_EQ(32u, sizeof(OPCHDA_MODIFIEDITEM));
    EXPECT_EQ(20u, sizeof(OPCHDA_ATTRIBUTE));
    EXPECT_EQ(16u, sizeof(OPCHDA_TIME));
    EXPECT_EQ(24u, sizeof(OPCHDA_ITEM));
}
