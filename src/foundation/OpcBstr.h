#pragma once

#include <windows.h>
#include <oleauto.h>

#include <utility>

#include "foundation/OpcSharedString.h"

// Owns one BSTR and frees it when it goes out of scope.
class COpcBstr
{
public:
    COpcBstr() = default;
    // Null text gives an empty BSTR, not a null one: some DOM methods refuse null.
    explicit COpcBstr(const WCHAR* text) : m_bstr(SysAllocString(text != nullptr ? text : L"")) {}
    explicit COpcBstr(const COpcSharedString& text) : COpcBstr(static_cast<const WCHAR*>(text)) {}

    COpcBstr(const COpcBstr&) = delete;
    COpcBstr& operator=(const COpcBstr&) = delete;
    COpcBstr(COpcBstr&& other) noexcept : m_bstr(std::exchange(other.m_bstr, nullptr)) {}
    COpcBstr& operator=(COpcBstr&& other) noexcept
    {
        std::swap(m_bstr, other.m_bstr);
        return *this;
    }

    ~COpcBstr() { SysFreeString(m_bstr); }

    BSTR Get() const { return m_bstr; }

    // For out-parameters of COM calls: frees the current text first.
    BSTR* ReleaseAndGetAddressOf()
    {
        SysFreeString(m_bstr);
        m_bstr = nullptr;
        return &m_bstr;
    }

    COpcSharedString ToString() const { return COpcSharedString(static_cast<const WCHAR*>(m_bstr)); }

    // A VT_BSTR variant that borrows this text: valid while this object lives, never cleared.
    VARIANT AsVariant() const
    {
        VARIANT value;
        VariantInit(&value);
        V_VT(&value) = VT_BSTR;
        V_BSTR(&value) = m_bstr;
        return value;
    }

private:
    BSTR m_bstr = nullptr;
};

// Reads a BSTR property of a COM object (node->get_nodeName, ...): its text, or
// the empty string when there is no object, the call fails or gives no text.
template <class TInterface, class TMethod>
COpcSharedString OpcReadBstrProperty(TInterface* object, TMethod property)
{
    if (object == nullptr) return COpcSharedString();
    COpcBstr text;
    if (FAILED((object->*property)(text.ReleaseAndGetAddressOf()))) return COpcSharedString();
    return text.ToString();
}
