#pragma once

// The calling thread's membership of the multithreaded apartment, for the
// life of the object.

#include <objbase.h>

class COpcComApartment
{
public:
    COpcComApartment() : m_result(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~COpcComApartment()
    {
        if (SUCCEEDED(m_result)) CoUninitialize();
    }
    COpcComApartment(const COpcComApartment&) = delete;
    COpcComApartment& operator=(const COpcComApartment&) = delete;

    HRESULT GetResult() const { return m_result; }

private:
    HRESULT m_result;
};
