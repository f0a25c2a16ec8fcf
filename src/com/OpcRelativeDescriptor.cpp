/*
 * Converts a self-relative security descriptor, one block of bytes with offsets in place of
 * pointers, into parts that can be edited, and back again. A caller starts with InitializeNew or
 * Parse, edits the entries reached through Dacl and ends with Serialize, which lays out a new
 * block. Parsing checks offsets and lengths against the bytes available before it follows them.
 * Access control entries stay raw bytes and the SACL one raw block, so kinds not interpreted here
 * are carried over unchanged. A failed Parse can leave some parts filled, so the object is to be
 * used after ERROR_SUCCESS only.
 */
#include "com/OpcRelativeDescriptor.h"

#include <cstring>

namespace
{

// Revision and resource control take a byte each, the control bits two, and the four offsets 16:
// 20 in all.
const DWORD kDescriptorHeaderSize = 20;  // SECURITY_DESCRIPTOR_RELATIVE
const DWORD kAclHeaderSize = sizeof(ACL);
const DWORD kAceHeaderSize = sizeof(ACE_HEADER);
const DWORD kSidOffsetInAce = kAceHeaderSize + sizeof(DWORD);  // header, then the mask
const DWORD kMaxAclSize = 0xFFFC;                                // a WORD, kept DWORD-aligned
const BYTE kMaxSidSubAuthorities = 15;

WORD ReadWord(const BYTE* data)
{
    // Copied rather than read through a cast pointer, because the bytes may sit at an unaligned
    // address.
    WORD value;
    std::memcpy(&value, data, sizeof(value));
    return value;
}

DWORD ReadDword(const BYTE* data)
{
    DWORD value;
    std::memcpy(&value, data, sizeof(value));
    return value;
}

void WriteWord(BYTE* data, WORD value) { std::memcpy(data, &value, sizeof(value)); }
void WriteDword(BYTE* data, DWORD value) { std::memcpy(data, &value, sizeof(value)); }

// The length of the SID at the front of the bytes, 0 when it does not fit or
// is malformed.
DWORD SidLengthAt(const BYTE* data, DWORD available)
{
    const DWORD fixed = 8;  // revision, count, authority
    // The length is tested first, so the count in data[1] is not read from a block too short to
    // hold it.
    if (available < fixed || data[0] != SID_REVISION || data[1] > kMaxSidSubAuthorities) return 0;
    // Two sub-authorities, as in S-1-5-32-544, give 8 + 4 * 2 = 16 bytes.
    const DWORD length = fixed + 4u * data[1];
    return length <= available ? length : 0;
}

// These types place the SID right after the mask. Object entries put flags and GUIDs in between,
// so reading a SID at the same offset would misread them.
bool HasStandardLayout(BYTE type)
{
    return type == ACCESS_ALLOWED_ACE_TYPE || type == ACCESS_DENIED_ACE_TYPE || type == SYSTEM_AUDIT_ACE_TYPE ||
           type == SYSTEM_ALARM_ACE_TYPE;
}

// The SID a descriptor's offset points to; an offset of 0 is no SID.
bool ParseSid(const BYTE* data, DWORD size, DWORD offset, COpcSid& sid)
{
    sid = COpcSid();
    if (offset == 0) return true;
    // An offset below 20 would point into the header. One at or past the end would make size -
    // offset wrap or leave nothing to read.
    if (offset < kDescriptorHeaderSize || offset >= size) return false;
    const DWORD length = SidLengthAt(data + offset, size - offset);
    return length != 0 && sid.Assign(const_cast<BYTE*>(data + offset));
}

void Append(std::vector<BYTE>& bytes, const BYTE* data, size_t size) { bytes.insert(bytes.end(), data, data + size); }

} // namespace

// ---- COpcAce ----------------------------------------------------------------

COpcAce COpcAce::Make(BYTE type, DWORD mask, const COpcSid& sid, WORD padding)
{
    COpcAce ace;
    // The 12-byte SID S-1-1-0 without padding gives 8 + 12 = 20. Padding is counted in the stored
    // size and follows the SID as zeros; the flags byte also stays zero, so nothing is inherited.
    const DWORD size = kSidOffsetInAce + sid.GetLength() + padding;
    ace.m_bytes.assign(size, 0);
    ace.m_bytes[0] = type;
    WriteWord(&ace.m_bytes[2], static_cast<WORD>(size));
    WriteDword(&ace.m_bytes[kAceHeaderSize], mask);
    std::memcpy(&ace.m_bytes[kSidOffsetInAce], sid.Get(), sid.GetLength());
    return ace;
}

bool COpcAce::Assign(const BYTE* data, DWORD available)
{
    m_bytes.clear();
    if (available < kAceHeaderSize) return false;
    const WORD size = ReadWord(data + 2);
    // The minimum of a header also guarantees that a loop stepping by this size moves forward.
    if (size < kAceHeaderSize || size > available) return false;
    // Other types are accepted on their size alone and kept as they are.
    if (HasStandardLayout(data[0]))
    {
        if (size < kSidOffsetInAce || SidLengthAt(data + kSidOffsetInAce, size - kSidOffsetInAce) == 0) return false;
    }
    m_bytes.assign(data, data + size);
    return true;
}

DWORD COpcAce::Mask() const
{
    // Tests the length, not the type; an empty or header-only entry reads as mask 0, and SetMask
    // leaves it alone.
    return m_bytes.size() >= kSidOffsetInAce ? ReadDword(&m_bytes[kAceHeaderSize]) : 0;
}

void COpcAce::SetMask(DWORD mask)
{
    if (m_bytes.size() >= kSidOffsetInAce) WriteDword(&m_bytes[kAceHeaderSize], mask);
}

bool COpcAce::HasSid() const
{
    return HasStandardLayout(Type()) && m_bytes.size() > kSidOffsetInAce;
}

bool COpcAce::IsFor(const COpcSid& sid) const
{
    // The comparison gets no length, so it relies on Assign having checked the SID or Make having
    // copied a whole one.
    return HasSid() && sid.Equals(const_cast<BYTE*>(&m_bytes[kSidOffsetInAce]));
}

// ---- COpcAcl ----------------------------------------------------------------

LONG COpcAcl::Parse(const BYTE* data, DWORD available)
{
    m_entries.clear();
    if (available < kAclHeaderSize) return ERROR_INVALID_SECURITY_DESCR;
    const BYTE revision = data[0];
    const WORD size = ReadWord(data + 2);
    const WORD count = ReadWord(data + 4);
    if (revision < MIN_ACL_REVISION || revision > MAX_ACL_REVISION || size < kAclHeaderSize || size > available)
        return ERROR_INVALID_SECURITY_DESCR;

    DWORD position = kAclHeaderSize;
    // Entries are bounded by the list's own size, not by the bytes available. With size 28 and a
    // 20-byte entry, 8 + 20 uses everything up, so a count of 2 fails on the second. Unused bytes
    // after the last entry are not kept.
    for (WORD index = 0; index < count; ++index)
    {
        COpcAce ace;
        if (!ace.Assign(data + position, size - position)) return ERROR_INVALID_SECURITY_DESCR;
        position += static_cast<DWORD>(ace.Bytes().size());
        m_entries.push_back(ace);
    }
    m_revision = revision;
    return ERROR_SUCCESS;
}

LONG COpcAcl::Serialize(std::vector<BYTE>& bytes) const
{
    size_t size = kAclHeaderSize;
    for (const COpcAce& ace : m_entries) size += ace.Bytes().size();
    // Checked before the casts to WORD, which would silently wrap. With 20-byte entries 3276 fit
    // (65528 bytes) and 3277 do not (65548).
    if (size > kMaxAclSize || m_entries.size() > 0xFFFF) return ERROR_ALLOTTED_SPACE_EXCEEDED;

    bytes.assign(kAclHeaderSize, 0);
    bytes.reserve(size);
    bytes[0] = m_revision;
    WriteWord(&bytes[2], static_cast<WORD>(size));
    WriteWord(&bytes[4], static_cast<WORD>(m_entries.size()));
    for (const COpcAce& ace : m_entries) Append(bytes, ace.Bytes().data(), ace.Bytes().size());
    return ERROR_SUCCESS;
}

// ---- COpcRelativeDescriptor ---------------------------------------------------

void COpcRelativeDescriptor::InitializeNew(const COpcSid& ownerAndGroup)
{
    *this = COpcRelativeDescriptor();
    m_owner = ownerAndGroup;
    m_group = ownerAndGroup;
    // A DACL that is present but has no entries grants nobody access, so the caller has to add
    // some.
    m_daclPresent = true;
}

LONG COpcRelativeDescriptor::Parse(const BYTE* data, DWORD size)
{
    *this = COpcRelativeDescriptor();
    if (data == nullptr || size < kDescriptorHeaderSize || data[0] != SECURITY_DESCRIPTOR_REVISION)
        return ERROR_INVALID_SECURITY_DESCR;
    const WORD control = ReadWord(data + 2);
    // An absolute descriptor holds pointers where the offsets are read below.
    if ((control & SE_SELF_RELATIVE) == 0) return ERROR_INVALID_SECURITY_DESCR;
    const DWORD ownerOffset = ReadDword(data + 4);
    const DWORD groupOffset = ReadDword(data + 8);
    const DWORD saclOffset = ReadDword(data + 12);
    const DWORD daclOffset = ReadDword(data + 16);

    if (!ParseSid(data, size, ownerOffset, m_owner) || !ParseSid(data, size, groupOffset, m_group))
        return ERROR_INVALID_SECURITY_DESCR;

    if ((control & SE_SACL_PRESENT) != 0 && saclOffset != 0)
    {
        // Parsed just to validate it; the original bytes are what is kept.
        COpcAcl sacl;
        if (saclOffset < kDescriptorHeaderSize || saclOffset >= size ||
            sacl.Parse(data + saclOffset, size - saclOffset) != ERROR_SUCCESS)
            return ERROR_INVALID_SECURITY_DESCR;
        // The length comes from the SACL's own size field, which the parse above has held within
        // the block.
        m_sacl.assign(data + saclOffset, data + saclOffset + ReadWord(data + saclOffset + 2));
    }

    m_daclPresent = (control & SE_DACL_PRESENT) != 0;
    // Present with offset 0 is a null DACL, which lets everyone in, the opposite of an empty one.
    m_daclNull = m_daclPresent && daclOffset == 0;
    if (m_daclPresent && !m_daclNull)
    {
        if (daclOffset < kDescriptorHeaderSize || daclOffset >= size ||
            m_dacl.Parse(data + daclOffset, size - daclOffset) != ERROR_SUCCESS)
            return ERROR_INVALID_SECURITY_DESCR;
    }
    m_resourceControl = data[1];
    m_control = control;
    return ERROR_SUCCESS;
}

COpcAcl& COpcRelativeDescriptor::Dacl()
{
    // Calling this changes the descriptor even if nothing is added: a missing or null DACL, which
    // restricted nobody, becomes an empty one that admits nobody.
    if (!m_daclPresent || m_daclNull) m_dacl = COpcAcl();
    m_daclPresent = true;
    m_daclNull = false;
    return m_dacl;
}

LONG COpcRelativeDescriptor::Serialize(std::vector<BYTE>& bytes) const
{
    std::vector<BYTE> dacl;
    if (HasDacl())
    {
        // Done first, so a list that is too large returns before the caller's bytes are touched.
        const LONG error = m_dacl.Serialize(dacl);
        if (error != ERROR_SUCCESS) return error;
    }

    WORD control = static_cast<WORD>(m_control | SE_SELF_RELATIVE);
    // The DACL is now set explicitly, so the mark of a default one is removed.
    if (HasDacl()) control = static_cast<WORD>((control | SE_DACL_PRESENT) & ~SE_DACL_DEFAULTED);

    bytes.assign(kDescriptorHeaderSize, 0);
    bytes[0] = SECURITY_DESCRIPTOR_REVISION;
    bytes[1] = m_resourceControl;
    WriteWord(&bytes[2], control);
    // The offset is the block's size before the part is appended. Without a SACL, a 28-byte DACL
    // lands at 20, a 12-byte owner at 48 and the group at 60. An empty part keeps offset 0, which
    // Parse reads as not there, or as a null DACL when the present bit is set.
    auto place = [&bytes](DWORD offsetField, const BYTE* part, size_t size) {
        if (size == 0) return;
        WriteDword(&bytes[offsetField], static_cast<DWORD>(bytes.size()));
        Append(bytes, part, size);
    };
    place(12, m_sacl.data(), m_sacl.size());
    place(16, dacl.data(), dacl.size());
    place(4, static_cast<const BYTE*>(m_owner.Get()), m_owner.GetLength());
    place(8, static_cast<const BYTE*>(m_group.Get()), m_group.GetLength());
    return ERROR_SUCCESS;
}
