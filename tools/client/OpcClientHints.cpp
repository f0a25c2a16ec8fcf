/*
 * Looks up one piece of advice for a failed HRESULT in a constant table keyed by code and topic. A
 * caller passes the code and the kind of request that failed; a row for that topic wins, and a
 * General row serves when the topic has none. An empty string means there is nothing to suggest.
 * The session appends the text to its error messages after "; ", so advice reads as the
 * continuation of a line.
 */
#include "OpcClientHints.h"

#include "OpcHdaDefs.h"

namespace
{
    using Topic = COpcClientHints::Topic;

    // One row answers one pair of code and topic. The same code may have several rows:
    // E_INVALIDARG has one for TimeRange and one for Branch but none for General, so a caller that
    // passes General gets no advice for it.
    struct Hint
    {
        // Compared as a whole HRESULT. COM reports Win32 and RPC errors in wrapped form, so such a
        // row needs HRESULT_FROM_WIN32 or it would not match.
        HRESULT code;
        Topic topic;
        // Points to a string literal, so Find can hand it out with no copy and no owner. Start it
        // in lower case and leave out the final period, because it follows "; ".
        const char* advice;
    };

    const char kRegisterServer[] = "register the server: run its executable once with -regserver";
    // E_NOINTERFACE has two causes the client cannot tell apart: COM found no way to marshal the
    // interface between processes, or the server lacks it. The text therefore names both.
    const char kProxyStub[] =
        "the proxy/stub DLL is probably not registered: run 'regsvr32 opchda_ps.dll' as an administrator "
        "(the server may also not offer this interface)";
    // Shared by four codes. For a remote activation RPC_S_SERVER_UNAVAILABLE has advice of its
    // own, while the other three fall back to this text.
    const char kServerEnded[] =
        "the server process ended or stopped answering: run the command again (COM starts a new server); "
        "if it keeps failing, run the server by hand to see why it exits";

    // A topic's own advice comes first; General advice serves every topic.
    const Hint kHints[] = {
        {E_NOINTERFACE, Topic::General, kProxyStub},
        {REGDB_E_IIDNOTREG, Topic::General, kProxyStub},
        {REGDB_E_CLASSNOTREG, Topic::General, kRegisterServer},
        {CO_E_CLASSSTRING, Topic::General,
         "check the name, or register the server: run its executable once with -regserver (--server also takes "
         "the {CLSID})"},
        {CO_E_APPNOTFOUND, Topic::General, kRegisterServer},
        {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), Topic::General,
         "the registered server executable is missing: register it again from where it lies now (-regserver)"},
        {CO_E_SERVER_EXEC_FAILURE, Topic::General,
         "the server process did not start serving: run its executable by hand to see why (exit status 53 and no "
         "text means a runtime DLL is missing; without a well-formed <name>.config.xml beside it the library "
         "does not start)"},
        {E_ACCESSDENIED, Topic::General,
         "the server's COM security does not admit this user: run as the server's user or an administrator, or "
         "set AllowEveryoneAccess=\"true\" on the root of the server's configuration file and register it again"},
        {HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), Topic::General, kServerEnded},
        {HRESULT_FROM_WIN32(RPC_S_CALL_FAILED), Topic::General, kServerEnded},
        {RPC_E_DISCONNECTED, Topic::General, kServerEnded},
        {CO_E_OBJNOTCONNECTED, Topic::General, kServerEnded},
        {RPC_E_SERVERFAULT, Topic::General,
         "the server failed while answering this request: report it to the server's vendor"},
        {RPC_E_TIMEOUT, Topic::General, "the server did not answer in time: ask for a shorter range or fewer items"},
        {E_OUTOFMEMORY, Topic::General, "the answer is too large: ask for a shorter range, fewer items or --max"},
        {OPC_E_MAXEXCEEDED, Topic::General,
         "ask for less: fewer items, a shorter range, a smaller --max or a longer --interval (an annotation "
         "past the server's bounds needs a shorter text)"},
        {E_INVALIDARG, Topic::TimeRange,
         "check --start and --end: both must be valid times, and a processed read needs them to differ"},
        {E_NOTIMPL, Topic::Update,
         "the server's history is read-only: its host registered no update handler, so it accepts no inserts, "
         "replaces or deletes"},
        {HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE), Topic::Remote,
         "the machine cannot be reached through DCOM: check its name, that it runs, and that its firewall lets "
         "DCOM in (TCP port 135 and the ports DCOM hands out)"},
        {E_ACCESSDENIED, Topic::Remote,
         "DCOM on that machine does not admit this user: use an account known there (the same user and password "
         "on both machines without a domain), or grant it in the server's configuration file (DcomAccounts, or "
         "AllowEveryoneAccess=\"true\") and register the server again"},
        {REGDB_E_CLASSNOTREG, Topic::Remote,
         "the server is not registered on that machine: run its executable there once with -regserver"},
        {E_INVALIDARG, Topic::Branch, "list the branches with 'opchda_client browse'"},
        {OPC_E_UNKNOWNITEMID, Topic::General, "list the item IDs with 'opchda_client browse --flat'"},
        {OPC_E_INVALIDITEMID, Topic::General, "list the item IDs with 'opchda_client browse --flat'"},
        {OPC_E_INVALIDAGGREGATE, Topic::General,
         "list the aggregates the server calculates with 'opchda_client aggregates'"},
        {OPC_E_UNKNOWNATTRID, Topic::General, "list the attributes the server serves with 'opchda_client attributes'"},
        {OPC_E_INVALIDATTRID, Topic::General,
         "the item has no value of this attribute, or the server does not serve it: list the attributes with "
         "'opchda_client attributes'"},
    };

    // Matches the exact pair and knows nothing of the fallback, which For adds.
    const char* Find(HRESULT result, Topic topic)
    {
        // The first match wins. No pair occurs twice in the table, so the order of rows does not
        // matter; a second row for the same pair would not be reached.
        for (const Hint& hint : kHints)
            if (hint.code == result && hint.topic == topic) return hint.advice;
        return nullptr;
    }
}

std::string COpcClientHints::For(HRESULT result, Topic topic)
{
    // Success codes other than S_OK, such as S_FALSE, get no advice either.
    if (SUCCEEDED(result)) return std::string();
    const char* advice = Find(result, topic);
    // CO_E_SERVER_EXEC_FAILURE with Remote finds no Remote row and takes the General one. The
    // fallback goes one way: E_NOTIMPL with General stays without advice although Update has a
    // row.
    if (advice == nullptr && topic != Topic::General) advice = Find(result, Topic::General);
    // The null check must stay, because a std::string cannot be built from a null pointer.
    return advice != nullptr ? advice : std::string();
}
