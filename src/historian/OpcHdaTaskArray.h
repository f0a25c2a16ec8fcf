#pragma once

#include <windows.h>
#include <objbase.h>

#include <cstring>

#include "historian/OpcHdaText.h"

// Arrays handed to clients come from the COM task allocator, zero-filled, so
// that a partly filled result can always be freed field by field.
template <class T>
T* AllocateZeroedArray(DWORD count)
{
    if (count == 0 || count > 0x7FFFFFFFu / sizeof(T))
    {
        return nullptr;
    }
    T* array = static_cast<T*>(::CoTaskMemAlloc(count * sizeof(T)));
    if (array != nullptr)
    {
        memset(array, 0, count * sizeof(T));
    }
    return array;
}

// A task-allocated array that is freed unless Detach hands it on.
template <class T>
class COpcTaskArray
{
public:
    explicit COpcTaskArray(DWORD count) : m_array(AllocateZeroedArray<T>(count)) {}
    ~COpcTaskArray() { ::CoTaskMemFree(m_array); }

    COpcTaskArray(const COpcTaskArray&) = delete;
    COpcTaskArray& operator=(const COpcTaskArray&) = delete;

    bool IsValid() const { return m_array != nullptr; }
    T& operator[](DWORD index) { return m_array[index]; }
    T* Get() const { return m_array; }

    T* Detach()
    {
        T* array = m_array;
        m_array = nullptr;
        return array;
    }

private:
    T* m_array;
};

// A task-allocated array of task-allocated texts for a client: freed with every
// text in it unless Detach hands it on.
class COpcTaskTextArray
{
public:
    explicit COpcTaskTextArray(DWORD count) : m_texts(count), m_count(count) {}
    ~COpcTaskTextArray()
    {
        for (DWORD i = 0; m_texts.IsValid() && i < m_count; ++i)
        {
            ::CoTaskMemFree(m_texts[i]);
        }
    }

    COpcTaskTextArray(const COpcTaskTextArray&) = delete;
    COpcTaskTextArray& operator=(const COpcTaskTextArray&) = delete;

    bool IsValid() const { return m_texts.IsValid(); }

    // A copy of the text at index (null when empty); false when a non-empty
    // text could not be copied.
    bool Set(DWORD index, const WCHAR* text) { return OpcCopyTextOut(text, m_texts[index]); }

    LPWSTR* Detach() { return m_texts.Detach(); }

private:
    COpcTaskArray<LPWSTR> m_texts;
    DWORD m_count;
};
