#pragma once

#include <windows.h>

#include "foundation/OpcSharedString.h"
#include "foundation/OpcXmlElement.h"

// The server identity held by the configuration file's self-registration
// section: the root's child element named exactly "SelfRegInfo", whose
// children carry one text each.
class COpcSelfRegInfo
{
public:
    // The namespace the section is written in (its default namespace).
    static const WCHAR kNamespaceUri[];
    static const WCHAR kSectionName[];

    COpcSharedString vendorName;
    COpcSharedString applicationName;
    COpcSharedString applicationDescription;
    GUID appId = GUID_NULL;
    COpcSharedString className;
    COpcSharedString classDescription;
    COpcSharedString classVersion;
    CLSID clsid = GUID_NULL;

    // The section of the root; the null element when it has none.
    static COpcXmlElement FindSection(const COpcXmlElement& root);

    // Reads the section's children (a missing one reads as empty) and applies
    // the fall-backs: an empty application name takes the class name, an
    // empty application description the class description. False when the
    // section cannot identify a server: no vendor or class name, or an AppID
    // or CLSID that is not a braced, non-zero GUID. The problem then names
    // every such field and what is wrong with it ("VendorName is missing; ...").
    bool Read(const COpcXmlElement& section, COpcSharedString& problem);
    bool Read(const COpcXmlElement& section);

    // Writes these values as a new section, inserted as the root's first
    // child. Single steps that fail are skipped: the section is best effort.
    void Write(COpcXmlElement& root) const;
};
