// client_stub_server.exe: a COM local server whose objects answer only
// IUnknown, as a server looks to a client when the interface it asks for
// cannot be marshalled (the proxy/stub DLL is not registered). It serves one
// activation (each one starts a process of its own), until its object has
// been asked for or for a minute at most. With -exit-on-create the process
// ends instead of answering, as a crashing server does.
#include "ClientStubServer.h"

#include <objbase.h>

#include <cwchar>

namespace
{
    HANDLE g_asked = nullptr;
    bool g_exitOnCreate = false;

    class CStubObject final : public IUnknown
    {
    public:
        STDMETHODIMP QueryInterface(REFIID iid, void** object) override
        {
            if (object == nullptr) return E_POINTER;
            *object = nullptr;
            if (iid != IID_IUnknown) return E_NOINTERFACE;
            *object = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_references); }
        STDMETHODIMP_(ULONG) Release() override
        {
            const LONG left = InterlockedDecrement(&m_references);
            if (left == 0) delete this;
            return left;
        }

    private:
        LONG m_references = 1;
    };

    // Lives as long as the process: its references are not counted.
    class CStubFactory final : public IClassFactory
    {
    public:
        STDMETHODIMP QueryInterface(REFIID iid, void** object) override
        {
            if (object == nullptr) return E_POINTER;
            *object = nullptr;
            if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        STDMETHODIMP_(ULONG) AddRef() override { return 2; }
        STDMETHODIMP_(ULONG) Release() override { return 1; }
        STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) override
        {
            if (object == nullptr) return E_POINTER;
            *object = nullptr;
            if (g_exitOnCreate) ExitProcess(3);
            SetEvent(g_asked);
            if (outer != nullptr) return CLASS_E_NOAGGREGATION;
            CStubObject* created = new CStubObject;
            const HRESULT result = created->QueryInterface(iid, object);
            created->Release();
            return result;
        }
        STDMETHODIMP LockServer(BOOL) override { return S_OK; }
    };
}

int main()
{
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
    g_exitOnCreate = std::wcsstr(GetCommandLineW(), L"-exit-on-create") != nullptr;
    g_asked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    static CStubFactory factory;
    DWORD cookie = 0;
    const HRESULT registered =
        CoRegisterClassObject(CLSID_OpcClientStubServer, &factory, CLSCTX_LOCAL_SERVER, REGCLS_SINGLEUSE, &cookie);
    if (SUCCEEDED(registered))
    {
        WaitForSingleObject(g_asked, 60000);
        Sleep(500);  // the answer is on its way back before the class goes
        CoRevokeClassObject(cookie);
    }
    CloseHandle(g_asked);
    CoUninitialize();
    return SUCCEEDED(registered) ? 0 : 1;
}
