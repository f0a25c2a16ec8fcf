#pragma once

#include <windows.h>
#include <msxml2.h>

#include <vector>

#include "foundation/OpcComPtr.h"
#include "foundation/OpcContainers.h"
#include "foundation/OpcSharedString.h"
#include "foundation/OpcXmlAttribute.h"
#include "foundation/OpcXmlNode.h"

// One DOM element, or the null element. Made from any node: a node that is not an
// element gives the null element. Operations on the null element, and operations
// whose DOM call fails, give the null element, the empty string, false or an
// unchanged map.
class COpcXmlElement : public COpcXmlNodeRef<IXMLDOMElement, IID_IXMLDOMElement>
{
public:
    COpcXmlElement() = default;
    explicit COpcXmlElement(IUnknown* node) : COpcXmlNodeRef(node) {}
    COpcXmlElement& operator=(IUnknown* node)
    {
        Assign(node);
        return *this;
    }

    // The node name, qualified with its prefix.
    COpcSharedString GetName() const;

    // The first child element, in document order, whose node name is exactly `name`.
    COpcXmlElement FindChild(const COpcSharedString& name) const;

    COpcSharedString GetText() const;
    bool SetText(const COpcSharedString& text);

    // The text as a braced GUID; false, with the zero GUID, when it does not parse.
    bool GetText(GUID& guid) const;
    bool SetText(const GUID& guid);

    // Adds a child element in the default namespace in force here, under the prefix
    // that namespace has here (declared on the outermost element if needed). An
    // existing child of the same qualified name is replaced.
    COpcXmlElement AddChild(const COpcSharedString& name);

    // Inserts the node before the first child, or appends it when there is none.
    HRESULT InsertFirst(IXMLDOMNode* node);
    HRESULT InsertFirst(const COpcXmlElement& element) { return InsertFirst(element.GetInterface()); }

    // Empties the map, then enters every attribute, qualified name to value (a
    // repeated name overwrites). Returns the number of entries; the null element
    // leaves the map unchanged.
    size_t ReadAttributes(COpcStringMap<COpcSharedString>& attributes) const;

    // Every attribute, in the DOM's attribute order.
    std::vector<COpcXmlAttribute> GetAttributes() const;

    // Sets (or replaces) the attribute `name` with the value.
    COpcXmlAttribute SetAttribute(const COpcSharedString& name, const COpcSharedString& value);

    // The element's namespace URI, or the nearest ancestor's when it has none.
    COpcSharedString GetNamespace() const;

    // The namespace URI bound to the prefix here; empty when it is not bound.
    COpcSharedString LookupNamespace(const COpcSharedString& prefix) const;

    // A prefix under which the namespace can be used here. A namespace not declared
    // on this element or its ancestors is declared on the outermost one as "s0",
    // "s1", ...; the empty namespace needs no prefix.
    COpcSharedString GetPrefix(const COpcSharedString& namespaceUri);

private:
    COpcSharedString GetOwnPrefix() const;
    COpcXmlElement GetParentElement() const;
    COpcComPtr<IXMLDOMDocument> GetOwnerDocument() const;

    // Namespace declarations (xmlns:prefix="uri") on this element itself.
    bool FindDeclaredNamespace(const COpcSharedString& prefix, COpcSharedString& namespaceUri) const;
    bool FindDeclaredPrefix(const COpcSharedString& namespaceUri, COpcSharedString& prefix) const;
    COpcSharedString DeclareNewPrefix(const COpcSharedString& namespaceUri);
};
