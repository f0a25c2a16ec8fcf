#include "foundation/OpcMessage.h"

// {21BA6A0A-F48C-4EEC-B815-6237817E5DC7}
EXTERN_C const IID IID_IOpcMessageCallback = {
    0x21ba6a0a, 0xf48c, 0x4eec, {0xb8, 0x15, 0x62, 0x37, 0x81, 0x7e, 0x5d, 0xc7}};

namespace
{
    LONG volatile g_lastMessageId = 0;
}

DWORD COpcMessage::NextId()
{
    // 0 would read as "no request" to a client holding a cancel id; skip it
    // when the counter wraps.
    DWORD id;
    do
    {
        id = static_cast<DWORD>(InterlockedIncrement(&g_lastMessageId));
    } while (id == 0);
    return id;
}

COpcMessage::COpcMessage(DWORD type, IOpcMessageCallback* callback)
    : m_id(NextId()), m_type(type), m_callback(callback)
{
}

void COpcMessage::Execute()
{
    if (m_callback) m_callback->OnMessage(*this);
}
