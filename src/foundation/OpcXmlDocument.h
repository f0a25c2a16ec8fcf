#pragma once

#include <windows.h>
#include <msxml2.h>

#include "foundation/OpcComPtr.h"
#include "foundation/OpcSharedString.h"
#include "foundation/OpcXmlElement.h"

// Why the last Load failed, as far as the parser says: its code, its reason and
// where in the file it stopped (line and column 0 when it does not say).
struct OpcXmlLoadError
{
    HRESULT code = S_OK;
    COpcSharedString reason;
    long line = 0;
    long column = 0;
};

// An XML document on the platform's DOM, created for one use: a load, an optional
// save. Every Load starts from a fresh DOM object, so nothing of an earlier
// document survives it.
class COpcXmlDocument
{
public:
    COpcXmlDocument() = default;
    // Wraps the node when it is a document node; otherwise there is no document.
    explicit COpcXmlDocument(IUnknown* node);
    virtual ~COpcXmlDocument() = default;

    COpcXmlDocument(const COpcXmlDocument&) = delete;
    COpcXmlDocument& operator=(const COpcXmlDocument&) = delete;

    // Creates an empty DOM document; false when the DOM class cannot be created.
    virtual bool Init();

    // Releases the document.
    virtual void Clear();

    // Loads the file; false, with no document left, when it is missing, not
    // well-formed or cannot be read. GetLoadError then tells what the parser saw.
    virtual bool Load(const COpcSharedString& fileName);
    const OpcXmlLoadError& GetLoadError() const { return m_loadError; }

    // Saves to the file, or to the file last loaded when the name is empty.
    virtual bool Save(const COpcSharedString& fileName = COpcSharedString());

    // The document element; the null element without a document or a root.
    COpcXmlElement GetRoot() const;

    // A new element, not yet in the tree, with the qualified name in the namespace.
    COpcXmlElement CreateElement(const COpcSharedString& qualifiedName, const COpcSharedString& namespaceUri) const;

    const COpcSharedString& GetDefaultFileName() const { return m_defaultFileName; }
    IXMLDOMDocument* GetInterface() const { return m_document.Get(); }

private:
    COpcSharedString m_defaultFileName;
    COpcComPtr<IXMLDOMDocument> m_document;
    OpcXmlLoadError m_loadError;
};
