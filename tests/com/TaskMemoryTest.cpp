// Full call-and-free cycles, failures included, leave no task-allocator block
// behind: what the objects hand out is exactly what the caller must free.
#include "ComTestObjects.h"
#include "TaskMemoryCheck.h"

#include "com/OpcCommon.h"
#include "com/OpcEnumString.h"

#include <gtest/gtest.h>

namespace {

LPWSTR* TaskStrings(ULONG count)
{
    auto strings = static_cast<LPWSTR*>(CoTaskMemAlloc(count * sizeof(LPWSTR)));
    for (ULONG i = 0; i < count; ++i) {
        strings[i] = static_cast<LPWSTR>(CoTaskMemAlloc(4 * sizeof(WCHAR)));
        wcscpy(strings[i], L"abc");
    }
    return strings;
}

void DrainAndFree(IEnumString* enumerator, ULONG batch)
{
    std::vector<LPOLESTR> slots(batch);
    ULONG fetched = 0;
    while (SUCCEEDED(enumerator->Next(batch, slots.data(), &fetched)) && fetched > 0) {
        for (ULONG i = 0; i < fetched; ++i) CoTaskMemFree(slots[i]);
    }
}

TEST(TaskMemory, EnumeratorCyclesFreeEverything)
{
    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    {
        LPWSTR* strings = TaskStrings(5);
        COpcComPtr<COpcEnumString> enumerator;
        enumerator.Attach(new COpcEnumString(5, strings));
        DrainAndFree(enumerator.Get(), 2);

        COpcComPtr<IEnumString> clone;
        ASSERT_EQ(S_OK, enumerator->Clone(clone.ReleaseAndGetAddressOf()));
        EXPECT_EQ(S_OK, clone->Reset());
        DrainAndFree(clone.Get(), 3);

        LPOLESTR text = nullptr;
        EXPECT_EQ(E_INVALIDARG, clone->Next(1, &text, nullptr));
        EXPECT_EQ(E_INVALIDARG, clone->Clone(nullptr));
        EXPECT_GT(check.Outstanding(), 0u);  // the two enumerators' own copies
    }
    EXPECT_EQ(0u, check.Outstanding());
}

class CSystemTextCommon : public COpcComClass<COpcCommon>
{
public:
    HRESULT InternalQueryInterface(REFIID iid, void** out) override
    {
        static const OpcInterfaceEntry interfaces[] = {
            OpcInterfaceOf<CSystemTextCommon, IOPCCommon>(IID_IOPCCommon),
        };
        return QueryInterfaceFromTable(interfaces, iid, out);
    }

    HRESULT GetErrorText(HRESULT error, LCID locale, LPWSTR* text) override
    {
        return FormatErrorText(nullptr, static_cast<DWORD>(error), locale, text);
    }
};

TEST(TaskMemory, CommonCyclesFreeEverything)
{
    CTaskMemoryCheck check;
    ASSERT_TRUE(check.IsRegistered());
    {
        COpcComPtr<CSystemTextCommon> common;
        common.Attach(new CSystemTextCommon);
        DWORD count = 0;
        LCID* locales = nullptr;
        ASSERT_EQ(S_OK, common->QueryAvailableLocaleIDs(&count, &locales));
        CoTaskMemFree(locales);

        LPWSTR text = nullptr;
        ASSERT_EQ(S_OK, common->SetLocaleID(1033));
        ASSERT_EQ(S_OK, common->GetErrorString(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), &text));
        CoTaskMemFree(text);
        EXPECT_EQ(E_INVALIDARG, common->GetErrorString(static_cast<HRESULT>(0xE0A100FF), &text));
        EXPECT_EQ(nullptr, text);

        EXPECT_EQ(S_OK, common->SetClientName(L"A client with a name"));
        EXPECT_EQ(S_OK, common->SetClientName(nullptr));
    }
    EXPECT_EQ(0u, check.Outstanding());
}

}  // namespace
