// The task-memory text copies handed to clients: every copy either completes
// or throws std::bad_alloc with nothing left allocated and no slot filled.
#include <objbase.h>
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <vector>

#include "foundation/OpcTextCopy.h"
#include "support/TaskMemoryCheck.h"

namespace
{

// The empty and the null text sit between two ordinary ones, so a fill that stopped at either
// would miss the last. Both are expected back as empty texts.
const WCHAR* const kTexts[] = {L"first", L"", nullptr, L"fourth"};
const size_t kTextCount = sizeof(kTexts) / sizeof(kTexts[0]);

const WCHAR* TextAt(size_t i) { return kTexts[i]; }

// What one copy made: the texts it handed out, read back and freed.
using CopyRun = std::function<std::vector<std::wstring>()>;

// Reads the texts before clearing them, and marks a null slot so that it cannot pass for an empty
// text. Clearing leaves the slots null, as the check after each run expects.
std::vector<std::wstring> TakeTexts(LPWSTR* texts, size_t count)
{
    std::vector<std::wstring> taken;
    for (size_t i = 0; i < count; ++i) taken.emplace_back(texts[i] != nullptr ? texts[i] : L"<null>");
    OpcClearTexts(texts, count);
    return taken;
}

}  // namespace

TEST(TextCopy, CopiesThrowWhenMemoryRunsOutAndLeaveNothingBehind)
{
    // Declared outside the cases because the fill writes to it by reference and each run's check
    // looks at it afterwards, also when the fill threw.
    LPWSTR slots[kTextCount] = {};
    struct Case
    {
        const char* name;
        CopyRun copy;
        std::vector<std::wstring> expected;
    };
    const Case cases[] = {
        {"OpcDuplicateText",
         [] {
             LPWSTR text = OpcDuplicateText(L"abc");
             return TakeTexts(&text, 1);
         },
         {L"abc"}},
        {"OpcCopyText of empty text",
         [] {
             LPWSTR text = OpcCopyText(nullptr);
             return TakeTexts(&text, 1);
         },
         {L""}},
        {"OpcFillTextCopies",
         [&] {
             OpcFillTextCopies(slots, kTextCount, TextAt);
             return TakeTexts(slots, kTextCount);
         },
         {L"first", L"", L"", L"fourth"}},
    };
    for (const Case& c : cases)
    {
        CTaskMemoryCheck check;
        ASSERT_TRUE(check.IsRegistered());
        // The first lambda turns the exception into a false flag, and the second expects that flag
        // exactly when an allocation was refused.
        const size_t allocations = check.RefuseEachAllocation(
            [&] {
                try
                {
                    return std::make_pair(true, c.copy());
                }
                catch (const std::bad_alloc&)
                {
                    return std::make_pair(false, std::vector<std::wstring>());
                }
            },
            [&](const std::pair<bool, std::vector<std::wstring>>& result, bool refused) {
                EXPECT_EQ(!refused, result.first) << c.name;
                if (result.first)
                {
                    EXPECT_EQ(c.expected, result.second) << c.name;
                }
                for (LPWSTR slot : slots) EXPECT_EQ(nullptr, slot) << c.name;
                EXPECT_EQ(0u, check.Outstanding()) << c.name << ": " << check.Describe();
            });
        // A copy that took no task memory would pass the checks above without ever meeting a
        // refusal.
        EXPECT_GT(allocations, 0u) << c.name;
    }
}
