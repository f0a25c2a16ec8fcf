#pragma once

#include <windows.h>
#include <msxml2.h>

#include "foundation/OpcComPtr.h"
#include "foundation/OpcSharedString.h"

// An attribute of an element: a name with its namespace and a text value.
struct COpcXmlQualifiedName
{
    COpcSharedString name;          // the local (base) name
    COpcSharedString namespaceUri;  // empty when the name has no namespace
};

// One DOM attribute, or the null attribute. Made from any node: a node that is not
// an attribute gives the null attribute. Every accessor of the null attribute gives
// the empty string.
class COpcXmlAttribute
{
public:
    COpcXmlAttribute() = default;
    explicit COpcXmlAttribute(IUnknown* node) { Assign(node); }
    COpcXmlAttribute& operator=(IUnknown* node)
    {
        Assign(node);
        return *this;
    }

    bool IsNull() const { return !m_attribute; }
    explicit operator bool() const { return !IsNull(); }
    IXMLDOMAttribute* GetInterface() const { return m_attribute.Get(); }

    COpcSharedString GetName() const;       // qualified: prefix, colon and base name
    COpcSharedString GetPrefix() const;
    COpcSharedString GetNamespace() const;
    COpcSharedString GetBaseName() const;
    COpcSharedString GetValue() const;
    COpcXmlQualifiedName GetQualifiedName() const;

private:
    void Assign(IUnknown* node);

    COpcComPtr<IXMLDOMAttribute> m_attribute;
};
