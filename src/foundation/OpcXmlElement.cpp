/*
 * Navigates and edits one element of a DOM tree, with namespace handling on top. The namespace
 * methods climb from the element through its parents until one answers: LookupNamespace goes from
 * prefix to URI, GetPrefix from URI to prefix, and GetPrefix declares a new prefix on the topmost
 * element when it finds none. AddChild uses both to place a child in the default namespace in
 * scope. Attribute reads and declaration searches share one walk, VisitAttributes.
 */
#include "foundation/OpcXmlElement.h"

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/OpcBstr.h"
#include "foundation/OpcXmlDocument.h"
#include "foundation/OpcXmlNode.h"

namespace
{

const WCHAR kXmlnsPrefix[] = L"xmlns";

// Calls visit(attribute) for every attribute of the element, in the DOM's order,
// until it returns true; returns whether it did. Some DOMs (wine's msxml3) hand out
// namespace declarations past the map's reported length, repeat entries and fail
// on others, so the map is read until it has no more and names already seen are
// skipped; on a DOM without those faults this is the plain indexed walk.
template <class TVisitor>
bool VisitAttributes(IXMLDOMElement* element, TVisitor&& visit)
{
    if (element == nullptr) return false;
    COpcComPtr<IXMLDOMNamedNodeMap> attributes;
    LONG count = 0;
    if (FAILED(element->get_attributes(attributes.ReleaseAndGetAddressOf())) || !attributes ||
        FAILED(attributes->get_length(&count)))
    {
        return false;
    }
    std::vector<COpcSharedString> seen;
    // The bound stops a map that never runs out: a reported count of 3 allows indexes 0 to 6, and
    // a count of 0 still tries index 0.
    for (LONG index = 0; index <= 2 * count; ++index)
    {
        COpcComPtr<IXMLDOMNode> node;
        const HRESULT hr = attributes->get_item(index, node.ReleaseAndGetAddressOf());
        if (!node)
        {
            // A gap below the reported length is skipped; past it, the first missing node is the
            // end.
            if (index >= count) break;
            continue;
        }
        if (FAILED(hr)) continue;
        COpcXmlAttribute attribute(node.Get());
        COpcSharedString name = attribute.GetName();
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
        seen.push_back(std::move(name));
        if (visit(attribute)) return true;
    }
    return false;
}

// For xmlns:s0="urn:a" the prefix is xmlns, the base name s0 is the declared prefix and the value
// urn:a its namespace.
bool IsNamespaceDeclaration(const COpcXmlAttribute& attribute)
{
    return attribute.GetPrefix() == kXmlnsPrefix;
}

} // namespace

COpcSharedString COpcXmlElement::GetName() const
{
    return OpcReadBstrProperty(GetInterface(), &IXMLDOMNode::get_nodeName);
}

COpcSharedString COpcXmlElement::GetOwnPrefix() const
{
    return OpcReadBstrProperty(GetInterface(), &IXMLDOMNode::get_prefix);
}

COpcXmlElement COpcXmlElement::GetParentElement() const
{
    COpcComPtr<IXMLDOMNode> parent;
    if (IsNull() || FAILED(GetInterface()->get_parentNode(parent.ReleaseAndGetAddressOf()))) return COpcXmlElement();
    // The root's parent is the document node, so the null element returned there ends the loops
    // that climb the tree.
    return OpcIsElementNode(parent.Get()) ? COpcXmlElement(parent.Get()) : COpcXmlElement();
}

COpcComPtr<IXMLDOMDocument> COpcXmlElement::GetOwnerDocument() const
{
    COpcComPtr<IXMLDOMDocument> document;
    if (!IsNull()) GetInterface()->get_ownerDocument(document.ReleaseAndGetAddressOf());
    return document;
}

COpcXmlElement COpcXmlElement::FindChild(const COpcSharedString& name) const
{
    COpcComPtr<IXMLDOMNode> child;
    if (IsNull() || FAILED(GetInterface()->get_firstChild(child.ReleaseAndGetAddressOf()))) return COpcXmlElement();
    while (child)
    {
        // Names compare with their prefix: s0:item is not found as item. The first match among the
        // direct children wins.
        if (OpcIsElementNode(child.Get()) && OpcReadBstrProperty(child.Get(), &IXMLDOMNode::get_nodeName) == name)
        {
            return COpcXmlElement(child.Get());
        }
        COpcComPtr<IXMLDOMNode> next;
        if (FAILED(child->get_nextSibling(next.ReleaseAndGetAddressOf()))) break;
        child = std::move(next);
    }
    return COpcXmlElement();
}

COpcSharedString COpcXmlElement::GetText() const
{
    return OpcReadBstrProperty(GetInterface(), &IXMLDOMNode::get_text);
}

bool COpcXmlElement::SetText(const COpcSharedString& text)
{
    // put_text replaces all the element's children, child elements included.
    return !IsNull() && SUCCEEDED(GetInterface()->put_text(COpcBstr(text).Get()));
}

bool COpcXmlElement::GetText(GUID& guid) const
{
    guid = GUID_NULL;
    return GetText().ParseGuid(guid);
}

bool COpcXmlElement::SetText(const GUID& guid)
{
    return SetText(COpcSharedString(guid));
}

// Puts a new empty child in the default namespace in scope. For an unprefixed element in urn:a,
// LookupNamespace of the empty prefix gives urn:a, GetPrefix finds that the element itself uses it
// without a prefix, and the child keeps its plain name.
COpcXmlElement COpcXmlElement::AddChild(const COpcSharedString& name)
{
    if (IsNull() || name.IsEmpty()) return COpcXmlElement();

    const COpcSharedString namespaceUri = LookupNamespace(COpcSharedString());
    const COpcSharedString prefix = GetPrefix(namespaceUri);
    const COpcSharedString qualifiedName = prefix.IsEmpty() ? name : prefix + L":" + name;

    COpcXmlElement child = COpcXmlDocument(GetOwnerDocument().Get()).CreateElement(qualifiedName, namespaceUri);
    if (child.IsNull()) return COpcXmlElement();

    COpcComPtr<IXMLDOMNode> placed;
    // A child of the same qualified name is replaced, with everything under it, so a second call
    // with one name does not add a second child. The new node is created first, so a failed
    // creation leaves the old child in place.
    const COpcXmlElement existing = FindChild(qualifiedName);
    const HRESULT hr = existing
        ? GetInterface()->replaceChild(child.GetInterface(), existing.GetInterface(), placed.ReleaseAndGetAddressOf())
        : GetInterface()->appendChild(child.GetInterface(), placed.ReleaseAndGetAddressOf());
    return SUCCEEDED(hr) ? child : COpcXmlElement();
}

HRESULT COpcXmlElement::InsertFirst(IXMLDOMNode* node)
{
    if (IsNull() || node == nullptr) return E_POINTER;

    COpcComPtr<IXMLDOMNode> first;
    HRESULT hr = GetInterface()->get_firstChild(first.ReleaseAndGetAddressOf());
    if (FAILED(hr)) return hr;

    COpcComPtr<IXMLDOMNode> inserted;
    if (!first) return GetInterface()->appendChild(node, inserted.ReleaseAndGetAddressOf());

    VARIANT before;
    VariantInit(&before);
    V_VT(&before) = VT_UNKNOWN;
    V_UNKNOWN(&before) = first.Get();  // borrowed for the call, not cleared
    return GetInterface()->insertBefore(node, before, inserted.ReleaseAndGetAddressOf());
}

size_t COpcXmlElement::ReadAttributes(COpcStringMap<COpcSharedString>& attributes) const
{
    // A null element leaves the caller's map as it was; any other starts from an empty one.
    if (IsNull()) return attributes.size();
    attributes.clear();
    VisitAttributes(GetInterface(), [&attributes](const COpcXmlAttribute& attribute) {
        attributes[attribute.GetName()] = attribute.GetValue();
        return false;
    });
    return attributes.size();
}

std::vector<COpcXmlAttribute> COpcXmlElement::GetAttributes() const
{
    std::vector<COpcXmlAttribute> list;
    VisitAttributes(GetInterface(), [&list](const COpcXmlAttribute& attribute) {
        list.push_back(attribute);
        return false;
    });
    return list;
}

COpcXmlAttribute COpcXmlElement::SetAttribute(const COpcSharedString& name, const COpcSharedString& value)
{
    const COpcComPtr<IXMLDOMDocument> document = GetOwnerDocument();
    // A null element ends here too, as it has no owner document; GetInterface is used unchecked
    // below.
    if (!document || name.IsEmpty()) return COpcXmlAttribute();

    COpcComPtr<IXMLDOMAttribute> attribute;
    COpcComPtr<IXMLDOMNamedNodeMap> attributes;
    COpcComPtr<IXMLDOMNode> replaced;
    const COpcBstr text(value);
    // The value is set before the attribute joins the element, so a failure changes nothing there;
    // setNamedItem puts it in place of one with the same name.
    if (FAILED(document->createAttribute(COpcBstr(name).Get(), attribute.ReleaseAndGetAddressOf())) || !attribute ||
        FAILED(attribute->put_value(text.AsVariant())) ||
        FAILED(GetInterface()->get_attributes(attributes.ReleaseAndGetAddressOf())) || !attributes ||
        FAILED(attributes->setNamedItem(attribute.Get(), replaced.ReleaseAndGetAddressOf())))
    {
        return COpcXmlAttribute();
    }
    return COpcXmlAttribute(attribute.Get());
}

COpcSharedString COpcXmlElement::GetNamespace() const
{
    // An element without a namespace of its own reports that of its nearest ancestor that has one.
    for (COpcXmlElement element = *this; element; element = element.GetParentElement())
    {
        COpcSharedString namespaceUri = OpcReadBstrProperty(element.GetInterface(), &IXMLDOMNode::get_namespaceURI);
        if (!namespaceUri.IsEmpty()) return namespaceUri;
    }
    return COpcSharedString();
}

bool COpcXmlElement::FindDeclaredNamespace(const COpcSharedString& prefix, COpcSharedString& namespaceUri) const
{
    return VisitAttributes(GetInterface(), [&](const COpcXmlAttribute& attribute) {
        if (!IsNamespaceDeclaration(attribute) || attribute.GetBaseName() != prefix) return false;
        namespaceUri = attribute.GetValue();
        return true;
    });
}

bool COpcXmlElement::FindDeclaredPrefix(const COpcSharedString& namespaceUri, COpcSharedString& prefix) const
{
    return VisitAttributes(GetInterface(), [&](const COpcXmlAttribute& attribute) {
        if (!IsNamespaceDeclaration(attribute) || attribute.GetValue() != namespaceUri) return false;
        prefix = attribute.GetBaseName();
        return true;
    });
}

COpcSharedString COpcXmlElement::LookupNamespace(const COpcSharedString& prefix) const
{
    for (COpcXmlElement element = *this; element; element = element.GetParentElement())
    {
        // The element's own name counts as a binding: a node made by CreateElement has its prefix
        // and namespace without an xmlns attribute. The nearest element wins, so inner bindings
        // hide outer ones.
        if (element.GetOwnPrefix() == prefix) return element.GetNamespace();
        COpcSharedString namespaceUri;
        if (element.FindDeclaredNamespace(prefix, namespaceUri)) return namespaceUri;
    }
    return COpcSharedString();
}

// Can change the tree. With a root named s0:a in urn:a, asking for urn:b finds no match on the way
// up; the root skips s0 as taken and gets xmlns:s1 for urn:b. An empty result can mean the default
// namespace as well as a failed declaration.
COpcSharedString COpcXmlElement::GetPrefix(const COpcSharedString& namespaceUri)
{
    // Declaring a prefix for "no namespace" would write xmlns:s0="", which is not
    // well-formed; names without a namespace simply take no prefix.
    if (IsNull() || namespaceUri.IsEmpty()) return COpcSharedString();

    COpcXmlElement element = *this;
    for (;;)
    {
        if (element.GetNamespace() == namespaceUri) return element.GetOwnPrefix();
        COpcSharedString prefix;
        if (element.FindDeclaredPrefix(namespaceUri, prefix)) return prefix;
        COpcXmlElement parent = element.GetParentElement();
        if (!parent) return element.DeclareNewPrefix(namespaceUri);
        element = parent;
    }
}

COpcSharedString COpcXmlElement::DeclareNewPrefix(const COpcSharedString& namespaceUri)
{
    // Terminates: only the prefixes bound on this element can be taken.
    for (unsigned index = 0;; ++index)
    {
        const COpcSharedString candidate((L"s" + std::to_wstring(index)).c_str());
        // A prefix already bound is passed over, since declaring it again here would change what
        // the names using it mean.
        if (!LookupNamespace(candidate).IsEmpty()) continue;
        if (SetAttribute(COpcSharedString(L"xmlns:") + candidate, namespaceUri).IsNull()) return COpcSharedString();
        return candidate;
    }
}
