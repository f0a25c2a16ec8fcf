// The file host's answers to the library: records from the allocator the
// library hands over, never more than it gives out, and texts as strings.
#include "OpcFileCatalogue.h"
#include "OpcFileHostHandlers.h"
#include "OpcHdaDefs.h"

#include "FileHostTestSupport.h"

#include <gtest/gtest.h>

using namespace FileHostTest;

namespace {

// The library's allocator as a host meets it: one array per call, at most 100,000 records.
std::vector<OpcHdaRecord> g_records;
int g_allocations = 0;

OpcHdaRecord* OPCHDA_CALL Allocate(LONG count, LONG* countVariable)
{
    ++g_allocations;
    if (count < 0 || count > 100000 || *countVariable != -1) return nullptr;
    g_records.assign(static_cast<size_t>(count), OpcHdaRecord());
    *countVariable = count;
    return g_records.data();
}

struct Answer
{
    bool returned = false;
    std::vector<OpcHdaRecord> records;
};

Answer Ask(DWORD handle, ULONGLONG start, ULONGLONG end)
{
    g_allocations = 0;
    LONG count = -1;
    Answer answer;
    OpcHdaRecord* records = COpcFileHostHandlers::ServeValues(handle, start, end, Allocate, &count);
    answer.returned = records != nullptr;
    if (records != nullptr) answer.records.assign(records, records + count);
    EXPECT_LE(g_allocations, 1);
    return answer;
}

ULONGLONG TimeOf(const OpcHdaRecord& record)
{
    return (static_cast<ULONGLONG>(record.timestamp.dwHighDateTime) << 32) | record.timestamp.dwLowDateTime;
}

class FileHostHandlersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // 12,000 values a second apart: more than one answer holds.
        std::string text = "time,A,Name\n";
        for (int i = 0; i < 12000; ++i)
            text += IsoTime(kBase + i * kSecond) + "," + std::to_string(i) + "," + (i % 1000 == 0 ? "batch" : "") +
                    "\n";
        ASSERT_TRUE(m_folder.Write(L"big.csv", text));
        ASSERT_TRUE(m_catalogue.Load(m_folder.Path()));
        ASSERT_EQ(2u, m_catalogue.Items().size());
        COpcFileHostHandlers::Serve(&m_catalogue);
    }
    void TearDown() override { COpcFileHostHandlers::Serve(nullptr); }

    CScratchFolder m_folder;
    CKeptLog m_log;
    COpcFileCatalogue m_catalogue{m_log};
};

TEST_F(FileHostHandlersTest, CappedAnswersKeepTheValuesNearestTheReadsStart)
{
    // Room for the two neighbours is kept; a capped answer has only one of them.
    const ULONGLONG last = kBase + 11999 * kSecond;
    const ULONGLONG span = 9998 * kSecond;
    const struct { ULONGLONG start, end, first, lastOfAnswer; } cases[] = {
        {kBase + 10 * kSecond, last, kBase + 9 * kSecond, kBase + 9 * kSecond + span},  // forward, with the one before
        {last, kBase + 10 * kSecond, last - span, last},                                // reverse: the latest ones
        {kBase + 10 * kSecond, 0, kBase + 9 * kSecond, kBase + 9 * kSecond + span},     // open end
        {0, last, last - span, last},                                                   // open start: up to the end
    };
    for (const auto& c : cases)
    {
        const Answer answer = Ask(1, c.start, c.end);
        ASSERT_TRUE(answer.returned) << c.start << " " << c.end;
        ASSERT_EQ(9999u, answer.records.size()) << c.start << " " << c.end;
        EXPECT_EQ(c.first, TimeOf(answer.records.front())) << c.start << " " << c.end;
        EXPECT_EQ(c.lastOfAnswer, TimeOf(answer.records.back())) << c.start << " " << c.end;
        EXPECT_EQ(static_cast<DWORD>(OPCHDA_RAW | 0xC0), answer.records.front().tag);
        EXPECT_EQ(VT_R8, V_VT(&answer.records.front().value));
    }
}

TEST_F(FileHostHandlersTest, TextsAreStringsAndUnknownItemsGetNothing)
{
    const Answer texts = Ask(2, kBase + 500 * kSecond, kBase + 2500 * kSecond);
    ASSERT_EQ(4u, texts.records.size());  // 0 before, 1000 and 2000 inside, 3000 after
    for (const OpcHdaRecord& record : texts.records)
    {
        ASSERT_EQ(VT_BSTR, V_VT(&record.value));
        EXPECT_STREQ(L"batch", V_BSTR(&record.value));
    }
    EXPECT_EQ(kBase + 3000 * kSecond, TimeOf(texts.records.back()));
    for (DWORD handle : {0u, 3u})
        EXPECT_FALSE(Ask(handle, kBase, kBase + kSecond).returned) << handle;
    EXPECT_FALSE(Ask(1, 0, 0).returned);
}

} // namespace
