/*
 * Moves the server's identity between the configuration XML and the fields of COpcSelfRegInfo.
 * FindSection locates the section, Read takes its children into the fields, and Write builds a new
 * section from them. Reading and writing share the same element names, so changing one of these
 * constants affects both directions. Read goes through all fields before it gives its verdict, so
 * that one message can cover every problem.
 */
#include "foundation/OpcSelfRegInfo.h"

#include "foundation/OpcComPtr.h"
#include "foundation/OpcXmlDocument.h"

const WCHAR COpcSelfRegInfo::kNamespaceUri[] = L"http://opcfoundation.org/webservices/OPCHDA/ServerConfig";
const WCHAR COpcSelfRegInfo::kSectionName[] = L"SelfRegInfo";

namespace
{

const WCHAR kVendorName[] = L"VendorName";
const WCHAR kApplicationName[] = L"ApplicationName";
const WCHAR kApplicationDescription[] = L"ApplicationDescription";
const WCHAR kAppId[] = L"AppID";
const WCHAR kClassName[] = L"ClassName";
const WCHAR kClassDescription[] = L"ClassDescription";
const WCHAR kClassVersion[] = L"ClassVersion";
const WCHAR kClsid[] = L"CLSID";

const WCHAR kNotAGuid[] = L" is not a GUID in braces, such as {3D8CB576-C914-4860-B161-7DAD0B4025CD}";

// Collects what makes a section unusable, one phrase per field.
class CFieldProblems
{
public:
    // The phrase follows the name or the quoted text directly, so it must bring its own leading
    // space. A missing vendor name and an AppID of abc give: VendorName is missing; AppID "abc" is
    // not a GUID...
    void Add(const WCHAR* field, const WCHAR* what, const COpcSharedString& text = COpcSharedString())
    {
        if (!m_text.IsEmpty()) m_text += L"; ";
        m_text += field;
        if (!text.IsEmpty()) m_text += COpcSharedString(L" \"") + text + L"\"";
        m_text += what;
    }

    bool IsEmpty() const { return m_text.IsEmpty(); }
    const COpcSharedString& Text() const { return m_text; }

private:
    COpcSharedString m_text;
};

COpcSharedString ReadText(const COpcXmlElement& section, const WCHAR* name)
{
    return section.FindChild(name).GetText();
}

// A text the server cannot be named without.
COpcSharedString ReadRequiredText(const COpcXmlElement& section, const WCHAR* name, CFieldProblems& problems)
{
    const COpcXmlElement child = section.FindChild(name);
    // Taken before the null test, so this relies on a null element giving an empty text. IsNull
    // then tells a missing child from an empty one in the message.
    const COpcSharedString text = child.GetText();
    if (child.IsNull()) problems.Add(name, L" is missing");
    else if (text.IsEmpty()) problems.Add(name, L" is empty");
    return text;
}

// A missing child, text that is not the braced form and the zero GUID all fail.
bool ReadGuid(const COpcXmlElement& section, const WCHAR* name, GUID& guid, CFieldProblems& problems)
{
    const COpcXmlElement child = section.FindChild(name);
    const COpcSharedString text = child.GetText();
    guid = GUID_NULL;
    // The cases exclude one another, so a field adds at most one phrase. In each failing case guid
    // is left as the zero GUID.
    if (child.IsNull()) problems.Add(name, L" is missing");
    else if (!text.ParseGuid(guid)) problems.Add(name, kNotAGuid, text);
    else if (IsEqualGUID(guid, GUID_NULL)) problems.Add(name, L" is the zero GUID");
    else return true;
    return false;
}

void AddText(COpcXmlElement& section, const WCHAR* name, const COpcSharedString& text)
{
    section.AddChild(name).SetText(text);
}

void AddGuid(COpcXmlElement& section, const WCHAR* name, const GUID& guid)
{
    section.AddChild(name).SetText(guid);
}

} // namespace

COpcXmlElement COpcSelfRegInfo::FindSection(const COpcXmlElement& root)
{
    return root.FindChild(kSectionName);
}

bool COpcSelfRegInfo::Read(const COpcXmlElement& section)
{
    COpcSharedString problem;
    return Read(section, problem);
}

bool COpcSelfRegInfo::Read(const COpcXmlElement& section, COpcSharedString& problem)
{
    CFieldProblems problems;
    // The fields are overwritten as they are read. After a false result they hold what the section
    // gave, without the fall-backs.
    vendorName = ReadRequiredText(section, kVendorName, problems);
    applicationName = ReadText(section, kApplicationName);
    applicationDescription = ReadText(section, kApplicationDescription);
    ReadGuid(section, kAppId, appId, problems);
    className = ReadRequiredText(section, kClassName, problems);
    classDescription = ReadText(section, kClassDescription);
    classVersion = ReadText(section, kClassVersion);
    ReadGuid(section, kClsid, clsid, problems);

    problem = problems.Text();
    if (!problems.IsEmpty()) return false;
    // The fall-backs have to wait until here, because the class name and description are read
    // after the application fields they stand in for.
    if (applicationName.IsEmpty()) applicationName = className;
    if (applicationDescription.IsEmpty()) applicationDescription = classDescription;
    return true;
}

void COpcSelfRegInfo::Write(COpcXmlElement& root) const
{
    // The interface is dereferenced below, so a null root has to leave first.
    if (root.IsNull()) return;
    COpcComPtr<IXMLDOMDocument> owner;
    if (FAILED(root.GetInterface()->get_ownerDocument(owner.ReleaseAndGetAddressOf())) || !owner) return;

    // MSXML nodes are created through a document; using the root's own one makes the section
    // belong to the tree it will join.
    COpcXmlElement section = COpcXmlDocument(owner.Get()).CreateElement(kSectionName, kNamespaceUri);
    if (section.IsNull()) return;

    AddText(section, kVendorName, vendorName);
    AddText(section, kApplicationName, applicationName);
    AddText(section, kApplicationDescription, applicationDescription);
    AddGuid(section, kAppId, appId);
    AddText(section, kClassName, className);
    AddText(section, kClassDescription, classDescription);
    AddText(section, kClassVersion, classVersion);
    AddGuid(section, kClsid, clsid);
    // Inserted last, so the early returns above leave the root unchanged.
    root.InsertFirst(section);
}
