/*
 * Implements a COM class that lists the OPC servers of a machine, with its factory and its
 * registration. CFactory creates CServerList objects, which answer from the component categories
 * manager and the registry and keep no data of their own. Both share the reference counting of
 * CSingleInterface, while the module's lifetime is counted apart from it, through the hooks in
 * g_hooks. Register and Unregister write and remove the keys under HKEY_CLASSES_ROOT by which COM
 * finds the class, for an in-process or a local server.
 */
#include "OpcServerListClass.h"

#include <comcat.h>

#include <cwchar>
#include <new>
#include <string>

namespace OpcServerListStandIn
{
namespace
{

const WCHAR kProgId[] = L"OPC.ServerList.1";
const WCHAR kDescription[] = L"OPC server list (test stand-in)";

void NoHook() {}
// Starts with functions that do nothing, so the hooks can be called without a test for null.
ModuleHooks g_hooks = { NoHook, NoHook };

std::wstring ClassKey()
{
    // A GUID in braces takes 38 characters and the terminating null, so 40 is enough.
    WCHAR text[40] = {};
    StringFromGUID2(CLSID_OpcServerList, text, ARRAYSIZE(text));
    return std::wstring(L"CLSID\\") + text;
}

LONG SetString(const std::wstring& key, const WCHAR* name, const std::wstring& value)
{
    HKEY handle = nullptr;
    // Opens the key if it exists and creates it otherwise, so registering again overwrites the old
    // values. A null name below sets the key's default value.
    LONG error = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr);
    if (error != ERROR_SUCCESS) return error;
    // REG_SZ data is measured in bytes and includes the terminating null: "Both" takes (4 + 1) * 2
    // = 10.
    error = RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(handle);
    return error;
}

bool KeyExists(const std::wstring& key)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    RegCloseKey(handle);
    return true;
}

// The catalogue of the component categories manager, created per call.
HRESULT CreateCatalogue(ICatInformation** catalogue)
{
    return CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatInformation,
                            reinterpret_cast<void**>(catalogue));
}

// A text of the registry as task memory, or null.
LPOLESTR CopyToTaskMemory(const WCHAR* text)
{
    // Counts the terminating null too. The copy belongs to the caller, who frees it with
    // CoTaskMemFree.
    const size_t bytes = (wcslen(text) + 1) * sizeof(WCHAR);
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (copy != nullptr) memcpy(copy, text, bytes);
    return copy;
}

// IUnknown of an object with one interface besides it; starts with one reference.
template <class TInterface>
class CSingleInterface : public TInterface
{
public:
    explicit CSingleInterface(REFIID iid) : m_iid(iid) {}
    virtual ~CSingleInterface() = default;

    STDMETHODIMP QueryInterface(REFIID iid, void** object) override
    {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, m_iid)) return E_NOINTERFACE;
        *object = static_cast<TInterface*>(this);
        AddRef();
        return S_OK;
    }

    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_references); }

    STDMETHODIMP_(ULONG) Release() override
    {
        // The count is kept in a local because the member is gone after the delete. The virtual
        // destructor makes that delete run the derived class's destructor as well.
        const LONG left = InterlockedDecrement(&m_references);
        if (left == 0) delete this;
        return left;
    }

private:
    // A reference, not a copy: the IID passed in has to outlive the object, as the global IID
    // constants do.
    const IID& m_iid;
    LONG m_references = 1;
};

class CServerList final : public CSingleInterface<IOPCServerList>
{
public:
    // Each living list counts once towards the module. A factory does not; its client holds the
    // module through LockServer.
    CServerList() : CSingleInterface(IID_IOPCServerList) { g_hooks.acquire(); }
    ~CServerList() override { g_hooks.release(); }

    STDMETHODIMP EnumClassesOfCategories(ULONG implementedCount, CATID* implemented, ULONG requiredCount,
                                         CATID* required, IEnumGUID** classes) override
    {
        if (classes == nullptr) return E_POINTER;
        *classes = nullptr;
        ICatInformation* catalogue = nullptr;
        HRESULT hr = CreateCatalogue(&catalogue);
        if (FAILED(hr)) return hr;
        // The manager reads a count of (ULONG)-1 as "any category"; an empty list means none.
        hr = catalogue->EnumClassesOfCategories(implementedCount, implemented, requiredCount, required, classes);
        catalogue->Release();
        return hr;
    }

    STDMETHODIMP GetClassDetails(REFCLSID clsid, LPOLESTR* progId, LPOLESTR* userType) override
    {
        if (progId == nullptr || userType == nullptr) return E_INVALIDARG;
        *progId = nullptr;
        *userType = nullptr;
        // A class without a ProgID fails the whole call, whereas a missing description below only
        // yields an empty string.
        HRESULT hr = ProgIDFromCLSID(clsid, progId);
        if (FAILED(hr)) return hr;

        WCHAR text[40] = {};
        StringFromGUID2(clsid, text, ARRAYSIZE(text));
        WCHAR description[256] = {};
        // RegQueryValueW takes the size in bytes. One character is held back, 512 - 2 = 510, so
        // the zeroed buffer ends with a null in any case. A description that does not fit counts
        // as missing.
        LONG size = sizeof(description) - sizeof(WCHAR);
        const std::wstring key = std::wstring(L"CLSID\\") + text;
        if (RegQueryValueW(HKEY_CLASSES_ROOT, key.c_str(), description, &size) != ERROR_SUCCESS) description[0] = 0;
        *userType = CopyToTaskMemory(description);
        if (*userType != nullptr) return S_OK;
        // The caller gets both strings or neither, so after a failure there is nothing to free.
        CoTaskMemFree(*progId);
        *progId = nullptr;
        return E_OUTOFMEMORY;
    }

    STDMETHODIMP CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) override
    {
        if (progId == nullptr || clsid == nullptr) return E_INVALIDARG;
        // The leading :: selects the OLE function; without it the method would call itself.
        return ::CLSIDFromProgID(progId, clsid);
    }
};

class CFactory final : public CSingleInterface<IClassFactory>
{
public:
    CFactory() : CSingleInterface(IID_IClassFactory) {}

    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        auto* list = new (std::nothrow) CServerList();
        if (list == nullptr) return E_OUTOFMEMORY;
        // The new list already has one reference and a successful query adds a second. The Release
        // below gives up the first: the caller's reference remains, or, if the interface was
        // refused, the list deletes itself.
        const HRESULT hr = list->QueryInterface(iid, object);
        list->Release();
        return hr;
    }

    STDMETHODIMP LockServer(BOOL lock) override
    {
        if (lock)
            g_hooks.acquire();
        else
            g_hooks.release();
        return S_OK;
    }
};

} // namespace

// Belongs before the first object is created: a list counted by the old acquire would otherwise be
// given back through the new release.
void SetModuleHooks(const ModuleHooks& hooks) { g_hooks = hooks; }

// Null when memory runs out; otherwise the caller owns the factory's first reference.
IClassFactory* CreateFactory() { return new (std::nothrow) CFactory(); }

// The first error skips the remaining steps and is returned; keys written before it stay.
HRESULT Register(const WCHAR* serverKey, const WCHAR* modulePath)
{
    const std::wstring classKey = ClassKey();
    const bool local = wcscmp(serverKey, L"LocalServer32") == 0;
    // LocalServer32 holds a command line, so the path is quoted in case it contains spaces, as in
    // "C:\Program Files"; InprocServer32 holds a plain path.
    const std::wstring command = local ? std::wstring(L"\"") + modulePath + L"\"" : std::wstring(modulePath);
    WCHAR clsid[40] = {};
    StringFromGUID2(CLSID_OpcServerList, clsid, ARRAYSIZE(clsid));
    LONG error = SetString(classKey, nullptr, kDescription);
    if (error == ERROR_SUCCESS) error = SetString(classKey + L"\\" + serverKey, nullptr, command);
    // The threading model applies only to a server loaded into the client's process.
    if (error == ERROR_SUCCESS && !local)
        error = SetString(classKey + L"\\" + serverKey, L"ThreadingModel", L"Both");
    if (error == ERROR_SUCCESS) error = SetString(classKey + L"\\ProgID", nullptr, kProgId);
    // The ProgID key leads back to the CLSID, which is how CLSIDFromProgID finds the class.
    if (error == ERROR_SUCCESS) error = SetString(kProgId, nullptr, kDescription);
    if (error == ERROR_SUCCESS) error = SetString(std::wstring(kProgId) + L"\\CLSID", nullptr, clsid);
    return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(error);
}

HRESULT Unregister(const WCHAR* serverKey)
{
    const std::wstring classKey = ClassKey();
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (classKey + L"\\" + serverKey).c_str());
    // The in-process and the local server share the class and ProgID keys, so these go only when
    // neither is registered any more. Keys that are already absent do not make the call fail.
    if (!KeyExists(classKey + L"\\InprocServer32") && !KeyExists(classKey + L"\\LocalServer32"))
    {
        RegDeleteTreeW(HKEY_CLASSES_ROOT, classKey.c_str());
        RegDeleteTreeW(HKEY_CLASSES_ROOT, kProgId);
    }
    return S_OK;
}

bool GetModulePath(HMODULE module, WCHAR (&path)[MAX_PATH])
{
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    // A path that does not fit is cut off and its length returned as MAX_PATH, so only a smaller
    // length means a complete path; 0 is a failure.
    return length != 0 && length < MAX_PATH;
}

} // namespace OpcServerListStandIn
