#pragma once

#include <windows.h>

#include <utility>

// COpcRefCounted
//
// Base of objects that several threads share and the last user frees: a
// worker's per-run state outlives the worker object while one of its threads
// is still finishing. Held only through COpcRefPtr.
class COpcRefCounted
{
public:
    COpcRefCounted(const COpcRefCounted&) = delete;
    COpcRefCounted& operator=(const COpcRefCounted&) = delete;

protected:
    COpcRefCounted() = default;
    virtual ~COpcRefCounted() = default;

private:
    template <class T>
    friend class COpcRefPtr;

    void AddRef() { InterlockedIncrement(&m_references); }

    void Release()
    {
        if (InterlockedDecrement(&m_references) == 0) delete this;
    }

    LONG volatile m_references = 1;  // the creator's, which OpcMakeRef adopts
};

// COpcRefPtr
//
// One reference on a COpcRefCounted object. Detach and Adopt carry a reference
// across a boundary that cannot hold an owner (a thread's start parameter).
template <class T>
class COpcRefPtr
{
public:
    COpcRefPtr() = default;
    COpcRefPtr(const COpcRefPtr& other) : m_object(other.m_object) { AddRef(); }
    COpcRefPtr(COpcRefPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    ~COpcRefPtr() { Reset(); }

    COpcRefPtr& operator=(COpcRefPtr other) noexcept
    {
        std::swap(m_object, other.m_object);
        return *this;
    }

    // Takes over a reference someone already holds.
    static COpcRefPtr Adopt(T* object)
    {
        COpcRefPtr held;
        held.m_object = object;
        return held;
    }

    // A further reference on an object the caller keeps alive.
    static COpcRefPtr Share(T* object)
    {
        COpcRefPtr held;
        held.m_object = object;
        held.AddRef();
        return held;
    }

    // Gives the reference up to whoever adopts the pointer.
    T* Detach() { return std::exchange(m_object, nullptr); }

    void Reset()
    {
        if (m_object != nullptr) static_cast<COpcRefCounted*>(std::exchange(m_object, nullptr))->Release();
    }

    T* Get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    void AddRef()
    {
        if (m_object != nullptr) static_cast<COpcRefCounted*>(m_object)->AddRef();
    }

    T* m_object = nullptr;
};

template <class T, class... TArgs>
COpcRefPtr<T> OpcMakeRef(TArgs&&... args)
{
    return COpcRefPtr<T>::Adopt(new T(std::forward<TArgs>(args)...));
}
