/*
 * Checks the advice that COpcClientHints::For gives for a result code and the topic of the request
 * that failed. One table lists pairs that must yield a certain piece of advice, the other pairs
 * that must yield an empty string. Both tables are needed when a hint is added or its topic
 * widened: the first catches lost advice, the second advice given where it says nothing useful.
 */
#include "OpcClientHints.h"
#include "OpcHdaDefs.h"

#include <gtest/gtest.h>

namespace
{
    using Topic = COpcClientHints::Topic;

    // Case-sensitive search, so option names and commands in the advice must be spelled exactly.
    bool Mentions(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }
}

TEST(ClientHints, EachFailureNamesWhatToTry)
{
    // The same code may call for different advice by topic: an unavailable RPC server means an
    // ended process in general but a firewall for a remote host, and E_INVALIDARG points to the
    // times or to the branch. Win32 errors are wrapped as COM returns them, so
    // RPC_S_SERVER_UNAVAILABLE, 1722, becomes 0x800706BA.
    const struct { HRESULT code; Topic topic; const char* advice; } cases[] = {
        {E_NOINTERFACE, Topic::General, "regsvr32 opchda_ps.dll"},
        {REGDB_E_IIDNOTREG, Topic::General, "regsvr32 opchda_ps.dll"},
        {REGDB_E_CLASSNOTREG, Topic::General, "-regserver"},
        {CO_E_CLASSSTRING, Topic::General, "-regserver"},
        {CO_E_APPNOTFOUND, Topic::General, "-regserver"},
        {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), Topic::General, "executable is missing"},
        {CO_E_SERVER_EXEC_FAILURE, Topic::General, "config.xml"},
        {E_ACCESSDENIED, Topic::General, "AllowEveryoneAccess"},
        {HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), Topic::General, "server process ended"},
        {HRESULT_FROM_WIN32(RPC_S_CALL_FAILED), Topic::TimeRange, "server process ended"},
        {RPC_E_DISCONNECTED, Topic::General, "server process ended"},
        {RPC_E_SERVERFAULT, Topic::General, "vendor"},
        {E_OUTOFMEMORY, Topic::TimeRange, "shorter range"},
        {OPC_E_MAXEXCEEDED, Topic::General, "--max"},
        {E_INVALIDARG, Topic::TimeRange, "--start and --end"},
        {E_INVALIDARG, Topic::Branch, "opchda_client browse"},
        {OPC_E_UNKNOWNITEMID, Topic::General, "browse --flat"},
        {OPC_E_INVALIDAGGREGATE, Topic::TimeRange, "opchda_client aggregates"},
        {OPC_E_UNKNOWNATTRID, Topic::General, "opchda_client attributes"},
        {OPC_E_INVALIDATTRID, Topic::General, "opchda_client attributes"},
        {E_NOTIMPL, Topic::Update, "registered no update handler"},
        {HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), Topic::Remote, "firewall"},
        {E_ACCESSDENIED, Topic::Remote, "account known there"},
        {REGDB_E_CLASSNOTREG, Topic::Remote, "on that machine"},
        {E_NOINTERFACE, Topic::Remote, "regsvr32 opchda_ps.dll"},  // the general advice serves every topic
    };
    for (const auto& c : cases)
    {
        const std::string hint = COpcClientHints::For(c.code, c.topic);
        EXPECT_TRUE(Mentions(hint, c.advice)) << std::hex << c.code << ": " << hint;
        EXPECT_EQ(std::string::npos, hint.find('\n')) << hint;  // the error stays one line
    }
}

TEST(ClientHints, NoAdviceForSuccessesUnknownCodesOrAnotherTopicsCase)
{
    // Success codes need no advice even when they carry news, as OPC_S_MOREDATA does. E_INVALIDARG
    // and E_NOTIMPL appear in the other table too, but there with a topic that gives them a
    // meaning.
    const struct { HRESULT code; Topic topic; } cases[] = {
        {S_OK, Topic::General},
        {S_FALSE, Topic::TimeRange},
        {OPC_S_NODATA, Topic::General},
        {OPC_S_MOREDATA, Topic::TimeRange},
        {E_FAIL, Topic::General},
        {static_cast<HRESULT>(0x8badf00d), Topic::General},
        // An invalid argument says something only about the request it belongs to.
        {E_INVALIDARG, Topic::General},
        {E_NOTIMPL, Topic::General},
    };
    for (const auto& c : cases) EXPECT_EQ("", COpcClientHints::For(c.code, c.topic)) << std::hex << c.code;
}
