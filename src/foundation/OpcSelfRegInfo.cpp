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

COpcSharedString ReadText(const COpcXmlElement& section, const WCHAR* name)
{
    return section.FindChild(name).GetText();
}

// A missing child, text that is not the braced form and the zero GUID all fail.
bool ReadGuid(const COpcXmlElement& section, const WCHAR* name, GUID& guid)
{
    return section.FindChild(name).GetText(guid) && !IsEqualGUID(guid, GUID_NULL);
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
    vendorName = ReadText(section, kVendorName);
    applicationName = ReadText(section, kApplicationName);
    applicationDescription = ReadText(section, kApplicationDescription);
    className = ReadText(section, kClassName);
    classDescription = ReadText(section, kClassDescription);
    classVersion = ReadText(section, kClassVersion);
    const bool appIdValid = ReadGuid(section, kAppId, appId);
    const bool clsidValid = ReadGuid(section, kClsid, clsid);

    if (vendorName.IsEmpty() || !appIdValid || className.IsEmpty() || !clsidValid) return false;
    if (applicationName.IsEmpty()) applicationName = className;
    if (applicationDescription.IsEmpty()) applicationDescription = classDescription;
    return true;
}

void COpcSelfRegInfo::Write(COpcXmlElement& root) const
{
    if (root.IsNull()) return;
    COpcComPtr<IXMLDOMDocument> owner;
    if (FAILED(root.GetInterface()->get_ownerDocument(owner.ReleaseAndGetAddressOf())) || !owner) return;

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
    root.InsertFirst(section);
}
