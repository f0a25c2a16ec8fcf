// The update and annotation transactions run against a started historian:
// an annotation insert answers as the synchronous one whatever the client
// passed, and a read keeps the bound of one reply.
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
    // Make takes no arguments, so the limit for the next bound is passed through this static. It
    // has to be set before the bound is made, because m_left copies it once at construction.
    static DWORD& Capacity()
    {
        static DWORD capacity = 0;
        return capacity;
    }
    static std::unique_ptr<IOpcHdaReplyBound> Make()
    {
        return std::unique_ptr<IOpcHdaReplyBound>(new CAnnotationBound());
    }

    // Raw reads, modified items and attributes are let through unbounded; only annotation values
    // use up the capacity.
    DWORD RawLimit(DWORD requested, DWORD) const override { return requested; }
    bool IsSpent() const override { return m_left == 0; }
    bool Overflowed() const override { return m_overflowed; }
    bool Keep(OPCHDA_ITEM&) override { return true; }
    bool Keep(OPCHDA_MODIFIEDITEM&) override { return true; }
    bool Keep(OPCHDA_ATTRIBUTE&) override { return true; }
    // An entry is taken whole or not at all. With 4 left, an entry of 2 values leaves 2; an entry
    // of 3 is then refused, which marks the overflow but leaves m_left as it was.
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

TEST_F(EditTransactionsTest, AnInsertedCopyAnswersAsTheClientsAnnotationsWouldAndStaysBounded)
{
    const std::wstring longText(5000, L'x');
    struct Case
    {
        const char* name;
        DWORD values;
        const WCHAR* text;
        const WCHAR* user;
        bool annotationTimes;
        ULONGLONG timestamp;
        HRESULT code;
    };
    // The third row fixes which check wins: 5000 values alone give OPC_E_MAXEXCEEDED, but the same
    // count without annotation times gives E_INVALIDARG.
    const Case cases[] = {
        {"plain", 2, L"note", L"me", true, BASE, S_OK},
        {"more values than an item holds", 5000, L"note", L"me", true, BASE, OPC_E_MAXEXCEEDED},
        {"too many and no annotation times", 5000, L"note", L"me", false, BASE, E_INVALIDARG},
        {"a text too long", 1, longText.c_str(), L"me", true, BASE, OPC_E_MAXEXCEEDED},
        {"a user too long", 1, L"note", longText.c_str(), true, BASE, OPC_E_MAXEXCEEDED},
        {"beyond the latest time", 1, L"note", L"me", true, ~0ull, E_INVALIDARG},
    };
    DWORD handle = 10;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // All values point at the same text, so 5000 of them need only 5000 pointers. The cast
        // merely fits the LPWSTR fields of the structure. The vectors must live until both inserts
        // are done, as the annotation points into them.
        std::vector<LPWSTR> texts(c.values, const_cast<LPWSTR>(c.text));
        std::vector<LPWSTR> users(c.values, const_cast<LPWSTR>(c.user));
        std::vector<FILETIME> times(c.values, ToFileTime(BASE));
        OPCHDA_ANNOTATION annotation = {0, c.values, times.data(), texts.data(),
                                        c.annotationTimes ? times.data() : nullptr, users.data()};
        // Only this timestamp changes with the case; the times inside the annotation stay at BASE,
        // so the last row fails by the timestamp alone.
        FILETIME timestamp = ToFileTime(c.timestamp);

        // The synchronous batch and the transaction, each on an item of its own.
        COpcHdaItem* direct = Declare((L"Direct/" + std::to_wstring(handle)).c_str(), handle);
        COpcHdaItem* queued = Declare((L"Queued/" + std::to_wstring(handle)).c_str(), handle + 1);
        // Each case uses up two handles, and the handle is part of the item ID, so no case meets
        // annotations left by an earlier one.
        handle += 2;
        HRESULT* errors = nullptr;
        historian.InsertAnnotations(1, &direct, &timestamp, &annotation, &errors);
        ASSERT_NE(nullptr, errors);
        EXPECT_EQ(c.code, errors[0]);
        ::CoTaskMemFree(errors);

        COpcHdaAnnotationTransaction insert(OpcHdaTransactionType::InsertAnnotations, nullptr, 3);
        insert.AddInsert(queued, 100, timestamp, annotation);
        const OPCHDA_ANNOTATION& copy = insert.GetAnnotations()[0];
        // The copy may go one past each limit. That one extra value or character is enough for the
        // execution to notice the excess and answer OPC_E_MAXEXCEEDED, without holding all 5000.
        EXPECT_LE(copy.dwNumValues, OPCHDA_MAX_ANNOTATIONS_PER_ITEM + 1);
        EXPECT_LE(wcslen(copy.szAnnotation[0]), OPCHDA_MAX_ANNOTATION_TEXT + 1);
        EXPECT_LE(wcslen(copy.szUser[0]), OPCHDA_MAX_ANNOTATION_USER + 1);
        insert.ExecuteItems(historian);
        EXPECT_EQ((std::vector<HRESULT>{c.code}), insert.GetErrors());
        // A failed item does not make the whole transaction fail: the status becomes S_FALSE,
        // itself a success code, and the reason is in the error list.
        EXPECT_EQ(FAILED(c.code) ? S_FALSE : S_OK, insert.GetStatus());
    }
}

TEST_F(EditTransactionsTest, AnAnnotationReadKeepsTheReplyBoundItemByItem)
{
    COpcHdaItem* temp = Declare(L"Plant/Temp", 1);
    COpcHdaItem* flow = Declare(L"Plant/Flow", 2);
    HRESULT code = E_FAIL;
    // Two annotations on the first item and three on the second: the capacities below are chosen
    // against these counts.
    ASSERT_EQ(S_OK, InsertTexts(historian, temp, BASE, {L"a", L"b"}, L"me", BASE, code));
    ASSERT_EQ(S_OK, InsertTexts(historian, flow, BASE, {L"c", L"d", L"e"}, L"me", BASE, code));

    struct Case
    {
        DWORD capacity;
        std::vector<HRESULT> codes;
        std::vector<DWORD> counts;
        HRESULT status;
    };
    // Together the items need 2 + 3 = 5 values. A capacity of 10 holds both; 4 holds the first and
    // leaves 2, too few for the second; 1 is too small for either.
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
        // Set before the factory is handed over, so that the bound starts with this case's
        // capacity whenever the transaction makes it.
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
            // An entry without values must have no text array either, so the null pointer goes
            // with the zero count.
            EXPECT_EQ(c.counts[i] == 0, entry.szAnnotation == nullptr) << i;
        }
    }
}

} // namespace
