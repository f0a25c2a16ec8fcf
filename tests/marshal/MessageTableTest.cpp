/*
 * Looks up result codes in the message table of the proxy DLL and checks which of them have a
 * text. Each test loads the DLL through its own CProxyDll and queries it with FormatFromModule,
 * where an empty string means that no text was found. Nothing is registered, since loading the
 * module is enough to read its table.
 */
#include "MarshalTestSupport.h"

#include <gtest/gtest.h>

using namespace MarshalTest;

namespace {

// The # operator takes the argument unexpanded, so a failure shows the symbolic name beside the
// numeric value.
#define OPC_CODE(code) { code, #code }

struct CodeEntry
{
    HRESULT code;
    const char* name;
};

// Every code of OpcHdaDefs.h.
const CodeEntry Codes[] = {
    OPC_CODE(OPC_E_MAXEXCEEDED), OPC_CODE(OPC_S_NODATA), OPC_CODE(OPC_S_MOREDATA),
    OPC_CODE(OPC_E_INVALIDAGGREGATE), OPC_CODE(OPC_S_CURRENTVALUE), OPC_CODE(OPC_S_EXTRADATA),
    OPC_CODE(OPC_W_NOFILTER), OPC_CODE(OPC_E_UNKNOWNATTRID), OPC_CODE(OPC_E_NOT_AVAIL),
    OPC_CODE(OPC_E_INVALIDDATATYPE), OPC_CODE(OPC_E_DATAEXISTS), OPC_CODE(OPC_E_INVALIDATTRID),
    OPC_CODE(OPC_E_NODATAEXISTS), OPC_CODE(OPC_S_INSERTED), OPC_CODE(OPC_S_REPLACED),
    OPC_CODE(OPC_E_INVALIDHANDLE), OPC_CODE(OPC_E_BADTYPE), OPC_CODE(OPC_E_PUBLIC),
    OPC_CODE(OPC_E_BADRIGHTS), OPC_CODE(OPC_E_UNKNOWNITEMID), OPC_CODE(OPC_E_INVALIDITEMID),
    OPC_CODE(OPC_E_INVALIDFILTER), OPC_CODE(OPC_E_UNKNOWNPATH), OPC_CODE(OPC_E_RANGE),
    OPC_CODE(OPC_E_DUPLICATENAME), OPC_CODE(OPC_S_UNSUPPORTEDRATE), OPC_CODE(OPC_S_CLAMP),
    OPC_CODE(OPC_S_INUSE), OPC_CODE(OPC_E_INVALIDCONFIGFILE), OPC_CODE(OPC_E_NOTFOUND),
    OPC_CODE(OPC_E_INVALID_PID), OPC_CODE(OPC_E_DEADBANDNOTSET), OPC_CODE(OPC_E_DEADBANDNOTSUPPORTED),
    OPC_CODE(OPC_E_NOBUFFERING), OPC_CODE(OPC_E_INVALIDCONTINUATIONPOINT), OPC_CODE(OPC_S_DATAQUEUEOVERFLOW),
    OPC_CODE(OPC_E_RATENOTSET), OPC_CODE(OPC_E_NOTSUPPORTED), OPC_CODE(OPCCPX_E_TYPE_CHANGED),
    OPC_CODE(OPCCPX_E_FILTER_DUPLICATE), OPC_CODE(OPCCPX_E_FILTER_INVALID), OPC_CODE(OPCCPX_E_FILTER_ERROR),
    OPC_CODE(OPCCPX_S_FILTER_NO_DATA),
};

// A nonzero language is searched for exactly, while 0 lets Windows try its own list of fallback
// languages.
std::wstring FormatFromModule(HMODULE module, HRESULT code, DWORD language)
{
    wchar_t buffer[1025] = {};
    // Without the system flag, a Windows text cannot stand in for one the DLL lacks. Inserts stay
    // unexpanded because no arguments are passed.
    const DWORD flags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
    const DWORD length = FormatMessageW(flags, module, static_cast<DWORD>(code), language, buffer, 1024, nullptr);
    return std::wstring(buffer, length);
}

TEST(MessageTable, HasAnEnglishTextForEveryOpcCode)
{
    CProxyDll proxy;
    // Has to stop the test here: with a null module, FormatMessageW would search the test
    // executable instead.
    ASSERT_NE(nullptr, proxy.Module());
    for (const CodeEntry& entry : Codes)
    {
        const std::wstring text = FormatFromModule(proxy.Module(), entry.code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
        // A missing text has size 0 and fails here; EXPECT lets the loop go on and report the
        // other codes too.
        EXPECT_GT(text.size(), 10u) << entry.name;
        // Found through the language-neutral search as well.
        EXPECT_EQ(text, FormatFromModule(proxy.Module(), entry.code, 0)) << entry.name;
    }
}

TEST(MessageTable, FindsCodesByTheirFullValue)
{
    CProxyDll proxy;
    ASSERT_NE(nullptr, proxy.Module());
    const std::wstring handle = FormatFromModule(proxy.Module(), OPC_E_INVALIDHANDLE, 1033);
    EXPECT_NE(std::wstring::npos, handle.find(L"handle"));

    // Same code number, other severity: not an OPC code, so no text.
    EXPECT_TRUE(FormatFromModule(proxy.Module(), static_cast<HRESULT>(0x80040001), 1033).empty());
    EXPECT_TRUE(FormatFromModule(proxy.Module(), static_cast<HRESULT>(0xC0041010), 1033).empty());
    // No German texts.
    EXPECT_TRUE(FormatFromModule(proxy.Module(), OPC_E_INVALIDHANDLE, MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN)).empty());
}

} // namespace
