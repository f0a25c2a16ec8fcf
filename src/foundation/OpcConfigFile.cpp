/*
 * Loads a server's XML configuration and decides whether it names a server, could be completed, or
 * must be refused. Load clears the earlier verdict, then checks path, parse, root name and section
 * in that order; the first failure becomes the problem phrase through Refuse. A root without a
 * section is accepted only if IsEmptyConfiguration finds no content, and that result, kept in
 * m_empty, is what later lets RecordSelfRegInfo write.
 */
#include "foundation/OpcConfigFile.h"

#include "foundation/OpcBstr.h"

#include <string>

const WCHAR COpcConfigFile::kRootName[] = L"Configuration";

namespace
{

COpcSharedString Number(long value)
{
    return COpcSharedString(std::to_wstring(value).c_str());
}

// White space between elements is no content: an empty document may be laid out.
bool IsBlankText(IXMLDOMNode* node)
{
    COpcBstr text;
    // Text that cannot be read counts as content, so a doubtful file is refused rather than
    // written to.
    if (FAILED(node->get_text(text.ReleaseAndGetAddressOf()))) return false;
    return text.ToString().Trim().IsEmpty();
}

} // namespace

bool COpcConfigFile::Load(const COpcSharedString& path)
{
    m_path = path;
    m_problem = COpcSharedString();
    m_hasSelfRegInfo = false;
    m_empty = false;
    if (path.IsEmpty()) return Refuse(L"has no path: the executable's name is not available");
    if (!m_document.Load(path)) return DescribeLoadFailure();

    const COpcXmlElement root = m_document.GetRoot();
    if (root.IsNull()) return Refuse(L"has no root element");
    const COpcSharedString rootName = root.GetName();
    if (rootName != kRootName)
    {
        return Refuse(L"is not a server configuration: its root element is <" + rootName + L">, where <" +
                      kRootName + L"> is expected");
    }

    const COpcXmlElement section = COpcSelfRegInfo::FindSection(root);
    if (section.IsNull())
    {
        m_empty = IsEmptyConfiguration();
        if (!m_empty) return Refuse(L"has no SelfRegInfo section in its <Configuration> element");
        return true;
    }
    COpcSharedString fields;
    if (!m_selfRegInfo.Read(section, fields)) return Refuse(L"has an unusable SelfRegInfo section: " + fields);
    m_hasSelfRegInfo = true;
    return true;
}

bool COpcConfigFile::Refuse(const COpcSharedString& problem)
{
    // The constant false lets callers store the reason and leave in one return statement.
    m_problem = problem;
    return false;
}

bool COpcConfigFile::DescribeLoadFailure()
{
    const DWORD attributes = GetFileAttributesW(m_path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
    {
        // Read at once, before another Windows call can replace the thread's error code.
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Refuse(L"does not exist");
        return Refuse(L"cannot be opened (Windows error " + Number(static_cast<long>(error)) + L")");
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Refuse(L"is a folder, not a file");

    const OpcXmlLoadError& error = m_document.GetLoadError();
    COpcSharedString problem(L"is not well-formed XML");
    if (!error.reason.IsEmpty()) problem += L"; the parser says \"" + error.reason + L"\"";
    if (error.line > 0)
    {
        problem += L" at line " + Number(error.line);
        if (error.column > 0) problem += L", column " + Number(error.column);
    }
    return Refuse(problem);
}

bool COpcConfigFile::IsEmptyConfiguration() const
{
    const COpcXmlElement root = m_document.GetRoot();
    if (root.IsNull()) return false;
    COpcComPtr<IXMLDOMNode> child;
    // Attributes are not child nodes in the DOM, so a root that has options but no children still
    // counts as empty.
    if (FAILED(root.GetInterface()->get_firstChild(child.ReleaseAndGetAddressOf()))) return false;
    while (child)
    {
        DOMNodeType type = NODE_INVALID;
        if (FAILED(child->get_nodeType(&type))) return false;
        // Comments and processing instructions say nothing the library reads.
        const bool content = (type != NODE_COMMENT && type != NODE_PROCESSING_INSTRUCTION) &&
                             !((type == NODE_TEXT || type == NODE_CDATA_SECTION) && IsBlankText(child.Get()));
        if (content) return false;
        // A second pointer is needed: passing child itself would release the node before
        // get_nextSibling ran on it.
        COpcComPtr<IXMLDOMNode> next;
        if (FAILED(child->get_nextSibling(next.ReleaseAndGetAddressOf()))) return false;
        child = std::move(next);
    }
    return true;
}

bool COpcConfigFile::RecordSelfRegInfo(const COpcSelfRegInfo& info)
{
    // Both flags come from Load, so before a successful Load of an empty configuration this writes
    // nothing.
    if (!m_empty || m_hasSelfRegInfo) return false;
    COpcXmlElement root = m_document.GetRoot();
    info.Write(root);
    return m_document.Save();
}
