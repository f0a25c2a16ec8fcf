#pragma once

// The index of one history file, built by one pass over it: its shape, its
// time range, the malformed lines, and a sparse index (every k-th accepted
// line's time and byte offset, and per column where the nearest values lie
// around each of those lines), so that a read seeks to the values it needs
// and never scans stretches without them.
//
// Lines whose time is earlier than an accepted line's are out of order and
// count as malformed; accepted lines are in ascending time order.

#include "OpcCsvLayout.h"
#include "OpcLineReader.h"

#include <windows.h>

#include <string>
#include <vector>

struct OpcFileSample
{
    ULONGLONG time = 0;
    DWORD quality = 0;    // the OPC quality (low 16 bits)
    bool isText = false;
    double number = 0.0;
    size_t text = 0;      // a text value's position in OpcFileSamples::texts
};

// The samples of one read; plain records, with the texts of a text column beside them.
struct OpcFileSamples
{
    std::vector<OpcFileSample> values;
    std::vector<std::wstring> texts;

    const std::wstring& TextOf(const OpcFileSample& sample) const { return texts[sample.text]; }
};

struct OpcFileProblem
{
    ULONGLONG line;  // counted from 1
    std::string text;
};

// What a read asks for: the values in [low, high] and the ones just outside.
// With fromHigh the read keeps the values nearest high when it hits its cap.
struct OpcFileRange
{
    ULONGLONG low;
    ULONGLONG high;
    bool fromHigh;
};

class COpcFileIndex
{
public:
    static constexpr size_t kDefaultLinesPerCheckpoint = 128;
    static constexpr size_t kProblemsKept = 10;

    explicit COpcFileIndex(std::wstring path, size_t linesPerCheckpoint = kDefaultLinesPerCheckpoint);

    // Reads the whole file; false when it cannot be served at all (FileProblem tells).
    bool Build();
    // The file still has the size and write time it had when it was indexed.
    bool IsCurrent() const;

    const std::wstring& Path() const { return m_path; }
    const std::string& FileProblem() const { return m_fileProblem; }
    // Drops what the index holds: the file cannot be served, for the reason given.
    void Abandon(const std::string& problem);
    const COpcCsvLayout& Layout() const { return m_layout; }
    bool IsEmpty() const { return m_checkpoints.empty(); }
    ULONGLONG FirstTime() const { return m_firstTime; }
    ULONGLONG LastTime() const { return m_lastTime; }
    ULONGLONG AcceptedLines() const { return m_acceptedLines; }
    ULONGLONG MalformedLines() const { return m_malformedLines; }
    // The first kProblemsKept malformed lines.
    const std::vector<OpcFileProblem>& Problems() const { return m_problems; }

    // Appends the column's samples in range (at most cap of them inside it)
    // with the one before and the one after it; false when the file cannot be read.
    bool Read(size_t column, const OpcFileRange& range, size_t cap, OpcFileSamples& samples);

private:
    static constexpr ULONGLONG kNone = ~0ULL;

    struct Checkpoint
    {
        ULONGLONG time;
        ULONGLONG offset;
    };

    // Per column and checkpoint: the offset of the column's last value before
    // the checkpoint's line, and of its first value at or after it (kNone).
    struct ColumnMarks
    {
        std::vector<ULONGLONG> lastBefore;
        std::vector<ULONGLONG> firstFrom;
        size_t unresolved = 0;       // first checkpoint still waiting for a value
        ULONGLONG lastValue = kNone; // while building
    };

    struct FileStamp
    {
        ULONGLONG size = 0;
        FILETIME written = {};
        bool operator==(const FileStamp& other) const;
    };

    class CRangeCollector;

    static bool ReadStamp(const std::wstring& path, FileStamp& stamp);
    void Reset();
    bool ReadLayout(COpcLineReader& reader, ULONGLONG& lineNumber);
    void IndexLine(const OpcLine& line, ULONGLONG lineNumber);
    void Accept(const OpcCsvRow& row, ULONGLONG offset);
    void AddProblem(ULONGLONG line, const std::string& text);
    size_t StartCheckpoint(const OpcFileRange& range, size_t cap) const;
    size_t ExpectedLines(size_t start, ULONGLONG high) const;
    bool ReadLineAt(COpcLineReader& reader, ULONGLONG offset, size_t column, OpcFileSample& sample,
                    std::vector<std::wstring>& texts);
    void ToSample(const OpcCsvRow& row, size_t column, OpcFileSample& sample, std::vector<std::wstring>& texts) const;

    std::wstring m_path;
    size_t m_linesPerCheckpoint;
    FileStamp m_stamp;
    std::string m_fileProblem;
    COpcCsvLayout m_layout;
    std::vector<Checkpoint> m_checkpoints;
    std::vector<ColumnMarks> m_marks;
    ULONGLONG m_firstTime = 0;
    ULONGLONG m_lastTime = 0;
    ULONGLONG m_acceptedLines = 0;
    ULONGLONG m_malformedLines = 0;
    std::vector<OpcFileProblem> m_problems;
    OpcCsvRow m_row;
    std::string m_scratch;
};
