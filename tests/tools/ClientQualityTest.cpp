/*
 * Checks how a 32-bit OPC HDA quality is put into words and when it counts as good. One test runs
 * a table of codes through Describe; the other gives IsGood values that differ in the two quality
 * bits and the bits around them.
 */
#include "OpcClientQuality.h"
#include "OpcHdaDefs.h"

#include <gtest/gtest.h>

TEST(ClientQuality, WordsForQualitySubstatusLimitAndFlags)
{
    // The low byte holds quality (0xC0), substatus (0x3C) and limit (0x03). OPCHDA_NOBOUND alone
    // leaves that byte zero, which reads as bad.
    const struct { DWORD quality; const char* words; } cases[] = {
        {0x000000C0, "good"},
        {OPCHDA_RAW | OPC_QUALITY_GOOD, "good [raw]"},
        {OPCHDA_RAW | OPC_QUALITY_SENSOR_FAILURE, "bad, sensor failure [raw]"},
        {OPCHDA_NOBOUND, "bad [no bound]"},
        {OPCHDA_NODATA, "bad [no data]"},
        {OPCHDA_CALCULATED | OPC_QUALITY_SUB_NORMAL, "uncertain, sub-normal [calculated]"},
        {OPCHDA_INTERPOLATED | OPCHDA_PARTIAL | OPC_QUALITY_GOOD, "good [interpolated, partial]"},
        {OPC_QUALITY_LAST_USABLE | OPC_LIMIT_HIGH, "uncertain, last usable value, high limited"},
        {OPC_QUALITY_LOCAL_OVERRIDE, "good, local override"},
        {OPC_QUALITY_GOOD | OPC_LIMIT_CONST, "good, constant"},
        {0x00000080, "invalid quality"},
        {0x000000FC, "good, substatus 0x000000FC"},
        {0x000012C0, "good, vendor bits 0x00001200"},
        {0x02000000 | OPC_QUALITY_GOOD, "good [flags 0x02000000]"},
        {OPCHDA_EXTRADATA | OPCHDA_DATALOST | OPCHDA_CONVERSION, "bad [extra data, data lost, conversion]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.words, COpcClientQuality::Describe(c.quality)) << std::hex << c.quality;
}

TEST(ClientQuality, GoodMeansBothQualityBits)
{
    EXPECT_TRUE(COpcClientQuality::IsGood(0x000400C0));
    EXPECT_TRUE(COpcClientQuality::IsGood(0xD8));
    // 0x58 and 0x80 each have just one of the two bits, so testing for either bit would accept
    // them.
    EXPECT_FALSE(COpcClientQuality::IsGood(0x58));
    EXPECT_FALSE(COpcClientQuality::IsGood(0x80));
}
