/*
 * Writes and removes the entries under HKEY_CLASSES_ROOT that tell COM which DLL marshals an
 * interface. Register writes the class key, then the interfaces, and notes each IID it has taken
 * over in a record below the class key. Unregister works from that record, not from the interface
 * list, and deletes the class key, record included, at the end. An interface that names another
 * proxy is left alone in both directions.
 */
#include "proxy/OpcProxyRegistrar.h"

#include "proxy/OpcRegKey.h"

#include <utility>
#include <vector>

const wchar_t* const COpcProxyRegistrar::RecordKeyName = L"RegisteredInterfaces";

namespace {

// The IUnknown slots alone: such an interface (a category marker) has nothing to marshal.
const ULONG IUnknownMethodCount = 3;

std::wstring GuidToString(const GUID& guid)
{
    // The text form of a GUID is 38 characters with its braces, 39 with the terminator, so 40 is
    // enough and the call cannot run short.
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, ARRAYSIZE(text));
    return text;
}

bool ParseGuid(const std::wstring& text, GUID& guid)
{
    return SUCCEEDED(CLSIDFromString(text.c_str(), &guid));
}

std::wstring InterfaceKeyPath(const std::wstring& iid)
{
    return L"Interface\\" + iid;
}

std::wstring Widen(const char* text)
{
    // Null gives an empty string. The unsigned cast below keeps a char above 127 from being
    // sign-extended into an unrelated wide character.
    std::wstring wide;
    for (; text != nullptr && *text != '\0'; ++text)
        wide.push_back(static_cast<unsigned char>(*text)); // interface names are ASCII identifiers
    return wide;
}

HRESULT ToHresult(LONG error)
{
    return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(error);
}

HRESULT GetModulePath(HMODULE module, std::wstring& path)
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;)
    {
        const DWORD length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return HRESULT_FROM_WIN32(GetLastError());
        // A truncated path is reported as a length equal to the buffer size, so only a shorter
        // length is a complete one. A path of 260 characters fills the first buffer (MAX_PATH,
        // 260), is refused, and is read again with 520.
        if (length < buffer.size())
        {
            path.assign(buffer.data(), length);
            return S_OK;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Creates HKCR\path and sets its default value.
HRESULT SetKeyDefault(const std::wstring& path, const std::wstring& value)
{
    COpcRegKey key;
    LONG result = key.Create(HKEY_CLASSES_ROOT, path);
    if (result == ERROR_SUCCESS)
        result = key.SetString(std::wstring(), value);
    return ToHresult(result);
}

bool ReadKeyDefault(const std::wstring& path, std::wstring& value)
{
    COpcRegKey key;
    return key.Open(HKEY_CLASSES_ROOT, path) == ERROR_SUCCESS && key.GetString(std::wstring(), value);
}

} // namespace

COpcProxyRegistrar::COpcProxyRegistrar(HMODULE module, std::vector<Interface> interfaces,
                                       const CLSID& proxyClsid)
    : m_module(module), m_interfaces(std::move(interfaces)), m_clsid(GuidToString(proxyClsid))
{
}

std::wstring COpcProxyRegistrar::ClassKeyPath() const
{
    return L"CLSID\\" + m_clsid;
}

std::wstring COpcProxyRegistrar::RecordKeyPath() const
{
    return ClassKeyPath() + L"\\" + RecordKeyName;
}

HRESULT COpcProxyRegistrar::Register() const
{
    // The class must come first: RegisterInterface only opens the record key, which RegisterClass
    // creates.
    HRESULT result = RegisterClass();
    for (auto it = m_interfaces.begin(); SUCCEEDED(result) && it != m_interfaces.end(); ++it)
        result = RegisterInterface(it->iid, it->name, it->methodCount);

    // A half-done registration would leave interfaces pointing at a class that
    // may not be complete: take back what was written.
    if (FAILED(result))
        Unregister();
    // The error that stopped the registration is returned; the result of the rollback does not
    // replace it.
    return result;
}

HRESULT COpcProxyRegistrar::RegisterClass() const
{
    std::wstring path;
    HRESULT result = GetModulePath(m_module, path);
    if (SUCCEEDED(result))
        result = SetKeyDefault(ClassKeyPath(), L"PSFactoryBuffer");
    if (SUCCEEDED(result))
        result = SetKeyDefault(ClassKeyPath() + L"\\InprocServer32", path);
    if (SUCCEEDED(result))
    {
        // SetKeyDefault writes only a key's unnamed value, so the key is opened again for the
        // named one. "Both" lets COM create the factory in the caller's own apartment, whether
        // single-threaded or multithreaded.
        COpcRegKey server;
        LONG error = server.Open(HKEY_CLASSES_ROOT, ClassKeyPath() + L"\\InprocServer32", KEY_WRITE);
        if (error == ERROR_SUCCESS)
            error = server.SetString(L"ThreadingModel", L"Both");
        result = ToHresult(error);
    }
    if (SUCCEEDED(result))
    {
        COpcRegKey record;
        result = ToHresult(record.Create(HKEY_CLASSES_ROOT, RecordKeyPath()));
    }
    return result;
}

HRESULT COpcProxyRegistrar::RegisterInterface(const IID& iid, const char* name, ULONG methodCount) const
{
    // The count includes the three IUnknown slots: an interface with one method of its own has 4
    // and is registered, one with 3 is skipped as a success.
    if (methodCount <= IUnknownMethodCount)
        return S_OK;

    const std::wstring iidText = GuidToString(iid);
    // Skipping is a success too, so one foreign interface does not undo the rest. It is not
    // recorded either, so Unregister never visits it on this account.
    if (IsServedByOtherProxy(iidText))
        return S_OK;

    const std::wstring interfaceKey = InterfaceKeyPath(iidText);
    const std::wstring interfaceName = Widen(name);
    HRESULT result = SetKeyDefault(interfaceKey, interfaceName);
    if (SUCCEEDED(result))
        result = SetKeyDefault(interfaceKey + L"\\NumMethods", std::to_wstring(methodCount));
    if (SUCCEEDED(result))
        result = SetKeyDefault(interfaceKey + L"\\ProxyStubClsid32", m_clsid);
    if (SUCCEEDED(result))
    {
        // The value's name is the IID and its data the interface name, which Unregister later
        // compares with the name then in the registry.
        COpcRegKey record;
        LONG error = record.Open(HKEY_CLASSES_ROOT, RecordKeyPath(), KEY_WRITE);
        if (error == ERROR_SUCCESS)
            error = record.SetString(iidText, interfaceName);
        result = ToHresult(error);
    }
    return result;
}

// A missing or empty entry counts as free, and one with this proxy's own CLSID is written again,
// so registering twice works. Text that does not parse as a GUID counts as another proxy's and is
// left alone.
bool COpcProxyRegistrar::IsServedByOtherProxy(const std::wstring& iid) const
{
    std::wstring current;
    if (!ReadKeyDefault(InterfaceKeyPath(iid) + L"\\ProxyStubClsid32", current) || current.empty())
        return false;
    return !PointsToThisProxy(iid);
}

// Both sides are parsed and compared as GUIDs, because the registry text may differ in the case of
// its hex digits: {6a96...} and {6A96...} are the same class.
bool COpcProxyRegistrar::PointsToThisProxy(const std::wstring& iid) const
{
    std::wstring current;
    GUID registered = {};
    GUID own = {};
    return ReadKeyDefault(InterfaceKeyPath(iid) + L"\\ProxyStubClsid32", current) &&
           ParseGuid(current, registered) && ParseGuid(m_clsid, own) && IsEqualGUID(registered, own);
}

HRESULT COpcProxyRegistrar::Unregister() const
{
    COpcRegKey record;
    // The record lies below the class key, so it has to be read before that key is deleted. When
    // it cannot be opened, no interface is touched but the class key is still deleted.
    if (record.Open(HKEY_CLASSES_ROOT, RecordKeyPath()) == ERROR_SUCCESS)
    {
        for (const std::wstring& iid : record.GetValueNames())
        {
            std::wstring name;
            record.GetString(iid, name);
            UnregisterInterface(iid, name);
        }
    }
    // Only the deletion of the class key decides the result; UnregisterInterface reports nothing
    // back.
    return ToHresult(COpcRegKey::DeleteTree(HKEY_CLASSES_ROOT, ClassKeyPath()));
}

void COpcProxyRegistrar::UnregisterInterface(const std::wstring& iid, const std::wstring& name) const
{
    // Someone may have registered another proxy for it since: then it is theirs.
    if (!PointsToThisProxy(iid))
        return;

    const std::wstring interfaceKey = InterfaceKeyPath(iid);
    // Only the two subkeys that registration writes are deleted as trees; others below the
    // interface key may belong to someone else.
    COpcRegKey::DeleteTree(HKEY_CLASSES_ROOT, interfaceKey + L"\\ProxyStubClsid32");
    COpcRegKey::DeleteTree(HKEY_CLASSES_ROOT, interfaceKey + L"\\NumMethods");

    {
        // The name goes only if it is still the one written at registration.
        COpcRegKey key;
        std::wstring currentName;
        if (key.Open(HKEY_CLASSES_ROOT, interfaceKey, KEY_READ | KEY_WRITE) == ERROR_SUCCESS &&
            key.GetString(std::wstring(), currentName) && currentName == name)
            key.DeleteValue(std::wstring());
    }
    // The interface key itself may hold values or subkeys that registration did not write, hence
    // DeleteIfEmpty and not DeleteTree.
    COpcRegKey::DeleteIfEmpty(HKEY_CLASSES_ROOT, interfaceKey);
}
