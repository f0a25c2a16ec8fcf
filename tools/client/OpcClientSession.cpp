#include "OpcClientSession.h"

#include "OpcClientError.h"
#include "OpcClientText.h"
#include "OpcResultCodes.h"
#include "foundation/OpcTaskArray.h"

namespace
{
    std::string Quoted(const std::wstring& text)
    {
        return "'" + COpcClientText::Utf8(text) + "'";
    }

    // Texts end with a line break; the client prints them inside one line.
    std::string OneLine(std::string text)
    {
        // "Access is denied.\r\n" becomes "Access is denied", so that "; " and a hint can follow
        // without a stray period.
        for (char& c : text)
            if (c == '\r' || c == '\n') c = ' ';
        while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
        return text;
    }

    // "<what went wrong>; <what to try>", or the first part alone without advice.
    std::string WithHint(const std::string& text, HRESULT result, COpcClientHints::Topic topic)
    {
        const std::string hint = COpcClientHints::For(result, topic);
        return hint.empty() ? text : text + "; " + hint;
    }
}

// If a step throws, the members built so far are released in reverse order, the apartment last.
COpcClientSession::COpcClientSession(const std::wstring& server, const std::wstring& host) : m_name(server)
{
    // Describe works here without a server: m_common is still null, so the text comes from the
    // system.
    if (FAILED(m_apartment.Result()))
        throw COpcClientError::Failed("COM is not available: " + Describe(m_apartment.Result()),
                                      m_apartment.Result());

    const CLSID clsid = ResolveServer(server, host);
    const HRESULT created = Activate(clsid, host);
    if (FAILED(created))
        throw COpcClientError::Failed("cannot reach server " + Quoted(server) +
                                          (host.empty() ? std::string() : " on " + Quoted(host)) + ": " +
                                          Describe(created, host.empty() ? Topic::General : Topic::Remote),
                                      created);

    // IOPCCommon is optional for the session: without it, texts come from the system.
    if (SUCCEEDED(m_server.As(IID_IOPCCommon, m_common))) m_common->SetClientName(L"opchda_client");
}

// Returns the code instead of throwing, because the constructor words the error and picks the
// General or Remote hint by host.
HRESULT COpcClientSession::Activate(REFCLSID clsid, const std::wstring& host)
{
    if (host.empty())
        return CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCHDA_Server,
                                reinterpret_cast<void**>(m_server.ReleaseAndGetAddressOf()));

    // A machine name that turns out to be this one activates locally, as COM does for any client.
    COSERVERINFO machine = {};
    // The structure wants a non-const pointer, though the name is only input. It points into host,
    // which outlives the call.
    machine.pwszName = const_cast<LPWSTR>(host.c_str());
    MULTI_QI query = {&IID_IOPCHDA_Server, nullptr, S_OK};
    const HRESULT created =
        CoCreateInstanceEx(clsid, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, &machine, 1, &query);
    // The call has one result for the whole and one for the interface asked for; both must succeed
    // before pItf is used.
    if (FAILED(created)) return created;
    if (FAILED(query.hr)) return query.hr;
    // pItf arrives with a reference that the client owns; m_server takes it over here.
    m_server.Attach(static_cast<IOPCHDA_Server*>(query.pItf));
    return S_OK;
}

CLSID COpcClientSession::ResolveServer(const std::wstring& server, const std::wstring& host)
{
    CLSID clsid = CLSID_NULL;
    // The leading brace alone decides how the name is read. A malformed CLSID is a usage error
    // with status 2, an unknown ProgID a failure with status 1. A well-formed CLSID that is not
    // registered passes here and fails in Activate.
    if (!server.empty() && server[0] == L'{')
    {
        const HRESULT parsed = CLSIDFromString(server.c_str(), &clsid);
        if (FAILED(parsed))
            throw COpcClientError::BadUsage("bad CLSID " + Quoted(server) + ": expected {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}");
        return clsid;
    }
    const HRESULT found = CLSIDFromProgID(server.c_str(), &clsid);
    if (FAILED(found))
    {
        // ProgIDs are looked up on this machine; a server elsewhere is named by its CLSID.
        const std::string where = host.empty() ? "" : " on this machine (give the server's {CLSID} with --host)";
        // The hint is General even with a host, since the lookup that failed was local.
        throw COpcClientError::Failed(WithHint("unknown server " + Quoted(server) + ": no such ProgID is registered" +
                                                   where + " (" + COpcResultCodes::Label(found) + ")",
                                               found, Topic::General),
                                      found);
    }
    return clsid;
}

template <class T>
T* COpcClientSession::Interface(COpcComPtr<T>& slot, REFIID iid, const char* name, const char* advice)
{
    if (!slot)
    {
        const HRESULT result = m_server.As(iid, slot);
        // A plain refusal has the advice instead of the proxy/stub hint, which fits only an unknown interface.
        const bool refused = result == E_NOINTERFACE && *advice != '\0';
        if (FAILED(result))
            throw COpcClientError::Failed("the server does not offer " + std::string(name) + ": " +
                                              (refused ? COpcResultCodes::Label(result) + "; " + advice : Describe(result)),
                                          result);
    }
    return slot.Get();
}

IOPCHDA_SyncRead* COpcClientSession::SyncRead()
{
    return Interface(m_syncRead, IID_IOPCHDA_SyncRead, "IOPCHDA_SyncRead");
}

IOPCHDA_SyncAnnotations* COpcClientSession::SyncAnnotations()
{
    return Interface(m_syncAnnotations, IID_IOPCHDA_SyncAnnotations, "IOPCHDA_SyncAnnotations");
}

IOPCHDA_SyncUpdate* COpcClientSession::SyncUpdate()
{
    return Interface(m_syncUpdate, IID_IOPCHDA_SyncUpdate, "IOPCHDA_SyncUpdate");
}

namespace
{
    const char kSynchronousOnly[] = "the server answers synchronous requests only: leave out --async";
}

IOPCHDA_AsyncRead* COpcClientSession::AsyncRead()
{
    return Interface(m_asyncRead, IID_IOPCHDA_AsyncRead, "asynchronous reads (IOPCHDA_AsyncRead)", kSynchronousOnly);
}

IOPCHDA_Playback* COpcClientSession::Playback()
{
    return Interface(m_playback, IID_IOPCHDA_Playback, "playback (IOPCHDA_Playback)");
}

IOPCHDA_AsyncAnnotations* COpcClientSession::AsyncAnnotations()
{
    return Interface(m_asyncAnnotations, IID_IOPCHDA_AsyncAnnotations,
                     "asynchronous annotations (IOPCHDA_AsyncAnnotations)", kSynchronousOnly);
}

IOPCHDA_AsyncUpdate* COpcClientSession::AsyncUpdate()
{
    return Interface(m_asyncUpdate, IID_IOPCHDA_AsyncUpdate, "asynchronous updates (IOPCHDA_AsyncUpdate)",
                     kSynchronousOnly);
}

// The server is asked first because it can explain codes of its own that Windows does not know. If
// neither has a text, the label stands alone, followed by any hint.
std::string COpcClientSession::Describe(HRESULT result, Topic topic) const
{
    std::string text = ServerText(result);
    if (text.empty()) text = SystemText(result);
    const std::string label = COpcResultCodes::Label(result);
    return WithHint(text.empty() ? label : label + ": " + text, result, topic);
}

void COpcClientSession::Check(HRESULT result, const std::string& action, Topic topic) const
{
    // Success codes other than S_OK pass without notice, so a caller that cares about them must
    // look at the result itself.
    if (FAILED(result)) throw COpcClientError::Failed(action + ": " + Describe(result, topic), result);
}

std::string COpcClientSession::ServerText(HRESULT result) const
{
    // Null while the constructor runs its first steps, and for good if the server has no
    // IOPCCommon.
    if (!m_common) return std::string();
    COpcTaskValue<WCHAR> text;
    // This is a call to the server too and fails if its process has ended; Describe then turns to
    // the system text. Success with a null string counts as no text.
    if (FAILED(m_common->GetErrorString(result, text.Out())) || text.Get() == nullptr) return std::string();
    return OneLine(COpcClientText::Utf8(text.Get()));
}

std::string COpcClientSession::SystemText(HRESULT result)
{
    WCHAR* buffer = nullptr;
    // With ALLOCATE_BUFFER the function expects the address of the pointer, hence the cast.
    // IGNORE_INSERTS leaves placeholders such as %1 alone, as there are no arguments to fill them.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, static_cast<DWORD>(result), 0, reinterpret_cast<LPWSTR>(&buffer), 0,
                                        nullptr);
    std::string text = (length != 0 && buffer != nullptr) ? OneLine(COpcClientText::Utf8(buffer)) : std::string();
    // The system allocated the buffer with LocalAlloc. The text was copied above, and the pointer
    // is null if no message was found, which LocalFree accepts.
    LocalFree(buffer);
    return text;
}
