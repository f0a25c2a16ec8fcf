// The client executable as its users meet it: exit statuses and the one-line
// messages on stderr for bad command lines and servers that cannot be reached.
#include "ClientProcessSupport.h"
#include "ClientStubServer.h"

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace OpcClientProcessTest;

namespace
{
    // The text form with braces takes 38 characters and a terminating null, so 40 are enough.
    std::wstring ClsidText(REFCLSID clsid)
    {
        wchar_t text[40] = {};
        StringFromGUID2(clsid, text, ARRAYSIZE(text));
        return text;
    }

    // The stand-in server's class, registered for the test's duration.
    class CRegisteredStubServer
    {
    public:
        // Writes the LocalServer32 key that COM reads to start the server. The constructor does
        // not throw on failure but leaves m_registered false, so a test must ask IsRegistered
        // before it relies on the class.
        explicit CRegisteredStubServer(const wchar_t* switches = L"")
            : m_key(L"CLSID\\" + ClsidText(CLSID_OpcClientStubServer))
        {
            HKEY server = nullptr;
            // The path is quoted because it may contain blanks; the switches follow outside the
            // quotes as separate arguments.
            const std::wstring command = L"\"" + BinaryPath(L"client_stub_server.exe") + L"\" " + switches;
            // The value is written only if the key could be created. The null value name selects
            // the key's default value, and the size is in bytes with the terminating null
            // included, as REG_SZ requires.
            m_registered = RegCreateKeyExW(HKEY_CLASSES_ROOT, (m_key + L"\\LocalServer32").c_str(), 0, nullptr, 0,
                                           KEY_WRITE, nullptr, &server, nullptr) == ERROR_SUCCESS &&
                           RegSetValueExW(server, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                                          static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
            if (server != nullptr) RegCloseKey(server);
        }
        // Removes the class key with everything below it, also when the constructor got only as
        // far as creating the key.
        ~CRegisteredStubServer() { RegDeleteTreeW(HKEY_CLASSES_ROOT, m_key.c_str()); }
        // A copy would delete the registration while the first object still counts on it.
        CRegisteredStubServer(const CRegisteredStubServer&) = delete;
        CRegisteredStubServer& operator=(const CRegisteredStubServer&) = delete;
        bool IsRegistered() const { return m_registered; }

    private:
        std::wstring m_key;
        bool m_registered = false;
    };

    // Counts line ends, not pieces of text: a message without a final newline counts as 0, so
    // expecting 1 also demands that the line is finished.
    size_t Lines(const std::string& text)
    {
        size_t lines = 0;
        for (char c : text) lines += (c == '\n');
        return lines;
    }
}

TEST(ClientProcess, HelpGoesToStdoutWithStatusZero)
{
    const Outcome outcome = RunClient(L"--help");
    EXPECT_EQ(0u, outcome.status);
    EXPECT_NE(std::string::npos, outcome.out.find("usage: opchda_client"));
    EXPECT_TRUE(outcome.err.empty()) << outcome.err;
}

TEST(ClientProcess, BadCommandLinesEndWithOneLineAndStatusTwo)
{
    // The empty string runs the client with no arguments at all.
    for (const wchar_t* arguments : {L"", L"nonsense", L"read-raw X --start tomorrow", L"read-processed X"})
    {
        const Outcome outcome = RunClient(arguments);
        EXPECT_EQ(2u, outcome.status) << outcome.err;
        EXPECT_EQ(1u, Lines(outcome.err)) << outcome.err;
        // Position 0 means that the message begins with the program's name; a missing prefix gives
        // npos or a later position.
        EXPECT_EQ(0u, outcome.err.find("opchda_client: ")) << outcome.err;
        EXPECT_TRUE(outcome.out.empty()) << outcome.out;
    }
}

TEST(ClientProcess, UnreachableServersEndWithOneLineAndStatusOne)
{
    // What failed, why, and what to try, on one line.
    const struct { const wchar_t* arguments; const char* message; const char* code; const char* advice; } cases[] = {
        {L"--server No.Such.Server status", "unknown server 'No.Such.Server'", "CO_E_CLASSSTRING", "-regserver"},
        {L"--server {00000000-0000-0000-0000-00000000ABCD} status", "cannot reach server", "REGDB_E_CLASSNOTREG",
         "-regserver"},
    };
    // The first case fails when the name is looked up, the second has a well-formed CLSID and
    // fails because no such class is registered. Both are status 1, as the command line itself is
    // right.
    for (const auto& c : cases)
    {
        const Outcome outcome = RunClient(c.arguments);
        EXPECT_EQ(1u, outcome.status) << outcome.err;
        EXPECT_EQ(1u, Lines(outcome.err)) << outcome.err;
        EXPECT_NE(std::string::npos, outcome.err.find(c.message)) << outcome.err;
        EXPECT_NE(std::string::npos, outcome.err.find(c.code)) << outcome.err;
        EXPECT_NE(std::string::npos, outcome.err.find(c.advice)) << outcome.err;
        EXPECT_TRUE(outcome.out.empty()) << outcome.out;
    }
    // Braces with something other than a CLSID inside are a mistake in the command line, so this
    // one ends with status 2 before any server is sought.
    const Outcome badClsid = RunClient(L"--server {not-a-clsid} status");
    EXPECT_EQ(2u, badClsid.status) << badClsid.err;
    EXPECT_NE(std::string::npos, badClsid.err.find("bad CLSID")) << badClsid.err;
}

TEST(ClientProcess, ServersThatStartBadlyGiveOneLineWithWhatToTry)
{
    // Without opchda_ps.dll registered the server starts, but the interface
    // cannot reach the client; a server that dies is named as such.
    const struct { const wchar_t* switches; std::vector<const char*> parts; } cases[] = {
        {L"", {"cannot reach server", "E_NOINTERFACE", "proxy/stub DLL is probably not registered",
               "regsvr32 opchda_ps.dll"}},
        {L"-exit-on-create", {"cannot reach server", "server process ended", "run the server by hand"}},
    };
    for (const auto& c : cases)
    {
        // Lives for one pass of the loop, so the key is gone before the next case registers the
        // same class with other switches, and also when the ASSERT below leaves the test early.
        CRegisteredStubServer registration(c.switches);
        ASSERT_TRUE(registration.IsRegistered());
        // COM starts the stub from the registered command line; the client knows nothing but the
        // CLSID.
        const Outcome outcome = RunClient(L"--server " + ClsidText(CLSID_OpcClientStubServer) + L" status");
        EXPECT_EQ(1u, outcome.status) << outcome.err;
        EXPECT_EQ(1u, Lines(outcome.err)) << outcome.err;
        // All parts must appear in the one line, in whatever order.
        for (const char* part : c.parts) EXPECT_NE(std::string::npos, outcome.err.find(part)) << outcome.err;
        EXPECT_TRUE(outcome.out.empty()) << outcome.out;
    }
}
