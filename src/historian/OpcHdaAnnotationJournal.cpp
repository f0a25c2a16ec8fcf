/*
 * Keeps annotation records in a binary file that grows at its end, and restores them through Load.
 * Load reads the whole file, decodes it record by record, gets past damage by searching for the
 * next magic, and keeps what fits the store's bounds in m_pending, grouped by item ID. TakeRecords
 * hands an item its records along with the store places claimed for them; the destructor gives
 * back the places of those not taken. Append encodes new records into one buffer and writes it at
 * the end of the file, cutting the file back when the write fails.
 */
#include "historian/OpcHdaAnnotationJournal.h"

#include "historian/OpcHdaItem.h"
#include "historian/OpcHdaText.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace
{

const char* const kReportPrefix = "opchda: the annotation journal";

// ---- little-endian fields ---------------------------------------------------------

void PutU32(std::string& out, DWORD value)
{
    // Shifts out the low byte first, whatever the machine's byte order: 0x01020304 is stored as 04
    // 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void PutU64(std::string& out, ULONGLONG value)
{
    PutU32(out, static_cast<DWORD>(value));
    PutU32(out, static_cast<DWORD>(value >> 32));
}

// A count of 16-bit units, then the units, without a terminator: "ok" takes 4 + 4 = 8 bytes.
void PutText(std::string& out, const std::wstring& text)
{
    PutU32(out, static_cast<DWORD>(text.size()));
    for (wchar_t unit : text)
    {
        out.push_back(static_cast<char>(unit & 0xFF));
        out.push_back(static_cast<char>((unit >> 8) & 0xFF));
    }
}

// Reads fields from a bounded stretch; every read checks what is left.
class CFieldReader
{
public:
    // Neither copies the data nor checks offset and size against it: the stretch must lie inside a
    // string that outlives the reader.
    CFieldReader(const std::string& data, size_t offset, size_t size)
        : m_data(reinterpret_cast<const BYTE*>(data.data()) + offset), m_left(size)
    {
    }

    bool U32(DWORD& value)
    {
        if (m_left < 4) return false;
        // The top byte is widened to DWORD before the shift, since a BYTE promotes to int and a
        // value of 0x80 or more would reach the sign bit.
        value = m_data[0] | (m_data[1] << 8) | (m_data[2] << 16) | (static_cast<DWORD>(m_data[3]) << 24);
        Skip(4);
        return true;
    }

    bool U64(ULONGLONG& value)
    {
        DWORD low = 0, high = 0;
        if (!U32(low) || !U32(high)) return false;
        value = (static_cast<ULONGLONG>(high) << 32) | low;
        return true;
    }

    bool Text(std::wstring& text)
    {
        DWORD units = 0;
        // Comparing with half of what is left, instead of doubling units, cannot overflow, and it
        // keeps a wrong count from sizing the string beyond the data.
        if (!U32(units) || units > m_left / 2) return false;
        text.resize(units);
        for (DWORD i = 0; i < units; ++i) text[i] = static_cast<wchar_t>(m_data[2 * i] | (m_data[2 * i + 1] << 8));
        Skip(2 * static_cast<size_t>(units));
        return true;
    }

    bool AtEnd() const { return m_left == 0; }

private:
    void Skip(size_t size)
    {
        m_data += size;
        m_left -= size;
    }

    const BYTE* m_data;
    size_t m_left;
};

const std::string& MagicBytes()
{
    // Built with PutU32, so the bytes stand in the order they have in the file and can be searched
    // for directly.
    static const std::string magic = [] {
        std::string bytes;
        PutU32(bytes, OpcHdaJournalFormat::MAGIC);
        return bytes;
    }();
    return magic;
}

// The bytes from offset (as many as there are, up to four) are the magic's.
bool StartsLikeRecord(const std::string& data, size_t offset)
{
    const size_t available = data.size() - offset < 4 ? data.size() - offset : 4;
    return data.compare(offset, available, MagicBytes(), 0, available) == 0;
}

// Needs four bytes at offset; Decode makes sure of them before each call.
DWORD ReadU32At(const std::string& data, size_t offset)
{
    DWORD value = 0;
    CFieldReader(data, offset, 4).U32(value);
    return value;
}

ULONGLONG FileTimeTicks(const FILETIME& time)
{
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Fits the store: the bounds a client's insert meets hold for what comes back.
bool IsWithinBounds(const OpcHdaAnnotationRecord& record)
{
    return record.text.size() <= OPCHDA_MAX_ANNOTATION_TEXT && record.user.size() <= OPCHDA_MAX_ANNOTATION_USER &&
           !record.itemId.empty();
}

std::string Narrow(const std::wstring& text)
{
    std::string narrow;
    // With -1 as the length, the size includes the terminator: 1 means an empty text and 0 a
    // failed conversion, and both give the empty string. The second call needs room for the
    // terminator, which the last resize drops.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (size > 1)
    {
        narrow.resize(static_cast<size_t>(size));
        ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &narrow[0], size, nullptr, nullptr);
        narrow.resize(static_cast<size_t>(size - 1));
    }
    return narrow;
}

// The whole file, or false with the Win32 error (a missing file is empty).
bool ReadWholeFile(const std::wstring& path, std::string& data, DWORD& error)
{
    // Sharing write access lets the file be read while a journal holds it open for appending.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        error = ::GetLastError();
        // A missing file returns true with error still set; Load looks at error only on false, so
        // this does not count as a read error.
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    bool read = true;
    char buffer[65536];
    for (;;)
    {
        DWORD got = 0;
        if (!::ReadFile(file, buffer, sizeof(buffer), &got, nullptr))
        {
            error = ::GetLastError();
            read = false;
            break;
        }
        if (got == 0) break;
        data.append(buffer, got);
    }
    ::CloseHandle(file);
    return read;
}

} // namespace

// ---- record format --------------------------------------------------------------------

DWORD OpcHdaJournalFormat::Crc32(const BYTE* data, size_t size, DWORD crc)
{
    // Inverting on entry undoes the inversion on return, so passing one stretch's result as crc
    // continues the sum over the next.
    crc = ~crc;
    for (size_t i = 0; i < size; ++i)
    {
        crc ^= data[i];
        // The mask is all ones when the low bit is set and 0 otherwise, which applies the
        // polynomial without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Appends magic, body length, body and checksum to out, so a record takes 12 bytes more than its
// body. Item "A_B" with text "ok" and no user has a body of 4 + 8 + 8 + 10 + 8 + 4 = 42 bytes and
// takes 54.
void OpcHdaJournalFormat::Encode(const OpcHdaAnnotationRecord& record, std::string& out)
{
    std::string body;
    PutU32(body, VERSION);
    PutU64(body, record.timestamp);
    PutU64(body, FileTimeTicks(record.annotationTime));
    PutText(body, record.itemId);
    PutText(body, record.text);
    PutText(body, record.user);

    std::string checked;
    PutU32(checked, static_cast<DWORD>(body.size()));
    checked += body;

    PutU32(out, MAGIC);
    out += checked;
    // Covers the length as well as the body, but not the magic, which Decode compares on its own.
    PutU32(out, Crc32(reinterpret_cast<const BYTE*>(checked.data()), checked.size()));
}

// Judges what starts at offset, which must not lie past the end of data. size is set only for
// Verdict::Record; with Corrupt, record may already hold some of the fields and must not be used.
OpcHdaJournalFormat::Verdict OpcHdaJournalFormat::Decode(const std::string& data, size_t offset,
                                                         OpcHdaAnnotationRecord& record, size_t& size)
{
    const size_t left = data.size() - offset;
    // A tail too short for a whole record, that starts as one does, is a
    // record the writer did not finish.
    if (left < 12) return StartsLikeRecord(data, offset) ? Verdict::Torn : Verdict::Corrupt;
    if (ReadU32At(data, offset) != MAGIC) return Verdict::Corrupt;
    const DWORD length = ReadU32At(data, offset + 4);
    // Without this bound, a damaged length field could pass for a very long record that is merely
    // torn.
    if (length > MAX_BODY) return Verdict::Corrupt;
    const size_t whole = 12 + static_cast<size_t>(length);
    if (left < whole) return Verdict::Torn;

    const BYTE* checked = reinterpret_cast<const BYTE*>(data.data()) + offset + 4;
    if (Crc32(checked, 4 + static_cast<size_t>(length)) != ReadU32At(data, offset + 8 + length))
    {
        return Verdict::Corrupt;
    }

    // The fields are read only once the checksum holds, and they must fill the body exactly:
    // another version or bytes left over make the record Corrupt.
    CFieldReader body(data, offset + 8, length);
    DWORD version = 0;
    ULONGLONG annotationTime = 0;
    if (!body.U32(version) || version != VERSION || !body.U64(record.timestamp) || !body.U64(annotationTime) ||
        !body.Text(record.itemId) || !body.Text(record.text) || !body.Text(record.user) || !body.AtEnd())
    {
        return Verdict::Corrupt;
    }
    record.annotationTime.dwLowDateTime = static_cast<DWORD>(annotationTime);
    record.annotationTime.dwHighDateTime = static_cast<DWORD>(annotationTime >> 32);
    size = whole;
    return Verdict::Record;
}

// ---- the journal ----------------------------------------------------------------------

COpcHdaAnnotationJournal::COpcHdaAnnotationJournal(const COpcSharedString& path)
    : m_path(OpcTextOf(path)), m_file(INVALID_HANDLE_VALUE), m_pendingCount(0)
{
}

COpcHdaAnnotationJournal::~COpcHdaAnnotationJournal()
{
    CloseFile();
    // TakeRecords lowers m_pendingCount, so places that went out with taken records are not
    // returned here.
    COpcHdaItem::ReturnStorePlaces(static_cast<DWORD>(m_pendingCount));
}

void COpcHdaAnnotationJournal::CloseFile()
{
    if (m_file != INVALID_HANDLE_VALUE) ::CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
}

COpcSharedString COpcHdaAnnotationJournal::PathFor(const COpcSharedString& configPath)
{
    std::wstring path = OpcTextOf(configPath);
    const std::wstring suffix = L".config.xml";
    // The suffix is matched without regard to case and cut: plant.Config.XML gives
    // plant.annotations.journal, while plant.xml gives plant.xml.annotations.journal.
    if (path.size() >= suffix.size() && _wcsicmp(path.c_str() + path.size() - suffix.size(), suffix.c_str()) == 0)
    {
        path.erase(path.size() - suffix.size());
    }
    path += L".annotations.journal";
    return COpcSharedString(path.c_str());
}

// Adds to m_pending and m_report without clearing them, so a second call would restore the same
// records again.
const COpcHdaAnnotationJournal::LoadReport& COpcHdaAnnotationJournal::Load()
{
    // A file too large for memory must not keep the server from starting:
    // what was restored before the lack of memory stays, the rest is reported.
    try
    {
        std::string data;
        DWORD error = 0;
        if (!ReadWholeFile(m_path, data, error))
        {
            m_report.readError = error;
        }
        else
        {
            Parse(data);
        }
    }
    catch (const std::bad_alloc&)
    {
        m_report.readError = ERROR_NOT_ENOUGH_MEMORY;
    }
    try
    {
        Report();
    }
    catch (const std::bad_alloc&)
    {
        // Nothing left to word the report with; the counts stay in GetLoadReport.
    }
    return m_report;
}

void COpcHdaAnnotationJournal::Parse(const std::string& data)
{
    size_t offset = 0;
    bool inDamage = false;
    while (offset < data.size())
    {
        OpcHdaAnnotationRecord record;
        size_t size = 0;
        const OpcHdaJournalFormat::Verdict verdict = OpcHdaJournalFormat::Decode(data, offset, record, size);
        if (verdict == OpcHdaJournalFormat::Verdict::Record)
        {
            // An intact record ends the stretch, so damage after it counts anew, while several
            // false magics within one stretch count once.
            inDamage = false;
            Keep(std::move(record));
            offset += size;
            continue;
        }
        // Damage: the next intact record starts at a later magic, if anywhere.
        if (!inDamage) ++m_report.damaged;
        inDamage = true;
        // Starting one byte on guarantees progress even when the damaged record begins with a
        // magic. The record's own length is not used to skip ahead, since it may be what is
        // damaged; records appended behind a torn one are found this way too.
        const size_t next = data.find(MagicBytes(), offset + 1);
        offset = next == std::string::npos ? data.size() : next;
    }
    // The file ends inside damage: the writer was stopped in a record.
    m_report.tornTail = inDamage;
}

void COpcHdaAnnotationJournal::Keep(OpcHdaAnnotationRecord&& record)
{
    // Copies the item ID into the map as its key, before the record is moved from below.
    std::vector<OpcHdaAnnotationRecord>& records = m_pending[record.itemId];
    if (!IsWithinBounds(record) || records.size() >= OPCHDA_MAX_ANNOTATIONS_PER_ITEM)
    {
        ++m_report.beyondBounds;
        return;
    }
    // Kept first, then counted: a lack of memory leaves no place claimed for nothing.
    records.push_back(std::move(record));
    // When no place can be claimed the record is taken out again, so each pending record stands
    // for one claimed place.
    if (!COpcHdaItem::ClaimStorePlaces(1))
    {
        records.pop_back();
        ++m_report.beyondBounds;
        return;
    }
    ++m_pendingCount;
    ++m_report.restored;
}

// Prints nothing when the file was read and everything in it was restored. The three cases are
// independent, so one load can print several, for instance when memory runs out after a damaged
// stretch.
void COpcHdaAnnotationJournal::Report() const
{
    const std::string path = Narrow(m_path);
    if (m_report.readError != 0)
    {
        fprintf(stderr, "%s \"%s\" cannot be read (Win32 error %lu): %u annotation(s) were restored.\n",
                kReportPrefix, path.c_str(), m_report.readError, static_cast<unsigned>(m_report.restored));
    }
    if (m_report.damaged != 0)
    {
        fprintf(stderr,
                "%s \"%s\" has %u damaged stretch(es)%s; they were skipped and left in the file, %u annotation(s) "
                "were restored.\n",
                kReportPrefix, path.c_str(), static_cast<unsigned>(m_report.damaged),
                m_report.tornTail ? ", the last one a record torn off at the end" : "",
                static_cast<unsigned>(m_report.restored));
    }
    if (m_report.beyondBounds != 0)
    {
        fprintf(stderr, "%s \"%s\" holds %u annotation(s) beyond the store's bounds; they stay in the file but are "
                        "not served.\n",
                kReportPrefix, path.c_str(), static_cast<unsigned>(m_report.beyondBounds));
    }
    fflush(stderr);
}

// The caller takes over the store places of these records: the count drops without the places
// being returned. The entry is erased, so a second call for the same item gives an empty vector.
std::vector<OpcHdaAnnotationRecord> COpcHdaAnnotationJournal::TakeRecords(const std::wstring& itemId)
{
    std::vector<OpcHdaAnnotationRecord> records;
    auto found = m_pending.find(itemId);
    if (found == m_pending.end()) return records;
    records.swap(found->second);
    m_pending.erase(found);
    m_pendingCount -= records.size();
    return records;
}

HRESULT COpcHdaAnnotationJournal::OpenForAppend()
{
    // The handle stays open between appends, which also keeps other writers out for that long.
    if (m_file != INVALID_HANDLE_VALUE) return S_OK;
    // One writer at a time; readers (another start of the host) may look.
    m_file = ::CreateFileW(m_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    return m_file != INVALID_HANDLE_VALUE ? S_OK : HRESULT_FROM_WIN32(::GetLastError());
}

HRESULT COpcHdaAnnotationJournal::Append(const std::vector<OpcHdaAnnotationRecord>& records)
{
    std::string bytes;
    for (const OpcHdaAnnotationRecord& record : records) OpcHdaJournalFormat::Encode(record, bytes);
    // Encoding comes before opening, so a lack of memory there leaves the file untouched. The
    // bound keeps the size within the DWORD that WriteFile takes.
    if (bytes.size() > 0x7FFFFFFFu) return E_OUTOFMEMORY;

    const HRESULT opened = OpenForAppend();
    if (FAILED(opened)) return opened;

    LARGE_INTEGER end = {};
    LARGE_INTEGER zero = {};
    // end receives the file's size before this write, the point to which a failed call cuts it
    // back.
    if (!::SetFilePointerEx(m_file, zero, &end, FILE_END)) return HRESULT_FROM_WIN32(::GetLastError());

    DWORD written = 0;
    const BOOL wrote = ::WriteFile(m_file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    // The flush must succeed too, so S_OK is not given while Windows may still hold the records
    // only in its buffers.
    if (wrote && written == bytes.size() && ::FlushFileBuffers(m_file)) return S_OK;

    // Read before the calls below, which may overwrite the last error. A write that succeeds but
    // comes up short is reported as ERROR_DISK_FULL, as it leaves no error code of its own.
    const DWORD error = wrote && written == bytes.size() ? ::GetLastError()
                        : wrote                          ? ERROR_DISK_FULL
                                                         : ::GetLastError();
    // Take back what part of the call reached the file, so that no record of
    // an insert the client hears failed can come back at the next start.
    if (::SetFilePointerEx(m_file, end, nullptr, FILE_BEGIN)) ::SetEndOfFile(m_file);
    // An error of 0 would turn into S_OK, and the caller would take a failed insert for a stored
    // one.
    return HRESULT_FROM_WIN32(error != 0 ? error : ERROR_WRITE_FAULT);
}
