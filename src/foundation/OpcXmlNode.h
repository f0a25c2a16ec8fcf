#pragma once

#include <windows.h>
#include <msxml2.h>

#include "foundation/OpcComPtr.h"

// Small DOM helpers shared by the document, element and attribute wrappers.

// The node's interface `iid`, or null when there is no node or it has no such interface.
template <class T>
COpcComPtr<T> OpcQueryNode(IUnknown* node, REFIID iid)
{
    COpcComPtr<T> result;
    if (node != nullptr) node->QueryInterface(iid, reinterpret_cast<void**>(result.ReleaseAndGetAddressOf()));
    return result;
}

inline bool OpcIsElementNode(IXMLDOMNode* node)
{
    DOMNodeType type = NODE_INVALID;
    return node != nullptr && SUCCEEDED(node->get_nodeType(&type)) && type == NODE_ELEMENT;
}

// One reference on a DOM node through its interface TInterface (iid), or none:
// the null wrapper. Made from any node; a node without that interface gives the
// null wrapper. The element and attribute wrappers build on it.
template <class TInterface, const IID& iid>
class COpcXmlNodeRef
{
public:
    COpcXmlNodeRef() = default;
    explicit COpcXmlNodeRef(IUnknown* node) { Assign(node); }

    bool IsNull() const { return !m_node; }
    explicit operator bool() const { return !IsNull(); }
    TInterface* GetInterface() const { return m_node.Get(); }

protected:
    void Assign(IUnknown* node) { m_node = OpcQueryNode<TInterface>(node, iid); }

private:
    COpcComPtr<TInterface> m_node;
};
