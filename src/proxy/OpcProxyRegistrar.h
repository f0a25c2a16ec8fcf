#pragma once

#include <windows.h>
#include <ole2.h>
#include <string>
#include <vector>

// Registers the interfaces of a proxy/stub DLL without taking over interfaces
// that another proxy/stub already serves. What it registers is recorded under
// the DLL's own CLSID key, so unregistration removes exactly that and leaves
// every foreign registration in place.
class COpcProxyRegistrar
{
public:
    // One interface the DLL marshals, as its generated proxy file lists it.
    struct Interface
    {
        IID iid;
        const char* name;
        ULONG methodCount; // the IUnknown slots included
    };

    COpcProxyRegistrar(HMODULE module, std::vector<Interface> interfaces, const CLSID& proxyClsid);

    HRESULT Register() const;
    HRESULT Unregister() const;

    // Sub-key of the CLSID key that lists the registered interfaces, one value
    // per IID (name: the IID, data: the interface name).
    static const wchar_t* const RecordKeyName;

private:
    HRESULT RegisterClass() const;
    HRESULT RegisterInterface(const IID& iid, const char* name, ULONG methodCount) const;
    void UnregisterInterface(const std::wstring& iid, const std::wstring& name) const;
    bool IsServedByOtherProxy(const std::wstring& iid) const;
    bool PointsToThisProxy(const std::wstring& iid) const;

    std::wstring ClassKeyPath() const;
    std::wstring RecordKeyPath() const;

    HMODULE m_module;
    std::vector<Interface> m_interfaces;
    std::wstring m_clsid;
};
