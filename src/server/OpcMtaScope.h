#pragma once

#include <objbase.h>

// COpcMtaScope
//
// Joins the calling worker thread to the process's multithreaded apartment
// for the scope's lifetime, so that the thread may call COM objects (clients'
// callbacks among them).
class COpcMtaScope
{
public:
    COpcMtaScope() : m_joined(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~COpcMtaScope()
    {
        if (m_joined) CoUninitialize();
    }

    COpcMtaScope(const COpcMtaScope&) = delete;
    COpcMtaScope& operator=(const COpcMtaScope&) = delete;

private:
    bool m_joined;
};
