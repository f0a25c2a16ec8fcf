#include "foundation/OpcXmlDocument.h"

#include "foundation/OpcBstr.h"
#include "foundation/OpcXmlNode.h"

namespace
{

// The version-independent MSXML DOM document class ("Msxml2.DOMDocument").
const CLSID kDomDocumentClassId = {0xF6D90F11, 0x9C73, 0x11D3, {0xB3, 0x2E, 0x00, 0xC0, 0x4F, 0x99, 0x0B, 0xB4}};

// Reads the parser's report of a failed load. Nothing uses it yet, but reading it
// is how the DOM is told that the error has been seen.
void DiscardParseError(IXMLDOMDocument* document)
{
    COpcComPtr<IXMLDOMParseError> error;
    document->get_parseError(error.ReleaseAndGetAddressOf());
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
    m_document = std::move(document);
    return true;
}

void COpcXmlDocument::Clear()
{
    m_document.Reset();
}

bool COpcXmlDocument::Load(const COpcSharedString& fileName)
{
    if (!Init()) return false;

    const COpcBstr path(fileName);
    VARIANT_BOOL loaded = VARIANT_FALSE;
    const HRESULT hr = m_document->load(path.AsVariant(), &loaded);
    if (FAILED(hr) || loaded != VARIANT_TRUE)
    {
        DiscardParseError(m_document.Get());
        Clear();
        return false;
    }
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
