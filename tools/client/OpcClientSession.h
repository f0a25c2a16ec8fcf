#pragma once

// A connection to one OPC HDA server, activated out of process: the COM
// apartment, the server object and the interfaces the commands use, and the
// server's own texts for its error codes.

#include "OpcClientHints.h"
#include "foundation/OpcMtaScope.h"
#include "foundation/OpcComPtr.h"
#include "opccomn.h"
#include "opchda.h"

#include <string>

class COpcClientSession
{
public:
    // Activates the server (ProgID or {CLSID}) out of process, on this machine
    // or, through DCOM, on the named host; throws a COpcClientError when it
    // cannot be reached.
    explicit COpcClientSession(const std::wstring& server, const std::wstring& host = std::wstring());
    COpcClientSession(const COpcClientSession&) = delete;
    COpcClientSession& operator=(const COpcClientSession&) = delete;

    const std::wstring& GetServerName() const { return m_name; }
    IOPCHDA_Server* Server() const { return m_server.Get(); }
    IOPCHDA_SyncRead* SyncRead();
    IOPCHDA_SyncAnnotations* SyncAnnotations();
    IOPCHDA_SyncUpdate* SyncUpdate();
    // Throw, saying that the server answers synchronously only, when it refuses them.
    IOPCHDA_AsyncRead* AsyncRead();
    IOPCHDA_AsyncAnnotations* AsyncAnnotations();
    IOPCHDA_AsyncUpdate* AsyncUpdate();
    IOPCHDA_Playback* Playback();

    using Topic = COpcClientHints::Topic;

    // "OPC_E_UNKNOWNITEMID (0xC0040007): <the server's text>; <what to try>"
    std::string Describe(HRESULT result, Topic topic = Topic::General) const;
    // Throws a failure "<action>: <Describe>" when the result is a failure.
    void Check(HRESULT result, const std::string& action, Topic topic = Topic::General) const;

private:
    static CLSID ResolveServer(const std::wstring& server, const std::wstring& host);
    HRESULT Activate(REFCLSID clsid, const std::wstring& host);
    static std::string SystemText(HRESULT result);
    std::string ServerText(HRESULT result) const;

    // advice: what the user can do instead, added to the failure ("" for none).
    template <class T>
    T* Interface(COpcComPtr<T>& slot, REFIID iid, const char* name, const char* advice = "");

    COpcMtaScope m_apartment;  // first in, last out: COM outlives every pointer below
    std::wstring m_name;
    COpcComPtr<IOPCHDA_Server> m_server;
    COpcComPtr<IOPCCommon> m_common;
    COpcComPtr<IOPCHDA_SyncRead> m_syncRead;
    COpcComPtr<IOPCHDA_SyncAnnotations> m_syncAnnotations;
    COpcComPtr<IOPCHDA_SyncUpdate> m_syncUpdate;
    COpcComPtr<IOPCHDA_AsyncRead> m_asyncRead;
    COpcComPtr<IOPCHDA_AsyncAnnotations> m_asyncAnnotations;
    COpcComPtr<IOPCHDA_AsyncUpdate> m_asyncUpdate;
    COpcComPtr<IOPCHDA_Playback> m_playback;
};
