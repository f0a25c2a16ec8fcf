#pragma once

#include "foundation/OpcSharedString.h"
#include "historian/OpcHdaAnnotationRecord.h"

#include <map>
#include <string>
#include <vector>

// The on-disk form of one annotation: a self-delimiting record that a reader
// can check on its own and find again after damage.
//
//   magic      u32  'OHAN'
//   length     u32  bytes of the body
//   body            version u32 (1), timestamp u64, annotation time u64,
//                   then item ID, text and user, each as a u32 count of
//                   UTF-16 code units followed by the units
//   checksum   u32  CRC-32 of length and body
//
// All numbers are little-endian.
namespace OpcHdaJournalFormat
{
    constexpr DWORD MAGIC = 0x4E41484F;  // "OHAN"
    constexpr DWORD VERSION = 1;
    // A body larger than this is damage, not a record: no item ID, text and
    // user of the store come near it.
    constexpr DWORD MAX_BODY = 1u << 20;

    // Appends the record's bytes to out; throws std::bad_alloc.
    void Encode(const OpcHdaAnnotationRecord& record, std::string& out);

    enum class Verdict
    {
        Record,    // a whole, intact record
        Torn,      // the data ends inside the record
        Corrupt,   // a record that does not check out
    };

    // Reads the record at data[offset]; on Record, fills record and sets size
    // to the bytes it takes.
    Verdict Decode(const std::string& data, size_t offset, OpcHdaAnnotationRecord& record, size_t& size);

    DWORD Crc32(const BYTE* data, size_t size, DWORD crc = 0);
}

// COpcHdaAnnotationJournal
//
// The file in which the annotations clients insert outlive the process, when
// the host keeps none itself. It lives beside the configuration file, is only
// ever appended to, and is read back whole at start: every intact record
// there is restored, within the store's bounds, to its item when the host
// declares it. Damaged stretches (a record torn by a crash, bytes that do not
// check out) are skipped, reported on standard error and left in the file; the
// reader finds the next intact record after them. Each insert is written and
// flushed before the client hears it succeeded. Used under the historian lock.
class COpcHdaAnnotationJournal
{
public:
    // What the start found in the file, for the report and for tests.
    struct LoadReport
    {
        size_t restored = 0;       // records kept for their items
        size_t damaged = 0;        // stretches of bytes that were no record
        bool tornTail = false;     // the file ended inside a record
        size_t beyondBounds = 0;   // intact records the store's bounds leave out
        DWORD readError = 0;       // the file exists but could not be read
    };

    explicit COpcHdaAnnotationJournal(const COpcSharedString& path);
    ~COpcHdaAnnotationJournal();

    COpcHdaAnnotationJournal(const COpcHdaAnnotationJournal&) = delete;
    COpcHdaAnnotationJournal& operator=(const COpcHdaAnnotationJournal&) = delete;

    // The journal's file for a configuration file: "plant.config.xml" keeps
    // its annotations in "plant.annotations.journal".
    static COpcSharedString PathFor(const COpcSharedString& configPath);

    const std::wstring& GetPath() const { return m_path; }

    // Reads the file (a missing one holds nothing) and reports what was
    // skipped on standard error. Records claim their places in the store here.
    const LoadReport& Load();
    const LoadReport& GetLoadReport() const { return m_report; }

    // Hands over the records read back for the item ID, in file order; their
    // places in the store go with them.
    std::vector<OpcHdaAnnotationRecord> TakeRecords(const std::wstring& itemId);

    // Whether any record read back still waits for its item.
    bool HasRecords() const { return !m_pending.empty(); }

    // Writes the records and flushes them to disk: S_OK, or the failure as an
    // HRESULT (the file cannot be opened or written), with nothing of them left
    // in the file that a reader would take for a record.
    HRESULT Append(const std::vector<OpcHdaAnnotationRecord>& records);

    // Lets go of the file until the next append (the historian stops).
    void CloseFile();

private:
    HRESULT OpenForAppend();
    void Parse(const std::string& data);
    void Keep(OpcHdaAnnotationRecord&& record);
    void Report() const;

    std::wstring m_path;
    HANDLE m_file;
    LoadReport m_report;
    std::map<std::wstring, std::vector<OpcHdaAnnotationRecord>> m_pending;
    size_t m_pendingCount;
};
