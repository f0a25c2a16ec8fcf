#pragma once

#include <objbase.h>

#include <utility>

// Owns one reference on a COM interface and releases it when it goes out of
// scope. Copying adds a reference; moving hands the reference over.
template <class T>
class COpcComPtr
{
public:
    COpcComPtr() = default;
    COpcComPtr(std::nullptr_t) {}

    // Shares the caller's pointer: the smart pointer takes a reference of its own.
    explicit COpcComPtr(T* pointer) : m_pointer(pointer) { AddRefHeld(); }

    COpcComPtr(const COpcComPtr& other) : m_pointer(other.m_pointer) { AddRefHeld(); }
    COpcComPtr(COpcComPtr&& other) noexcept : m_pointer(other.Detach()) {}

    ~COpcComPtr() { Reset(); }

    COpcComPtr& operator=(const COpcComPtr& other)
    {
        COpcComPtr(other).Swap(*this);
        return *this;
    }

    COpcComPtr& operator=(COpcComPtr&& other) noexcept
    {
        COpcComPtr(std::move(other)).Swap(*this);
        return *this;
    }

    T* Get() const { return m_pointer; }
    T* operator->() const { return m_pointer; }
    explicit operator bool() const { return m_pointer != nullptr; }

    // Takes over a reference the caller already owns.
    void Attach(T* pointer)
    {
        Reset();
        m_pointer = pointer;
    }

    // Hands the reference to the caller, who must release it.
    T* Detach()
    {
        T* pointer = m_pointer;
        m_pointer = nullptr;
        return pointer;
    }

    void Reset()
    {
        T* pointer = Detach();
        if (pointer != nullptr) pointer->Release();
    }

    // For out-parameters of COM calls: drops the current reference first.
    T** ReleaseAndGetAddressOf()
    {
        Reset();
        return &m_pointer;
    }

    // Gives the caller a new reference of its own (out-parameter style).
    HRESULT CopyTo(T** out) const
    {
        if (out == nullptr) return E_POINTER;
        *out = m_pointer;
        AddRefHeld();
        return S_OK;
    }

    template <class U>
    HRESULT As(REFIID iid, COpcComPtr<U>& out) const
    {
        if (m_pointer == nullptr) return E_POINTER;
        return m_pointer->QueryInterface(iid, reinterpret_cast<void**>(out.ReleaseAndGetAddressOf()));
    }

    void Swap(COpcComPtr& other) noexcept { std::swap(m_pointer, other.m_pointer); }

private:
    void AddRefHeld() const
    {
        if (m_pointer != nullptr) m_pointer->AddRef();
    }

    T* m_pointer = nullptr;
};
