// The update and annotation transactions run against a started historian:
// the bound of one reply over an asynchronous annotation read.
#include "HistorianTestHost.h"

#include "historian/OpcHdaEditTransactions.h"

#include "OpcHdaDefs.h"

#include <memory>
#include <string>
#include <vector>

using namespace HistorianTest;

namespace
{

// A bound of a few annotation values per callback, as the server object's
// reply bound is of many.
class CAnnotationBound final : public IOpcHdaReplyBound
{
public:
    static DWORD& Capacity()
    {
        static DWORD capacity = 0;
        return capacity;
    }
    static std::unique_ptr<IOpcHdaReplyBound> Make()
    {
        return std::unique_ptr<IOpcHdaReplyBound>(new CAnnotationBound());
    }

    DWORD RawLimit(DWORD requested, DWORD) const override { return requested; }
    bool IsSpent() const override { return m_left == 0; }
    bool Overflowed() const override { return m_overflowed; }
    bool Keep(OPCHDA_ITEM&) override { return true; }
    bool Keep(OPCHDA_MODIFIEDITEM&) override { return true; }
    bool Keep(OPCHDA_ATTRIBUTE&) override { return true; }
    bool Keep(OPCHDA_ANNOTATION& entry) override
    {
        if (entry.dwNumValues <= m_left)
        {
            m_left -= entry.dwNumValues;
            return true;
        }
        m_overflowed = true;
        return false;
    }

private:
    DWORD m_left = Capacity();
    bool m_overflowed = false;
};

class EditTransactionsTest : public HistorianFixture
{
};

TEST_F(EditTransactionsTest, AnAnnotationReadKeepsTheReplyBoundItemByItem)
{
    COpcHdaItem* temp = Declare(L"Plant/Temp", 1);
    COpcHdaItem* flow = Declare(L"Plant/Flow", 2);
    HRESULT code = E_FAIL;
    ASSERT_EQ(S_OK, InsertTexts(historian, temp, BASE, {L"a", L"b"}, L"me", BASE, code));
    ASSERT_EQ(S_OK, InsertTexts(historian, flow, BASE, {L"c", L"d", L"e"}, L"me", BASE, code));

    struct Case
    {
        DWORD capacity;
        std::vector<HRESULT> codes;
        std::vector<DWORD> counts;
        HRESULT status;
    };
    const Case cases[] = {
        {10, {S_OK, S_OK}, {2, 3}, S_OK},
        // The item that no longer fits fails, its entry empty, and so do the
        // ones after it; those before it keep their answer.
        {4, {S_OK, OPC_E_MAXEXCEEDED}, {2, 0}, S_FALSE},
        {1, {OPC_E_MAXEXCEEDED, OPC_E_MAXEXCEEDED}, {0, 0}, S_FALSE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.capacity);
        CAnnotationBound::Capacity() = c.capacity;
        COpcHdaAnnotationTransaction read(OpcHdaTransactionType::ReadAnnotations, nullptr, 7);
        read.SetRange(BASE, BASE + HOUR);
        read.SetReplyBound(&CAnnotationBound::Make);
        read.AddItem(temp, 100);
        read.AddItem(flow, 101);
        read.ExecuteItems(historian);

        EXPECT_EQ(c.codes, read.GetErrors());
        EXPECT_EQ(c.status, read.GetStatus());
        for (DWORD i = 0; i < 2; ++i)
        {
            const OPCHDA_ANNOTATION& entry = read.GetAnnotations()[i];
            EXPECT_EQ(100u + i, entry.hClient) << "an entry that did not fit still names its item";
            EXPECT_EQ(c.counts[i], entry.dwNumValues) << i;
            EXPECT_EQ(c.counts[i] == 0, entry.szAnnotation == nullptr) << i;
        }
    }
}

} // namespace
