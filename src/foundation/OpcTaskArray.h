#pragma once

// Arrays that cross the COM boundary come from the task allocator. The server
// fills them for a client, the client frees what a server handed it; both sides
// own them the same way: the array together with everything its elements own
// (strings, VARIANTs and the arrays inside the OPC HDA result structures).

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstring>
#include <new>

#include "opchda.h"

// Zero-filled, so that a partly filled array can always be freed element by
// element; null for no elements. Throws std::bad_alloc when the allocator
// refuses, and for a count whose bytes no allocation can ever hold.
template <class T>
T* AllocateZeroedArray(DWORD count)
{
    if (count == 0) return nullptr;
    if (count > 0x7FFFFFFFu / sizeof(T)) throw std::bad_alloc();
    T* array = static_cast<T*>(::CoTaskMemAlloc(count * sizeof(T)));
    if (array == nullptr) throw std::bad_alloc();
    memset(array, 0, count * sizeof(T));
    return array;
}

// Frees what one element owns and leaves it empty. Texts are task-allocated
// (never BSTRs); plain values own nothing.
inline void OpcReleaseContents(LPWSTR& text);
inline void OpcReleaseContents(VARIANT& value);
inline void OpcReleaseContents(OPCHDA_ITEM& item);
inline void OpcReleaseContents(OPCHDA_ATTRIBUTE& attribute);
inline void OpcReleaseContents(OPCHDA_ANNOTATION& annotation);
inline void OpcReleaseContents(OPCHDA_MODIFIEDITEM& item);
template <class T>
inline void OpcReleaseContents(T&) {}

// Frees count elements' contents and then the array itself.
template <class T>
void OpcFreeTaskArray(T*& array, DWORD count)
{
    if (array == nullptr) return;
    for (DWORD i = 0; i < count; ++i) OpcReleaseContents(array[i]);
    ::CoTaskMemFree(array);
    array = nullptr;
}

inline void OpcReleaseContents(LPWSTR& text)
{
    ::CoTaskMemFree(text);
    text = nullptr;
}

inline void OpcReleaseContents(VARIANT& value) { ::VariantClear(&value); }

// The value arrays a raw item and a modified item both carry.
template <class TItem>
void OpcReleaseItemValues(TItem& item)
{
    ::CoTaskMemFree(item.pftTimeStamps);
    ::CoTaskMemFree(item.pdwQualities);
    OpcFreeTaskArray(item.pvDataValues, item.dwCount);
}

inline void OpcReleaseContents(OPCHDA_ITEM& item)
{
    OpcReleaseItemValues(item);
    item = OPCHDA_ITEM();
}

inline void OpcReleaseContents(OPCHDA_ATTRIBUTE& attribute)
{
    ::CoTaskMemFree(attribute.ftTimeStamps);
    OpcFreeTaskArray(attribute.vAttributeValues, attribute.dwNumValues);
    attribute = OPCHDA_ATTRIBUTE();
}

inline void OpcReleaseContents(OPCHDA_ANNOTATION& annotation)
{
    ::CoTaskMemFree(annotation.ftTimeStamps);
    ::CoTaskMemFree(annotation.ftAnnotationTime);
    OpcFreeTaskArray(annotation.szAnnotation, annotation.dwNumValues);
    OpcFreeTaskArray(annotation.szUser, annotation.dwNumValues);
    annotation = OPCHDA_ANNOTATION();
}

inline void OpcReleaseContents(OPCHDA_MODIFIEDITEM& item)
{
    OpcReleaseItemValues(item);
    ::CoTaskMemFree(item.pftModificationTime);
    ::CoTaskMemFree(item.pEditType);
    OpcFreeTaskArray(item.szUser, item.dwCount);
    item = OPCHDA_MODIFIEDITEM();
}

// COpcTaskArray
//
// A task-allocated array and what its elements own, freed unless Detach hands
// it on. Either allocated here (zero-filled, count elements; throws
// std::bad_alloc when they cannot be had, so an owner built with a count holds
// them) or received from a call through Out, with SetCount once the call has
// said how many there are. It holds no array for a count of 0, after Detach,
// or when a call handed out none.
template <class T>
class COpcTaskArray
{
public:
    COpcTaskArray() = default;
    explicit COpcTaskArray(DWORD count) : m_items(AllocateZeroedArray<T>(count)), m_count(count) {}
    ~COpcTaskArray() { Reset(); }

    COpcTaskArray(const COpcTaskArray&) = delete;
    COpcTaskArray& operator=(const COpcTaskArray&) = delete;

    T** Out()
    {
        Reset();
        return &m_items;
    }
    void SetCount(DWORD count) { m_count = m_items != nullptr ? count : 0; }

    bool IsValid() const { return m_items != nullptr; }
    explicit operator bool() const { return IsValid(); }
    DWORD Count() const { return m_count; }
    T* Get() const { return m_items; }
    T& operator[](size_t index) const { return m_items[index]; }

    T* Detach()
    {
        T* items = m_items;
        m_items = nullptr;
        m_count = 0;
        return items;
    }

    void Reset()
    {
        OpcFreeTaskArray(m_items, m_count);
        m_count = 0;
    }

private:
    T* m_items = nullptr;
    DWORD m_count = 0;
};

// A single value a call allocated (a FILETIME, a text), freed with the owner.
template <class T>
class COpcTaskValue
{
public:
    COpcTaskValue() = default;
    ~COpcTaskValue() { ::CoTaskMemFree(m_value); }

    COpcTaskValue(const COpcTaskValue&) = delete;
    COpcTaskValue& operator=(const COpcTaskValue&) = delete;

    T** Out()
    {
        ::CoTaskMemFree(m_value);
        m_value = nullptr;
        return &m_value;
    }
    T* Get() const { return m_value; }

private:
    T* m_value = nullptr;
};
