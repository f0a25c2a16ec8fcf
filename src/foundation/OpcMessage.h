#pragma once

#include "foundation/OpcComPtr.h"

#include <objbase.h>

class COpcMessage;

// IOpcMessageCallback
//
// Whom a message calls when it is executed (the server object's relay).
// Internal to the process; never marshalled.
EXTERN_C const IID IID_IOpcMessageCallback;

class IOpcMessageCallback : public IUnknown
{
public:
    // The result is not used.
    virtual HRESULT STDMETHODCALLTYPE OnMessage(COpcMessage& message) = 0;
};

// COpcMessage
//
// A counted, identified message that knows whom to call when it is executed.
// Its id comes from a process-wide counter and is also the cancel id a client
// receives; a copy keeps the id of its original. The message holds a
// reference on its callback for its whole life. Whoever owns a message last
// destroys it through the virtual destructor.
class COpcMessage
{
public:
    COpcMessage(DWORD type, IOpcMessageCallback* callback);
    COpcMessage(const COpcMessage& other) = default;
    virtual ~COpcMessage() = default;

    COpcMessage& operator=(const COpcMessage&) = delete;

    // Calls the callback's OnMessage with this message, if there is a callback.
    virtual void Execute();

    DWORD GetId() const { return m_id; }
    DWORD GetType() const { return m_type; }
    IOpcMessageCallback* GetCallback() const { return m_callback.Get(); }

    // The next process-wide id: 1 for the first message, never 0.
    static DWORD NextId();

private:
    DWORD m_id;
    DWORD m_type;
    COpcComPtr<IOpcMessageCallback> m_callback;
};
