/*
 * Reads an attribute's names and value from the DOM as shared strings; the names are plain BSTR
 * properties, while the value arrives as a VARIANT and is converted to text first.
 */
#include "foundation/OpcXmlAttribute.h"

#include "foundation/OpcBstr.h"
#include "foundation/OpcVariant.h"

COpcSharedString COpcXmlAttribute::GetName() const
{
    return OpcReadBstrProperty(GetInterface(), &IXMLDOMNode::get_nodeName);
}

COpcSharedString COpcXmlAttribute::GetPrefix() const
{
    return OpcReadBstrProperty(GetInterface(), &IXMLDOMNode::get_prefix);
}

COpcSharedString COpcXmlAttribute::GetNamespace() const
{
    return OpcReadBstrProperty(GetInterface(), &IXMLDOMNode::get_namespaceURI);
}

COpcSharedString COpcXmlAttribute::GetBaseName() const
{
    return OpcReadBstrProperty(GetInterface(), &IXMLDOMNode::get_baseName);
}

COpcSharedString COpcXmlAttribute::GetValue() const
{
    if (IsNull()) return COpcSharedString();
    VARIANT value;
    VariantInit(&value);
    COpcSharedString text;
    // Converting in place keeps the value on failure, so ClearVariant below releases it either
    // way; the text is built before that, while the BSTR still exists.
    if (SUCCEEDED(GetInterface()->get_value(&value)) && SUCCEEDED(ConvertVariant(&value, &value, 0, VT_BSTR)) &&
        V_VT(&value) == VT_BSTR)
    {
        text = COpcSharedString(static_cast<const WCHAR*>(V_BSTR(&value)));
    }
    ClearVariant(&value);
    return text;
}

COpcXmlQualifiedName COpcXmlAttribute::GetQualifiedName() const
{
    return {GetBaseName(), GetNamespace()};
}
