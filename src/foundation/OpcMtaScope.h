#pragma once

#include <objbase.h>

// COpcMtaScope
//
// Joins the calling thread to the process's multithreaded apartment for the
// scope's lifetime, so that the thread may call COM objects (clients'
// callbacks among them). Result() tells a caller that cannot work outside the
// apartment whether joining succeeded.
class COpcMtaScope
{
public:
    COpcMtaScope() : m_result(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~COpcMtaScope()
    {
        if (SUCCEEDED(m_result)) CoUninitialize();
    }

    COpcMtaScope(const COpcMtaScope&) = delete;
    COpcMtaScope& operator=(const COpcMtaScope&) = delete;

    HRESULT Result() const { return m_result; }

private:
    HRESULT m_result;
};
