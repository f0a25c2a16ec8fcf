#pragma once

// An array a COM call handed to the client, allocated with the task allocator:
// freed with it, together with everything its elements own (strings, VARIANTs
// and the arrays inside the OPC HDA result structures).

#include "opchda.h"

#include <oleauto.h>

inline void OpcReleaseContents(LPWSTR& text) { CoTaskMemFree(text); }
inline void OpcReleaseContents(VARIANT& value) { VariantClear(&value); }
void OpcReleaseContents(OPCHDA_ITEM& item);
void OpcReleaseContents(OPCHDA_ATTRIBUTE& attribute);
void OpcReleaseContents(OPCHDA_ANNOTATION& annotation);
void OpcReleaseContents(OPCHDA_MODIFIEDITEM& item);
template <class T>
inline void OpcReleaseContents(T&) {}  // plain values own nothing

template <class T>
class COpcTaskArray
{
public:
    COpcTaskArray() = default;
    ~COpcTaskArray() { Reset(); }
    COpcTaskArray(const COpcTaskArray&) = delete;
    COpcTaskArray& operator=(const COpcTaskArray&) = delete;

    // For the out-parameter; the element count follows with SetCount once the
    // call has said how many there are.
    T** Out()
    {
        Reset();
        return &m_items;
    }
    void SetCount(DWORD count) { m_count = m_items ? count : 0; }

    DWORD Count() const { return m_count; }
    T* Get() const { return m_items; }
    T& operator[](size_t index) const { return m_items[index]; }
    explicit operator bool() const { return m_items != nullptr; }

    void Reset()
    {
        if (m_items != nullptr)
        {
            for (DWORD i = 0; i < m_count; ++i) OpcReleaseContents(m_items[i]);
            CoTaskMemFree(m_items);
        }
        m_items = nullptr;
        m_count = 0;
    }

private:
    T* m_items = nullptr;
    DWORD m_count = 0;
};

// A single value the callee allocated (a FILETIME, a string).
template <class T>
class COpcTaskValue
{
public:
    COpcTaskValue() = default;
    ~COpcTaskValue() { CoTaskMemFree(m_value); }
    COpcTaskValue(const COpcTaskValue&) = delete;
    COpcTaskValue& operator=(const COpcTaskValue&) = delete;

    T** Out()
    {
        CoTaskMemFree(m_value);
        m_value = nullptr;
        return &m_value;
    }
    T* Get() const { return m_value; }

private:
    T* m_value = nullptr;
};
