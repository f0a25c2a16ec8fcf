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
