#include "foundation/OpcCommon.h"

#include "foundation/OpcBoundaryGuard.h"
#include "foundation/OpcTaskArray.h"
#include "foundation/OpcTextCopy.h"

namespace {

// Locales every server accepts, and the ones it reports (in this order).
const LCID kAcceptedLocales[] = { 0, 9, LOCALE_INVARIANT, LOCALE_USER_DEFAULT, 1033, LOCALE_SYSTEM_DEFAULT };
// Here 0 is an ordinary entry, not an end mark, so this list is measured with sizeof and never
// with CountLocales.
const LCID kReportedLocales[] = { 1033, 9, 0, LOCALE_INVARIANT };
const WORD kUsEnglish = 1033;

const DWORD kMessageCapacity = 1024;

// The closing 0 is not counted: { 1031, 1036, 0 } gives 2, and a null list gives 0. Contains
// therefore cannot find locale 0 in such a list.
size_t CountLocales(const LCID* list)
{
    size_t count = 0;
    if (list != nullptr) {
        while (list[count] != 0) ++count;
    }
    return count;
}

bool Contains(const LCID* list, LCID locale)
{
    for (size_t i = 0, n = CountLocales(list); i < n; ++i) {
        if (list[i] == locale) return true;
    }
    return false;
}

WORD LanguageOf(LCID locale)
{
    switch (locale) {
    case LOCALE_INVARIANT: return 0;
    case LOCALE_USER_DEFAULT: return GetUserDefaultLangID();
    case LOCALE_SYSTEM_DEFAULT: return GetSystemDefaultLangID();
    default: return LANGIDFROMLCID(locale);
    }
}

// The languages to try in order: the locale's own, then its fall-backs.
struct LanguageList
{
    WORD ids[3];
    size_t count;

    const WORD* begin() const { return ids; }
    const WORD* end() const { return ids + count; }
};

LanguageList LanguagesToTry(LCID locale)
{
    WORD language = LanguageOf(locale);
    // The default locales stand for whatever Windows is set to. The cast keeps their own value as
    // a second language identifier, 0x0800 for the system and 0x0400 for the user, before US
    // English is tried.
    if (locale == LOCALE_SYSTEM_DEFAULT || locale == LOCALE_USER_DEFAULT) {
        return { { language, static_cast<WORD>(locale), kUsEnglish }, 3 };
    }
    // The low 10 bits are the primary language. 2057 (0x0809) gives 9, English, so 1033 follows
    // it; 1031 (0x0407) gives 7 and is tried alone.
    if ((language & 0x3FF) == LANG_ENGLISH) return { { language, kUsEnglish }, 2 };
    return { { language }, 1 };
}

// The module's message table first, then the system's; 0 when neither has it.
DWORD LookUpMessage(HMODULE module, DWORD messageId, WORD language, WCHAR* buffer)
{
    // No arguments are passed, so inserts such as %1 must be left in the text as they are.
    DWORD length = FormatMessageW(FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_HMODULE, module, messageId,
                                  language, buffer, kMessageCapacity, nullptr);
    if (length == 0) {
        length = FormatMessageW(FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, messageId,
                                language, buffer, kMessageCapacity, nullptr);
    }
    return length;
}

}  // namespace

STDMETHODIMP COpcCommon::SetLocaleID(LCID locale)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        if (!IsAcceptedLocale(locale)) return E_INVALIDARG;
        InterlockedExchange(&m_locale, static_cast<LONG>(locale));
        return S_OK;
    });
}

STDMETHODIMP COpcCommon::GetLocaleID(LCID* locale)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        if (locale == nullptr) return E_INVALIDARG;
        *locale = CurrentLocale();
        return S_OK;
    });
}

STDMETHODIMP COpcCommon::QueryAvailableLocaleIDs(DWORD* count, LCID** locales)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        if (count == nullptr || locales == nullptr) return E_INVALIDARG;
        *count = 0;
        *locales = nullptr;

        const LCID* extra = GetExtraLocales();
        size_t builtIn = sizeof(kReportedLocales) / sizeof(kReportedLocales[0]);
        size_t total = builtIn + CountLocales(extra);
        COpcTaskArray<LCID> list(static_cast<DWORD>(total));
        for (size_t i = 0; i < total; ++i) list[i] = i < builtIn ? kReportedLocales[i] : extra[i - builtIn];
        *count = static_cast<DWORD>(total);
        *locales = list.Detach();
        return S_OK;
    });
}

STDMETHODIMP COpcCommon::GetErrorString(HRESULT error, LPWSTR* text)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        if (text == nullptr) return E_INVALIDARG;
        *text = nullptr;
        return GetErrorText(error, CurrentLocale(), text);
    });
}

STDMETHODIMP COpcCommon::SetClientName(LPCWSTR name)
{
    return OpcGuardedHResult([&]() -> HRESULT {
        const COpcSharedString copy(name);  // made first: without memory the old name stays
        COpcLock guard(m_nameLock);
        m_clientName = copy;
        return S_OK;
    });
}

LCID COpcCommon::CurrentLocale() const
{
    return static_cast<LCID>(m_locale);
}

COpcSharedString COpcCommon::ClientName() const
{
    // The returned copy is made before the guard is released, so a concurrent SetClientName cannot
    // change the name halfway through.
    COpcLock guard(m_nameLock);
    return m_clientName;
}

bool COpcCommon::IsAcceptedLocale(LCID locale)
{
    for (LCID accepted : kAcceptedLocales) {
        if (accepted == locale) return true;
    }
    return Contains(GetExtraLocales(), locale);
}

HRESULT COpcCommon::FormatErrorText(LPCWSTR moduleName, DWORD messageId, LCID locale, LPWSTR* text)
{
    if (text == nullptr) return E_INVALIDARG;
    *text = nullptr;

    // A module that is not loaded gives a null handle, which FormatMessageW
    // reads as the process's own executable.
    HMODULE module = GetModuleHandleW(moduleName);
    WCHAR buffer[kMessageCapacity + 1] = {};
    DWORD length = 0;
    for (WORD language : LanguagesToTry(locale)) {
        length = LookUpMessage(module, messageId, language, buffer);
        if (length != 0) break;
    }
    if (length == 0) return E_INVALIDARG;

    if (length >= 2 && buffer[length - 2] == L'\r' && buffer[length - 1] == L'\n') buffer[length - 2] = L'\0';
    *text = OpcCopyText(buffer);
    return S_OK;
}
