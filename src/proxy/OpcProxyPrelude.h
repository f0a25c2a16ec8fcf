/* Forced into the generated proxy sources: the IUnknown proxies that rpcrt4
   exports but the mingw headers do not declare, and the proxy's own CLSID. */
#pragma once

/* Defined before rpcproxy.h, which derives the factory's CLSID from it.
   {6A968ABD-AC9E-425A-9492-99EFF79D2372}: the class of opchda_ps's proxy/stub factory. */
#define PROXY_CLSID_IS { 0x6A968ABD, 0xAC9E, 0x425A, { 0x94, 0x92, 0x99, 0xEF, 0xF7, 0x9D, 0x23, 0x72 } }

#include <windows.h>
#include <ole2.h>
#include <rpcproxy.h>

#ifdef __cplusplus
extern "C" {
#endif

HRESULT STDMETHODCALLTYPE IUnknown_QueryInterface_Proxy(IUnknown* This, REFIID riid, void** ppvObject);
ULONG STDMETHODCALLTYPE IUnknown_AddRef_Proxy(IUnknown* This);
ULONG STDMETHODCALLTYPE IUnknown_Release_Proxy(IUnknown* This);

#ifdef __cplusplus
}
#endif
