#include "OpcFileIndex.h"

#include "OpcCsvValues.h"

#include <algorithm>
#include <utility>

namespace
{
    std::string_view WithoutByteOrderMark(std::string_view line)
    {
        return (line.size() >= 3 && line.substr(0, 3) == "\xEF\xBB\xBF") ? line.substr(3) : line;
    }

    bool IsBlank(std::string_view line) { return TrimCsvField(line).empty(); }
}

bool COpcFileIndex::FileStamp::operator==(const FileStamp& other) const
{
    return size == other.size && CompareFileTime(&written, &other.written) == 0;
}

COpcFileIndex::COpcFileIndex(std::wstring path, size_t linesPerCheckpoint)
    : m_path(std::move(path)), m_linesPerCheckpoint(std::max<size_t>(1, linesPerCheckpoint))
{
}

bool COpcFileIndex::ReadStamp(const std::wstring& path, FileStamp& stamp)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    stamp.size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    stamp.written = data.ftLastWriteTime;
    return true;
}

bool COpcFileIndex::IsCurrent() const
{
    FileStamp now;
    return ReadStamp(m_path, now) && now == m_stamp;
}

// Empty containers in place of the old ones, so that their memory goes too.
void COpcFileIndex::Reset()
{
    m_fileProblem.clear();
    m_layout = COpcCsvLayout();
    m_checkpoints = std::vector<Checkpoint>();
    m_marks = std::vector<ColumnMarks>();
    m_firstTime = m_lastTime = 0;
    m_acceptedLines = m_malformedLines = 0;
    m_problems = std::vector<OpcFileProblem>();
}

void COpcFileIndex::Abandon(const std::string& problem)
{
    Reset();
    m_fileProblem = problem;
}

bool COpcFileIndex::Build()
{
    Reset();
    COpcLineReader reader;
    if (!ReadStamp(m_path, m_stamp) || !reader.Open(m_path))
    {
        m_fileProblem = "cannot be opened for reading";
        return false;
    }
    ULONGLONG lineNumber = 0;
    if (!ReadLayout(reader, lineNumber)) return false;
    m_marks.resize(m_layout.Columns().size());

    OpcLine line;
    while (reader.Next(line)) IndexLine(line, ++lineNumber);
    if (reader.Failed())
    {
        m_fileProblem = "could not be read to its end";
        return false;
    }
    return true;
}

// Finds the first non-blank line and learns the file's shape from it; a data
// line is read again as the first row.
bool COpcFileIndex::ReadLayout(COpcLineReader& reader, ULONGLONG& lineNumber)
{
    OpcLine line;
    while (reader.Next(line))
    {
        ++lineNumber;
        const std::string_view text = WithoutByteOrderMark(line.text);
        if (line.tooLong || IsBlank(text)) continue;
        if (!m_layout.Detect(text, m_fileProblem))
        {
            m_fileProblem = "line " + std::to_string(lineNumber) + ": " + m_fileProblem;
            return false;
        }
        if (m_layout.HasHeader()) return true;
        --lineNumber;
        return reader.Seek(line.offset + (text.data() - line.text.data()));
    }
    if (reader.Failed()) m_fileProblem = "could not be read";
    return !reader.Failed();  // an empty file serves no values
}

void COpcFileIndex::IndexLine(const OpcLine& line, ULONGLONG lineNumber)
{
    if (line.tooLong)
    {
        AddProblem(lineNumber, "longer than " + std::to_string(COpcLineReader::kMaxLineLength) + " bytes");
        return;
    }
    if (IsBlank(line.text)) return;
    if (!m_layout.ParseRow(line.text, m_row, m_scratch, true))
    {
        AddProblem(lineNumber, m_scratch);
        return;
    }
    if (m_acceptedLines > 0 && m_row.time < m_lastTime)
    {
        AddProblem(lineNumber, "its time is earlier than the line before");
        return;
    }
    Accept(m_row, line.offset);
}

void COpcFileIndex::Accept(const OpcCsvRow& row, ULONGLONG offset)
{
    if (m_acceptedLines % m_linesPerCheckpoint == 0)
    {
        m_checkpoints.push_back({row.time, offset});
        for (ColumnMarks& marks : m_marks)
        {
            marks.lastBefore.push_back(marks.lastValue);
            marks.firstFrom.push_back(kNone);
        }
    }
    for (size_t column = 0; column < m_marks.size(); ++column)
    {
        if (!row.cells[column].present) continue;
        ColumnMarks& marks = m_marks[column];
        std::fill(marks.firstFrom.begin() + static_cast<ptrdiff_t>(marks.unresolved), marks.firstFrom.end(), offset);
        marks.unresolved = marks.firstFrom.size();
        marks.lastValue = offset;
    }
    if (m_acceptedLines == 0) m_firstTime = row.time;
    m_lastTime = row.time;
    ++m_acceptedLines;
}

void COpcFileIndex::AddProblem(ULONGLONG line, const std::string& text)
{
    ++m_malformedLines;
    if (m_problems.size() < kProblemsKept) m_problems.push_back({line, text});
}

void COpcFileIndex::ToSample(const OpcCsvRow& row, size_t column, OpcFileSample& sample,
                             std::vector<std::wstring>& texts) const
{
    const OpcCsvCell& cell = row.cells[column];
    sample.time = row.time;
    sample.quality = cell.quality;
    sample.isText = m_layout.Columns()[column].type == OpcCsvColumn::Type::Text;
    sample.number = cell.number;
    if (sample.isText)
    {
        sample.text = texts.size();
        texts.push_back(WideFromUtf8(cell.text));
    }
}

// Where a read starts: the last checkpoint before low, or for a read from
// high that will hit its cap, the one about cap accepted lines before high.
size_t COpcFileIndex::StartCheckpoint(const OpcFileRange& range, size_t cap) const
{
    auto before = [](const Checkpoint& c, ULONGLONG time) { return c.time < time; };
    size_t start = static_cast<size_t>(
        std::lower_bound(m_checkpoints.begin(), m_checkpoints.end(), range.low, before) - m_checkpoints.begin());
    start = (start == 0) ? 0 : start - 1;
    if (range.fromHigh)
    {
        auto after = [](ULONGLONG time, const Checkpoint& c) { return time < c.time; };
        const size_t end = static_cast<size_t>(
            std::upper_bound(m_checkpoints.begin(), m_checkpoints.end(), range.high, after) - m_checkpoints.begin());
        const size_t span = cap / m_linesPerCheckpoint + 2;
        if (end > span) start = std::max(start, end - span);
    }
    return start;
}

// Collects one column's samples of a range as the lines go by, straight into
// the read's answer: the one before the range, the ones inside, the one after.
class COpcFileIndex::CRangeCollector
{
public:
    // markedBefore: the index knows a value before the line the scan starts at.
    CRangeCollector(const OpcFileRange& range, size_t cap, bool markedBefore, size_t expected,
                    std::vector<OpcFileSample>& samples)
        : m_range(range), m_cap(cap), m_markedBefore(markedBefore), m_samples(samples), m_first(samples.size())
    {
        m_samples.reserve(m_first + std::min(cap, expected) + 2);
    }

    // False once nothing after this time can be wanted.
    bool Wants() const { return !m_hasAfter && (m_range.fromHigh || m_inside < m_cap); }

    void Take(const OpcFileSample& sample)
    {
        if (sample.time < m_range.low)
        {
            m_before = sample;
            m_hasBefore = true;
            return;
        }
        if (!m_opened) Open();
        m_samples.push_back(sample);
        if (sample.time <= m_range.high) ++m_inside;
        else m_hasAfter = true;
    }

    // The scan saw no value before the range, so the one the index marked bounds it.
    bool WantsMarkedBefore()
    {
        if (!m_opened) Open();
        return m_placeholder != SIZE_MAX;
    }

    // marked: the value the index marked, or null when it could not be read.
    void Finish(const OpcFileSample* marked)
    {
        if (!m_opened) Open();
        if (m_placeholder != SIZE_MAX)
        {
            if (marked != nullptr) m_samples[m_placeholder] = *marked;
            else m_samples.erase(m_samples.begin() + static_cast<ptrdiff_t>(m_placeholder));
        }
        if (m_inside <= m_cap) return;
        // A read from high keeps the values nearest high; the one before them bounds them.
        const size_t firstInside = m_samples.size() - m_inside - (m_hasAfter ? 1 : 0);
        const size_t kept = firstInside + (m_inside - m_cap) - 1;
        m_samples.erase(m_samples.begin() + static_cast<ptrdiff_t>(m_first),
                        m_samples.begin() + static_cast<ptrdiff_t>(kept));
    }

private:
    // The first value at or after the range's start: the value before it goes first.
    void Open()
    {
        m_opened = true;
        if (m_hasBefore) m_samples.push_back(m_before);
        else if (m_markedBefore)
        {
            m_placeholder = m_samples.size();
            m_samples.emplace_back();
        }
    }

    OpcFileRange m_range;
    size_t m_cap;
    bool m_markedBefore;
    std::vector<OpcFileSample>& m_samples;
    size_t m_first;
    OpcFileSample m_before;
    bool m_hasBefore = false, m_hasAfter = false, m_opened = false;
    size_t m_inside = 0;
    size_t m_placeholder = SIZE_MAX;
};

// About how many lines a read from the checkpoint start up to high passes.
size_t COpcFileIndex::ExpectedLines(size_t start, ULONGLONG high) const
{
    auto after = [](ULONGLONG time, const Checkpoint& c) { return time < c.time; };
    const size_t end = static_cast<size_t>(
        std::upper_bound(m_checkpoints.begin(), m_checkpoints.end(), high, after) - m_checkpoints.begin());
    return (end > start ? end - start : 1) * m_linesPerCheckpoint;
}

bool COpcFileIndex::Read(size_t column, const OpcFileRange& range, size_t cap, OpcFileSamples& samples)
{
    if (column >= m_marks.size() || m_checkpoints.empty() || cap == 0) return true;
    COpcLineReader reader;
    if (!reader.Open(m_path)) return false;

    const size_t start = StartCheckpoint(range, cap);
    const ColumnMarks& marks = m_marks[column];
    CRangeCollector collector(range, cap, marks.lastBefore[start] != kNone, ExpectedLines(start, range.high),
                              samples.values);
    if (!reader.Seek(m_checkpoints[start].offset)) return false;
    size_t next = start;  // the next checkpoint the scan reaches
    ULONGLONG latest = 0;
    OpcLine line;
    OpcFileSample sample;
    while (collector.Wants() && reader.Next(line))
    {
        if (next < m_checkpoints.size() && line.offset >= m_checkpoints[next].offset)
        {
            // Skip the stretch of the file in which the column has no value.
            while (next + 1 < m_checkpoints.size() && m_checkpoints[next + 1].offset <= line.offset) ++next;
            const ULONGLONG value = marks.firstFrom[next++];
            if (value == kNone) break;
            if (value > line.offset)
            {
                if (!reader.Seek(value)) return false;
                latest = 0;
                continue;
            }
        }
        if (line.tooLong || !m_layout.ParseRow(line.text, m_row, m_scratch, false)) continue;
        if (m_row.time < latest) continue;  // out of order, as the index counted it
        latest = m_row.time;
        if (!m_row.cells[column].present) continue;
        ToSample(m_row, column, sample, samples.texts);
        collector.Take(sample);
    }
    if (reader.Failed()) return false;

    OpcFileSample before;
    const bool marked = collector.WantsMarkedBefore() &&
                        ReadLineAt(reader, marks.lastBefore[start], column, before, samples.texts) &&
                        before.time < range.low;
    if (reader.Failed()) return false;
    collector.Finish(marked ? &before : nullptr);
    return true;
}

bool COpcFileIndex::ReadLineAt(COpcLineReader& reader, ULONGLONG offset, size_t column, OpcFileSample& sample,
                               std::vector<std::wstring>& texts)
{
    OpcLine line;
    if (!reader.Seek(offset) || !reader.Next(line)) return false;
    if (line.tooLong || !m_layout.ParseRow(line.text, m_row, m_scratch, false) || !m_row.cells[column].present)
        return false;
    ToSample(m_row, column, sample, texts);
    return true;
}
