#pragma once

// A self-relative security descriptor as stored in a registry value, read
// with every offset and size checked against the bytes there are, edited as
// owned parts and written back in the same form.

#include <windows.h>

#include <vector>

#include "com/OpcSecurityDescriptor.h"

// One access control entry, kept as its bytes so that kinds we do not edit
// pass through unchanged.
class COpcAce
{
public:
    // An allow or deny entry (or any type with the standard layout) for the
    // SID; padding bytes follow the SID, as some stored entries have them.
    static COpcAce Make(BYTE type, DWORD mask, const COpcSid& sid, WORD padding = 0);

    // Checks the entry at the front of the bytes; false when it does not fit.
    bool Assign(const BYTE* data, DWORD available);

    BYTE Type() const { return m_bytes[0]; }
    BYTE Flags() const { return m_bytes[1]; }
    DWORD Mask() const;
    void SetMask(DWORD mask);

    // Allow, deny and audit entries of the standard layout carry a SID.
    bool HasSid() const;
    bool IsFor(const COpcSid& sid) const;

    const std::vector<BYTE>& Bytes() const { return m_bytes; }

private:
    std::vector<BYTE> m_bytes;
};

// An access control list as its entries, in order.
class COpcAcl
{
public:
    // ERROR_INVALID_SECURITY_DESCR when the list does not fit the bytes.
    LONG Parse(const BYTE* data, DWORD available);

    std::vector<COpcAce>& Entries() { return m_entries; }
    const std::vector<COpcAce>& Entries() const { return m_entries; }

    // ERROR_ALLOTTED_SPACE_EXCEEDED when the list outgrows what an ACL can hold.
    LONG Serialize(std::vector<BYTE>& bytes) const;

private:
    BYTE m_revision = ACL_REVISION;
    std::vector<COpcAce> m_entries;
};

class COpcRelativeDescriptor
{
public:
    // A new descriptor: the SID as owner and group, an empty DACL.
    void InitializeNew(const COpcSid& ownerAndGroup);

    // ERROR_INVALID_SECURITY_DESCR unless the bytes are one whole
    // self-relative descriptor.
    LONG Parse(const BYTE* data, DWORD size);

    // A DACL that is present but null admits everyone to everything.
    bool HasNullDacl() const { return m_daclPresent && m_daclNull; }
    bool HasDacl() const { return m_daclPresent && !m_daclNull; }

    // The DACL to edit; an absent one becomes present and empty.
    COpcAcl& Dacl();

    // Header, SACL, DACL, owner, group, in that order.
    LONG Serialize(std::vector<BYTE>& bytes) const;

private:
    BYTE m_resourceControl = 0;
    WORD m_control = SE_SELF_RELATIVE;
    COpcSid m_owner;
    COpcSid m_group;
    std::vector<BYTE> m_sacl;  // kept as stored
    bool m_daclPresent = false;
    bool m_daclNull = false;
    COpcAcl m_dacl;
};
