#pragma once

#include "foundation/OpcSharedString.h"
#include "foundation/OpcSynchObject.h"

#include "opccomn.h"

// IOPCCommon for the OPC server object: the client's locale and name, the
// locale list and the error-text look-up. The IUnknown slots come from the
// derived class, which supplies the message texts through GetErrorText.
class COpcCommon : public IOPCCommon
{
public:
    // IOPCCommon
    STDMETHODIMP SetLocaleID(LCID locale) override;
    STDMETHODIMP GetLocaleID(LCID* locale) override;
    STDMETHODIMP QueryAvailableLocaleIDs(DWORD* count, LCID** locales) override;
    STDMETHODIMP GetErrorString(HRESULT error, LPWSTR* text) override;
    STDMETHODIMP SetClientName(LPCWSTR name) override;

    // The text for an error code in a locale (a task-allocator string).
    virtual HRESULT GetErrorText(HRESULT error, LCID locale, LPWSTR* text) = 0;

    // Locales accepted beyond the built-in ones: a list ending with 0, or null.
    virtual const LCID* GetExtraLocales() { return nullptr; }

    // Looks a message up in the named module's message table, then in the
    // system's, trying the locale's language and then its fall-backs. The text
    // comes without its final line break, in task-allocator memory.
    static HRESULT FormatErrorText(LPCWSTR moduleName, DWORD messageId, LCID locale, LPWSTR* text);

    LCID CurrentLocale() const;
    COpcSharedString ClientName() const;

protected:
    COpcCommon() = default;
    virtual ~COpcCommon() = default;

    COpcCommon(const COpcCommon&) = delete;
    COpcCommon& operator=(const COpcCommon&) = delete;

private:
    bool IsAcceptedLocale(LCID locale);

    volatile LONG m_locale = LOCALE_SYSTEM_DEFAULT;
    // Calls may come on several RPC threads at once; the name is shared
    // string state and needs its own guard.
    COpcSynchObject m_nameLock;
    COpcSharedString m_clientName;
};
