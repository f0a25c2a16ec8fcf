/*
 * Works out the shape of a history file from its first line, then turns each data line into a time
 * and one cell per column. Detect must succeed before ParseRow, since it fills the columns, the
 * field count and the roles by which rows are read. ParseRow first tries a single pass over the
 * raw line and falls back to the tokenizer and column-wise parsing when that pass gives up. Column
 * types are shared state: unknown at first, set while rows are parsed, and set back when the line
 * that taught them proves malformed.
 */
#include "OpcCsvLayout.h"

#include "OpcCsvValues.h"

namespace
{
    // "2024-05-01T10:00:00Z"
    const size_t kUsualTimeLength = 20;

    // The field from position to the next comma, with position moved past that
    // comma (to npos after the last field); false on quotes and blanks, which
    // the general way reads.
    bool CutUsualField(std::string_view line, size_t& position, std::string_view& field)
    {
        const size_t begin = position;
        for (; position < line.size(); ++position)
        {
            const char c = line[position];
            if (c == ',')
            {
                field = line.substr(begin, position - begin);
                // When the comma ends the line, position becomes line.size() and not npos, so the
                // caller reads one more, empty field, just as Split does.
                ++position;
                return true;
            }
            if (c == '"' || c == ' ' || c == '\t') return false;
        }
        field = line.substr(begin);
        position = std::string_view::npos;
        return true;
    }

    // A name that is just "quality" passes too. The length is tested first because the subtraction
    // would wrap for a shorter name.
    bool EndsWithQuality(std::string_view name)
    {
        const std::string_view word = "quality";
        return name.size() >= word.size() && EqualsIgnoringCase(name.substr(name.size() - word.size()), word);
    }
}

bool COpcCsvLayout::Detect(std::string_view firstLine, std::string& problem)
{
    m_columns.clear();
    if (!m_tokenizer.Split(firstLine, m_fields))
    {
        problem = "the first line is not well-formed CSV";
        return false;
    }
    ULONGLONG time;
    // A first field that reads as a time means data, anything else a header. Split yields at least
    // one field even for an empty line, so index 0 exists. ParseCsvTime uses a reader of its own
    // and leaves m_times untouched.
    m_hasHeader = !ParseCsvTime(m_fields[0], time);
    if (m_hasHeader) return ReadHeader(m_fields, problem);

    if (m_fields.size() < 2 || m_fields.size() > 3)
    {
        problem = "a file without a header has lines of time,value or time,value,quality";
        return false;
    }
    OpcCsvColumn column;
    column.name = "value";
    column.valueField = 1;
    if (m_fields.size() == 3) column.qualityField = 2;
    m_columns.push_back(column);
    m_fieldCount = m_fields.size();
    AssignRoles();
    return true;
}

bool COpcCsvLayout::ReadHeader(const std::vector<std::string_view>& fields, std::string& problem)
{
    // Field 0 is the time whatever its title. "time,Flow,Flow quality,Level" gives Flow with value
    // field 1 and quality field 2, then Level with value field 3.
    for (size_t field = 1; field < fields.size(); ++field)
    {
        const std::string_view name = TrimCsvField(fields[field]);
        // The value field must lie directly to the left. A quality name right after the time, or
        // after another quality field, becomes a value column of its own.
        if (EndsWithQuality(name) && !m_columns.empty() && m_columns.back().valueField == field - 1)
        {
            m_columns.back().qualityField = field;
            continue;
        }
        OpcCsvColumn column;
        // The name is copied because the view dies at the next Split. An empty title is numbered
        // from 1, so field 2 becomes "Column3".
        column.name = name.empty() ? "Column" + std::to_string(field + 1) : std::string(name);
        column.valueField = field;
        m_columns.push_back(column);
    }
    if (m_columns.empty())
    {
        problem = "the header names no value column";
        return false;
    }
    m_fieldCount = fields.size();
    AssignRoles();
    return true;
}

// Turns the column list inside out, so that ParseUsualRow can look up by field index what it is
// reading. Needs m_columns and m_fieldCount to be set first.
void COpcCsvLayout::AssignRoles()
{
    m_roles.assign(m_fieldCount, FieldRole{0, false});
    for (size_t i = 0; i < m_columns.size(); ++i)
    {
        m_roles[m_columns[i].valueField] = {i, false};
        if (m_columns[i].qualityField != SIZE_MAX) m_roles[m_columns[i].qualityField] = {i, true};
    }
}

// Case matters here, and where a header repeats a name the first column wins.
size_t COpcCsvLayout::FindColumn(const std::string& name) const
{
    for (size_t i = 0; i < m_columns.size(); ++i)
        if (m_columns[i].name == name) return i;
    return SIZE_MAX;
}

bool COpcCsvLayout::ParseRow(std::string_view line, OpcCsvRow& row, std::string& problem, bool learnTypes)
{
    // Whatever a failed first try left in row is replaced before the general way succeeds: the
    // time is read again and ParseCell resets each cell.
    if (ParseUsualRow(line, row)) return true;
    if (!m_tokenizer.Split(line, m_fields))
    {
        problem = "not well-formed CSV";
        return false;
    }
    // Fewer fields are accepted; ParseCell takes a missing field as empty.
    if (m_fields.size() > m_fieldCount)
    {
        problem = "more fields than the first line";
        return false;
    }
    if (!m_times.Read(m_fields[0], row.time))
    {
        problem = "no time in the first field";
        return false;
    }
    row.cells.resize(m_columns.size());
    for (size_t i = 0; i < m_columns.size(); ++i)
    {
        // Noted before the call, since ParseCell may set the type and then fail on the quality of
        // the same cell.
        const bool known = m_columns[i].type != OpcCsvColumn::Type::Unknown;
        if (!ParseCell(m_fields, m_columns[i], row.cells[i], problem, learnTypes))
        {
            if (!known) m_columns[i].type = OpcCsvColumn::Type::Unknown;  // learnt from a line not taken
            ForgetTypesLearntFrom(row, i);
            return false;
        }
    }
    return true;
}

// The usual line in one pass, each field read where it lies: times of the
// usual form, plain decimals, no quotes and no blanks, columns whose type is
// known. False sends the line the general way, which reads every other form
// and tells why a line is malformed; what this way accepts, it reads alike.
bool COpcCsvLayout::ParseUsualRow(std::string_view line, OpcCsvRow& row)
{
    size_t position = 0;
    std::string_view field;
    if (line.size() > kUsualTimeLength && line[kUsualTimeLength] == ',')
    {
        field = line.substr(0, kUsualTimeLength);  // no need to look for the comma
        position = kUsualTimeLength + 1;
    }
    else if (!CutUsualField(line, position, field))
    {
        return false;
    }
    if (!m_times.Read(field, row.time)) return false;
    // Fresh cells, so the columns beyond the end of a short line count as having no value.
    row.cells.assign(m_columns.size(), OpcCsvCell());
    for (size_t index = 1; position != std::string_view::npos; ++index)
    {
        if (index >= m_fieldCount) return false;
        const FieldRole role = m_roles[index];
        OpcCsvCell& cell = row.cells[role.column];
        if (!role.quality)
        {
            if (!ReadUsualValue(line, position, m_columns[role.column], cell)) return false;
            continue;
        }
        if (!CutUsualField(line, position, field)) return false;
        // A quality without a value is skipped unread, as in ParseCell, which returns on an empty
        // value before it looks at the quality.
        if (cell.present && !field.empty() && !ParseCsvQuality(field, cell.quality)) return false;
    }
    return true;
}

// Reads a value field and moves past it; an empty field is no value.
bool COpcCsvLayout::ReadUsualValue(std::string_view line, size_t& position, OpcCsvColumn& column,
                                   OpcCsvCell& cell) const
{
    const bool empty = position >= line.size() || line[position] == ',';
    if (column.type == OpcCsvColumn::Type::Number && !empty)
    {
        if (!ReadPlainCsvNumber(line, position, cell.number)) return false;
        // The number reader stops at the comma or at the end of the line; only the comma means
        // that another field follows.
        position = position < line.size() ? position + 1 : std::string_view::npos;
        cell.present = true;
        return true;
    }
    std::string_view field;
    if (!CutUsualField(line, position, field)) return false;
    if (field.empty()) return true;
    if (column.type != OpcCsvColumn::Type::Text) return false;  // a type still to learn
    cell.text = field;
    cell.present = true;
    return true;
}

void COpcCsvLayout::ForgetTypesLearntFrom(const OpcCsvRow& row, size_t failedColumn)
{
    // Stops before failedColumn: the caller handles that one, and later cells may still carry
    // learntType from an earlier line when the row is reused.
    for (size_t i = 0; i < failedColumn; ++i)
        if (row.cells[i].learntType) m_columns[i].type = OpcCsvColumn::Type::Unknown;
}

bool COpcCsvLayout::ParseCell(const std::vector<std::string_view>& fields, OpcCsvColumn& column,
                              OpcCsvCell& cell, std::string& problem, bool learnTypes) const
{
    cell = OpcCsvCell();
    const std::string_view value = column.valueField < fields.size() ? TrimCsvField(fields[column.valueField])
                                                                     : std::string_view();
    if (value.empty()) return true;
    if (column.type == OpcCsvColumn::Type::Unknown)
    {
        if (!learnTypes) return true;  // the index never saw a value here: nothing to serve
        // The first value decides: after "12" a later "n/a" is malformed, while after "n/a" a
        // later "12" is kept as text.
        column.type = ParseCsvNumber(value, cell.number) ? OpcCsvColumn::Type::Number : OpcCsvColumn::Type::Text;
        cell.learntType = true;
    }
    // A view, not a copy: into the line or, for a field with doubled quotes, into the tokenizer,
    // where the next Split drops it.
    if (column.type == OpcCsvColumn::Type::Text) cell.text = value;
    else if (!ParseCsvNumber(value, cell.number))
    {
        problem = "'" + column.name + "' is not a number";
        return false;
    }
    // SIZE_MAX is never below fields.size(), so one test covers columns without a quality and
    // short lines alike; the default 0xC0 then stands.
    if (column.qualityField < fields.size() && !TrimCsvField(fields[column.qualityField]).empty() &&
        !ParseCsvQuality(fields[column.qualityField], cell.quality))
    {
        problem = "the quality of '" + column.name + "' is neither good, uncertain, bad nor a number";
        return false;
    }
    cell.present = true;
    return true;
}
