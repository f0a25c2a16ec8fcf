// COpcCommon: locale rules, the locale list, client names, and the message
// look-up with its language fall-backs. The look-up runs against a message
// table of our own, put into a DLL this test builds and loads.
#include "foundation/ComTestObjects.h"

#include "foundation/OpcCommon.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Checks COpcCommon against a message table whose texts are known in advance, so expected strings
// can be compared in full. CommonTest writes that table into a copied system DLL once per suite,
// loads it and keeps its handle and path in static members; BuildMessageTable makes the bytes, and
// FormatText runs one look-up and takes ownership of the returned text. The DLL must stay loaded
// while the tests that name it run, and is unloaded before its file is deleted. LocaleTest needs
// none of this and works on fresh CTestCommon objects.
const wchar_t kMessageModule[] = L"opc_com_messages";

// The English table holds the first five IDs, the German one only kBilingual, and kUnknown is in
// neither table.
const DWORD kUsOnly = 0xE0A10001;
const DWORD kBilingual = 0xE0A10002;
const DWORD kMiddleBreak = 0xE0A10003;
const DWORD kTwoBreaks = 0xE0A10004;
const DWORD kNoBreak = 0xE0A10005;
const DWORD kUnknown = 0xE0A100FF;

typedef std::vector<std::pair<DWORD, std::wstring>> Messages;

// A binary message table: one block per message, Unicode entries.
std::vector<BYTE> BuildMessageTable(const Messages& messages)
{
    DWORD blocks = static_cast<DWORD>(messages.size());
    // The block array gets its full size up front, so entry offsets are final as soon as they are
    // written. Five messages take 4 + 5 * 12 = 64 bytes, which puts the first entry at offset 64.
    std::vector<BYTE> table(sizeof(DWORD) + blocks * sizeof(MESSAGE_RESOURCE_BLOCK));
    *reinterpret_cast<DWORD*>(table.data()) = blocks;
    for (DWORD i = 0; i < blocks; ++i) {
        const std::wstring& text = messages[i].second;
        DWORD textBytes = static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR));
        // Counts the two leading WORDs, the text and its terminator, rounded up to a multiple of 4
        // so that the next entry stays DWORD-aligned. "No break" has 18 text bytes: (4 + 18 + 3) &
        // ~3 = 24. The sum must fit a WORD, which bounds the length of a test text.
        WORD length = static_cast<WORD>((2 * sizeof(WORD) + textBytes + 3) & ~3u);
        // Computed anew on each pass, since the insert below can reallocate the vector and leave
        // an older pointer dangling.
        auto* block = reinterpret_cast<MESSAGE_RESOURCE_BLOCK*>(table.data() + sizeof(DWORD)) + i;
        block->LowId = block->HighId = messages[i].first;
        // Offsets count from the start of the table; its current size is where this entry is
        // appended below.
        block->OffsetToEntries = static_cast<DWORD>(table.size());

        std::vector<BYTE> entry(length, 0);
        reinterpret_cast<WORD*>(entry.data())[0] = length;
        reinterpret_cast<WORD*>(entry.data())[1] = 1;  // MESSAGE_RESOURCE_UNICODE
        memcpy(entry.data() + 2 * sizeof(WORD), text.c_str(), textBytes);
        table.insert(table.end(), entry.begin(), entry.end());
    }
    return table;
}

std::wstring TempPath(const wchar_t* name)
{
    wchar_t directory[MAX_PATH] = {};
    // The returned directory ends with a backslash, so the name can follow directly.
    GetTempPathW(MAX_PATH, directory);
    return std::wstring(directory) + name + L".dll";
}

// A copy of a system DLL carrying our message table in US English (and one
// message in German too), loaded for the whole suite.
class CommonTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        wchar_t source[MAX_PATH] = {};
        GetSystemDirectoryW(source, MAX_PATH);
        wcscat(source, L"\\version.dll");
        s_path = TempPath(kMessageModule);
        // FALSE lets the copy overwrite a file left behind by an earlier run.
        ASSERT_TRUE(CopyFileW(source, s_path.c_str(), FALSE));

        const Messages english = {
            { kUsOnly, L"Only in US English.\r\n" },
            { kBilingual, L"English text.\r\n" },
            { kMiddleBreak, L"First line\r\nsecond line" },
            { kTwoBreaks, L"Ends twice\r\n\r\n" },
            { kNoBreak, L"No break" },
        };
        const Messages german = { { kBilingual, L"Deutscher Text.\r\n" } };
        // FALSE keeps the resources the DLL already has. Changes reach the file only in
        // EndUpdateResourceW, so the DLL is loaded after that call.
        HANDLE update = BeginUpdateResourceW(s_path.c_str(), FALSE);
        ASSERT_NE(nullptr, update);
        std::vector<BYTE> englishTable = BuildMessageTable(english);
        std::vector<BYTE> germanTable = BuildMessageTable(german);
        // Both tables use the same type and name and differ only in language, which is what lets a
        // look-up choose between them by locale.
        ASSERT_TRUE(UpdateResourceW(update, MAKEINTRESOURCEW(11) /* RT_MESSAGETABLE */, MAKEINTRESOURCEW(1), 1033, englishTable.data(),
                                    static_cast<DWORD>(englishTable.size())));
        ASSERT_TRUE(UpdateResourceW(update, MAKEINTRESOURCEW(11) /* RT_MESSAGETABLE */, MAKEINTRESOURCEW(1), 1031, germanTable.data(),
                                    static_cast<DWORD>(germanTable.size())));
        ASSERT_TRUE(EndUpdateResourceW(update, FALSE));
        s_module = LoadLibraryW(s_path.c_str());
        ASSERT_NE(nullptr, s_module);
    }

    static void TearDownTestSuite()
    {
        // Unload first: Windows does not delete the file of a DLL that is still mapped.
        if (s_module != nullptr) FreeLibrary(s_module);
        s_module = nullptr;
        DeleteFileW(s_path.c_str());
    }

    static HMODULE s_module;
    static std::wstring s_path;
};

HMODULE CommonTest::s_module = nullptr;
std::wstring CommonTest::s_path;

struct TextResult
{
    HRESULT hr;
    std::wstring text;
    // True only if the pointer was null after the call; a pointer left untouched gives false and
    // an empty text.
    bool null;
};

TextResult FormatText(const wchar_t* module, DWORD id, LCID locale)
{
    // A non-null marker that no allocation returns, so a pointer the call cleared can be told from
    // one it never wrote.
    LPWSTR text = reinterpret_cast<LPWSTR>(1);
    // Braced initializers are evaluated left to right, so the null check sees the pointer as the
    // call left it. Parentheses would not guarantee that order.
    TextResult result{ COpcCommon::FormatErrorText(module, id, locale, &text), L"", text == nullptr };
    if (text != nullptr && text != reinterpret_cast<LPWSTR>(1)) {
        result.text = text;
        CoTaskMemFree(text);
    }
    return result;
}

TEST_F(CommonTest, FormatErrorTextTriesTheLocaleAndItsFallBacks)
{
    struct Case
    {
        DWORD id;
        LCID locale;
        HRESULT hr;
        const wchar_t* text;
    };
    // A null text means the look-up must fail and clear the output pointer. 2057 is 0x0809 and
    // 3081 is 0x0C09; both share primary language 9 with 1033 (0x0409) and so reach the US text,
    // while 1031 (0x0407) has primary language 7 and does not.
    const Case cases[] = {
        { kUsOnly, 1033, S_OK, L"Only in US English." },
        { kUsOnly, 1031, E_INVALIDARG, nullptr },  // German has no English fall-back
        { kUsOnly, 1036, E_INVALIDARG, nullptr },
        { kUsOnly, 2057, S_OK, L"Only in US English." },  // English (United Kingdom)
        { kUsOnly, 3081, S_OK, L"Only in US English." },  // English (Australia)
        { kUsOnly, LOCALE_SYSTEM_DEFAULT, S_OK, L"Only in US English." },
        { kUsOnly, LOCALE_USER_DEFAULT, S_OK, L"Only in US English." },
        { kBilingual, 1031, S_OK, L"Deutscher Text." },
        { kBilingual, 1033, S_OK, L"English text." },
        { kMiddleBreak, 1033, S_OK, L"First line\r\nsecond line" },
        { kTwoBreaks, 1033, S_OK, L"Ends twice\r\n" },  // only the last pair goes
        { kNoBreak, 1033, S_OK, L"No break" },
        { kUnknown, 1033, E_INVALIDARG, nullptr },
    };
    for (const Case& c : cases) {
        TextResult result = FormatText(kMessageModule, c.id, c.locale);
        EXPECT_EQ(c.hr, result.hr) << std::hex << c.id << " " << c.locale;
        if (c.text != nullptr) {
            EXPECT_EQ(std::wstring(c.text), result.text) << std::hex << c.id << " " << c.locale;
        } else {
            EXPECT_TRUE(result.null) << std::hex << c.id << " " << c.locale;
        }
    }
}

TEST_F(CommonTest, FormatErrorTextFallsBackToTheSystemsTexts)
{
    WCHAR expected[1025] = {};
    // Asks Windows for the same text directly, so the expectation does not depend on the wording
    // of the system's message.
    DWORD length = FormatMessageW(FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                                  ERROR_FILE_NOT_FOUND, 1033, expected, 1024, nullptr);
    ASSERT_GE(length, 2u);
    ASSERT_EQ(L'\n', expected[length - 1]);
    // The length excludes the terminator, so the closing CR and LF sit at length - 2 and length -
    // 1; ending the string at the CR drops both.
    expected[length - 2] = L'\0';

    // Also when the named module is not loaded: the executable has no table.
    const wchar_t* modules[] = { kMessageModule, L"opc_module_not_loaded" };
    for (const wchar_t* module : modules) {
        TextResult result = FormatText(module, ERROR_FILE_NOT_FOUND, 1033);
        EXPECT_EQ(S_OK, result.hr);
        EXPECT_EQ(std::wstring(expected), result.text);
    }
    // The ID exists only in our table, so naming another module leaves nothing to find, in the
    // system's texts either.
    EXPECT_EQ(E_INVALIDARG, FormatText(L"opc_module_not_loaded", kUsOnly, 1033).hr);
    EXPECT_EQ(E_INVALIDARG, COpcCommon::FormatErrorText(kMessageModule, kUsOnly, 1033, nullptr));
}

// With the proxy/stub module loaded, its texts answer the OPC HDA codes.
TEST_F(CommonTest, FormatErrorTextFindsTheProxyModulesTexts)
{
    HMODULE proxy = LoadLibraryW(L"opchda_ps.dll");
    if (proxy == nullptr) GTEST_SKIP() << "opchda_ps.dll not built beside the tests";
    const DWORD invalidHandle = 0xC0040001;  // OPC_E_INVALIDHANDLE
    TextResult result = FormatText(L"opchda_ps", invalidHandle, 1033);
    EXPECT_EQ(S_OK, result.hr);
    EXPECT_FALSE(result.text.empty());
    EXPECT_NE(L'\n', result.text.back());
    FreeLibrary(proxy);
}

TEST_F(CommonTest, GetErrorStringUsesTheClientsLocale)
{
    // The zero ends the list, as it does for the extra locales in LocaleTest.
    static const LCID german[] = { 1031, 0 };
    COpcComPtr<CTestCommon> common;
    common.Attach(new CTestCommon(kMessageModule, german));
    LPWSTR text = nullptr;
    ASSERT_EQ(S_OK, common->SetLocaleID(1031));
    // 0x10407 has the language bits of 1031 but a non-zero sort ID. The refusal must leave 1031 in
    // force, since the German text is expected next.
    EXPECT_EQ(E_INVALIDARG, common->SetLocaleID(1031 + 0x10000)) << "sort ID bits make another locale";
    ASSERT_EQ(S_OK, common->GetErrorString(static_cast<HRESULT>(kBilingual), &text));
    EXPECT_STREQ(L"Deutscher Text.", text);
    CoTaskMemFree(text);

    text = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(E_INVALIDARG, common->GetErrorString(static_cast<HRESULT>(kUsOnly), &text));
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(E_INVALIDARG, common->GetErrorString(static_cast<HRESULT>(kUsOnly), nullptr));

    // The ID that just failed under German succeeds after the switch, so the locale is read at
    // each call and not fixed at creation.
    ASSERT_EQ(S_OK, common->SetLocaleID(1033));
    ASSERT_EQ(S_OK, common->GetErrorString(static_cast<HRESULT>(kUsOnly), &text));
    EXPECT_STREQ(L"Only in US English.", text);
    CoTaskMemFree(text);
}

}  // namespace

// ---- locales and client name (no message table needed) ----------------------

namespace {

class LocaleTest : public ::testing::Test
{
protected:
    LCID Locale(IOPCCommon* common)
    {
        // Starts with a value that no test expects back, so a call that reports success without
        // writing cannot pass as locale 0.
        LCID locale = 0xFFFFFFFF;
        EXPECT_EQ(S_OK, common->GetLocaleID(&locale));
        return locale;
    }

    std::vector<LCID> Available(IOPCCommon* common)
    {
        DWORD count = 0;
        LCID* locales = nullptr;
        EXPECT_EQ(S_OK, common->QueryAvailableLocaleIDs(&count, &locales));
        // The array is copied into the vector and then freed, because the caller owns what
        // QueryAvailableLocaleIDs allocates.
        std::vector<LCID> list(locales, locales + count);
        CoTaskMemFree(locales);
        return list;
    }
};

TEST_F(LocaleTest, AcceptsTheBuiltInLocalesAndRefusesOthers)
{
    COpcComPtr<CTestCommon> common;
    common.Attach(new CTestCommon);
    EXPECT_EQ(static_cast<LCID>(LOCALE_SYSTEM_DEFAULT), Locale(common.Get()));

    // The order matters: 2048 comes last and is therefore the value that the refused locales below
    // must leave unchanged.
    const LCID accepted[] = { 0, 9, 127, 1024, 1033, 2048 };
    for (LCID locale : accepted) {
        EXPECT_EQ(S_OK, common->SetLocaleID(locale)) << locale;
        EXPECT_EQ(locale, Locale(common.Get()));
    }
    const LCID refused[] = { 1031, 2057, 1, 0xFFFFFFFF };
    for (LCID locale : refused) {
        EXPECT_EQ(E_INVALIDARG, common->SetLocaleID(locale)) << locale;
        EXPECT_EQ(2048u, Locale(common.Get())) << "unchanged after " << locale;
    }
    EXPECT_EQ(E_INVALIDARG, common->GetLocaleID(nullptr));
}

TEST_F(LocaleTest, ListsTheBuiltInLocalesThenTheExtraOnes)
{
    COpcComPtr<CTestCommon> plain;
    plain.Attach(new CTestCommon);
    // 1024 and 2048 are accepted by SetLocaleID but missing here, as the list leaves out the user
    // and system default placeholders.
    EXPECT_EQ((std::vector<LCID>{ 1033, 9, 0, 127 }), Available(plain.Get()));

    static const LCID extra[] = { 1031, 1036, 0 };
    COpcComPtr<CTestCommon> common;
    common.Attach(new CTestCommon(nullptr, extra));
    EXPECT_EQ((std::vector<LCID>{ 1033, 9, 0, 127, 1031, 1036 }), Available(common.Get()));
    EXPECT_EQ(S_OK, common->SetLocaleID(1036));
    EXPECT_EQ(1036u, Locale(common.Get()));
    EXPECT_EQ(E_INVALIDARG, common->SetLocaleID(2057));
    EXPECT_EQ(S_OK, common->SetLocaleID(2048));  // accepted though not listed

    DWORD count = 5;
    LCID* locales = nullptr;
    EXPECT_EQ(E_INVALIDARG, common->QueryAvailableLocaleIDs(nullptr, &locales));
    EXPECT_EQ(E_INVALIDARG, common->QueryAvailableLocaleIDs(&count, nullptr));
    EXPECT_EQ(nullptr, locales);
}

TEST_F(LocaleTest, StoresTheClientName)
{
    COpcComPtr<CTestCommon> common;
    common.Attach(new CTestCommon);
    EXPECT_TRUE(common->ClientName().IsEmpty());
    EXPECT_EQ(S_OK, common->SetClientName(L"Trend viewer"));
    EXPECT_STREQ(L"Trend viewer", static_cast<const WCHAR*>(common->ClientName()));
    // A null name is no error; it clears the stored one.
    EXPECT_EQ(S_OK, common->SetClientName(nullptr));
    EXPECT_TRUE(common->ClientName().IsEmpty());
}

TEST_F(LocaleTest, QueryInterfaceGivesOneIdentity)
{
    COpcComPtr<CTestCommon> common;
    common.Attach(new CTestCommon);
    COpcComPtr<IUnknown> unknown;
    COpcComPtr<IOPCCommon> opcCommon;
    ASSERT_EQ(S_OK, common->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(unknown.ReleaseAndGetAddressOf())));
    ASSERT_EQ(S_OK,
              common->QueryInterface(IID_IOPCCommon, reinterpret_cast<void**>(opcCommon.ReleaseAndGetAddressOf())));
    // COM requires one IUnknown pointer per object. The interface pointer is only upcast here, not
    // queried again, so the two addresses themselves must match.
    EXPECT_EQ(static_cast<IUnknown*>(opcCommon.Get()), unknown.Get());
}

}  // namespace
