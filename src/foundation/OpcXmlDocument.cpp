/*
 * Loads, saves and creates nodes in an XML document through the MSXML DOM. Load makes a new DOM
 * object through Init, parses the file into it synchronously, and on failure keeps the parser's
 * report but drops the document. Save, GetRoot and CreateElement need that object and give false
 * or the null element without it. COM must be initialised on the calling thread before Init or
 * Load, since both create a COM object.
 */
#include "foundation/OpcXmlDocument.h"

#include "foundation/OpcBstr.h"
#include "foundation/OpcXmlNode.h"

namespace
{

// The version-independent MSXML DOM document class ("Msxml2.DOMDocument").
const CLSID kDomDocumentClassId = {0xF6D90F11, 0x9C73, 0x11D3, {0xB3, 0x2E, 0x00, 0xC0, 0x4F, 0x99, 0x0B, 0xB4}};

// The parser's report of a failed load; what it leaves out stays empty or 0.
OpcXmlLoadError ReadParseError(IXMLDOMDocument* document, HRESULT loadResult)
{
    OpcXmlLoadError result;
    // load can return S_FALSE, a success code, for a file that does not parse; E_FAIL stands in so
    // that a failed load never reports success, until the parser's own nonzero code replaces it.
    result.code = FAILED(loadResult) ? loadResult : E_FAIL;
    COpcComPtr<IXMLDOMParseError> error;
    if (FAILED(document->get_parseError(error.ReleaseAndGetAddressOf())) || !error) return result;

    LONG code = 0;
    if (SUCCEEDED(error->get_errorCode(&code)) && code != 0) result.code = code;
    COpcBstr reason;
    if (SUCCEEDED(error->get_reason(reason.ReleaseAndGetAddressOf()))) result.reason = reason.ToString();
    result.reason.Trim();  // the parser ends its reason with a line break
    if (FAILED(error->get_line(&result.line))) result.line = 0;
    if (FAILED(error->get_linepos(&result.column))) result.column = 0;
    return result;
}

} // namespace

COpcXmlDocument::COpcXmlDocument(IUnknown* node)
    : m_document(OpcQueryNode<IXMLDOMDocument>(node, IID_IXMLDOMDocument))
{
}

bool COpcXmlDocument::Init()
{
    Clear();
    COpcComPtr<IXMLDOMDocument> document;
    HRESULT hr = CoCreateInstance(kDomDocumentClassId, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                                  reinterpret_cast<void**>(document.ReleaseAndGetAddressOf()));
    // Loads must complete before Load returns: the DOM's default is asynchronous.
    if (FAILED(hr) || !document || FAILED(document->put_async(VARIANT_FALSE))) return false;
    // Stored only once it is set to load synchronously, so a failed Init leaves no half-prepared
    // document.
    m_document = std::move(document);
    return true;
}

void COpcXmlDocument::Clear()
{
    m_document.Reset();
}

bool COpcXmlDocument::Load(const COpcSharedString& fileName)
{
    m_loadError = OpcXmlLoadError();
    if (!Init())
    {
        m_loadError.code = REGDB_E_CLASSNOTREG;
        return false;
    }

    const COpcBstr path(fileName);
    VARIANT_BOOL loaded = VARIANT_FALSE;
    const HRESULT hr = m_document->load(path.AsVariant(), &loaded);
    if (FAILED(hr) || loaded != VARIANT_TRUE)
    {
        // The report comes from the document itself, so it must be read before Clear releases it.
        m_loadError = ReadParseError(m_document.Get(), hr);
        Clear();
        return false;
    }
    // A failed load keeps the earlier name, and Save to another file does not change it either.
    if (!fileName.IsEmpty()) m_defaultFileName = fileName;
    return true;
}

bool COpcXmlDocument::Save(const COpcSharedString& fileName)
{
    const COpcSharedString& target = fileName.IsEmpty() ? m_defaultFileName : fileName;
    if (!m_document || target.IsEmpty()) return false;
    const COpcBstr path(target);
    return SUCCEEDED(m_document->save(path.AsVariant()));
}

COpcXmlElement COpcXmlDocument::GetRoot() const
{
    if (!m_document) return COpcXmlElement();
    COpcComPtr<IXMLDOMElement> root;
    if (FAILED(m_document->get_documentElement(root.ReleaseAndGetAddressOf()))) return COpcXmlElement();
    return COpcXmlElement(root.Get());
}

COpcXmlElement COpcXmlDocument::CreateElement(const COpcSharedString& qualifiedName,
                                              const COpcSharedString& namespaceUri) const
{
    if (!m_document || qualifiedName.IsEmpty()) return COpcXmlElement();
    // createNode is told the node type in a VARIANT and, unlike createElement, takes the
    // namespace, which cannot be changed once the node exists.
    VARIANT type;
    VariantInit(&type);
    V_VT(&type) = VT_I4;
    V_I4(&type) = NODE_ELEMENT;
    COpcComPtr<IXMLDOMNode> node;
    const COpcBstr name(qualifiedName);
    const COpcBstr uri(namespaceUri);
    if (FAILED(m_document->createNode(type, name.Get(), uri.Get(), node.ReleaseAndGetAddressOf()))) return COpcXmlElement();
    return COpcXmlElement(node.Get());
}
