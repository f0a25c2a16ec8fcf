#pragma once

#include <windows.h>
#include <msxml2.h>

#include "foundation/OpcComPtr.h"
#include "foundation/OpcSharedString.h"
#include "foundation/OpcXmlNode.h"

// An attribute of an element: a name with its namespace and a text value.
struct COpcXmlQualifiedName
{
    COpcSharedString name;          // the local (base) name
    COpcSharedString namespaceUri;  // empty when the name has no namespace
};

// One DOM attribute, or the null attribute (made from a node that is not an
// attribute). Every accessor of the null attribute gives the empty string.
class COpcXmlAttribute : public COpcXmlNodeRef<IXMLDOMAttribute, IID_IXMLDOMAttribute>
{
public:
    COpcXmlAttribute() = default;
    explicit COpcXmlAttribute(IUnknown* node) : COpcXmlNodeRef(node) {}
    COpcXmlAttribute& operator=(IUnknown* node)
    {
        Assign(node);
        return *this;
    }

    COpcSharedString GetName() const;       // qualified: prefix, colon and base name
    COpcSharedString GetPrefix() const;
    COpcSharedString GetNamespace() const;
    COpcSharedString GetBaseName() const;
    COpcSharedString GetValue() const;
    COpcXmlQualifiedName GetQualifiedName() const;
};
