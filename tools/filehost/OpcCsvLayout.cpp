#include "OpcCsvLayout.h"

#include "OpcCsvValues.h"

namespace
{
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
    return true;
}

bool COpcCsvLayout::ReadHeader(const std::vector<std::string_view>& fields, std::string& problem)
{
    for (size_t field = 1; field < fields.size(); ++field)
    {
        const std::string_view name = TrimCsvField(fields[field]);
        if (EndsWithQuality(name) && !m_columns.empty() && m_columns.back().valueField == field - 1)
        {
            m_columns.back().qualityField = field;
            continue;
        }
        OpcCsvColumn column;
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
    return true;
}

size_t COpcCsvLayout::FindColumn(const std::string& name) const
{
    for (size_t i = 0; i < m_columns.size(); ++i)
        if (m_columns[i].name == name) return i;
    return SIZE_MAX;
}

bool COpcCsvLayout::ParseRow(std::string_view line, OpcCsvRow& row, std::string& problem, bool learnTypes)
{
    if (!m_tokenizer.Split(line, m_fields))
    {
        problem = "not well-formed CSV";
        return false;
    }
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

void COpcCsvLayout::ForgetTypesLearntFrom(const OpcCsvRow& row, size_t failedColumn)
{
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
        column.type = ParseCsvNumber(value, cell.number) ? OpcCsvColumn::Type::Number : OpcCsvColumn::Type::Text;
        cell.learntType = true;
    }
    if (column.type == OpcCsvColumn::Type::Text) cell.text = value;
    else if (!ParseCsvNumber(value, cell.number))
    {
        problem = "'" + column.name + "' is not a number";
        return false;
    }
    if (column.qualityField < fields.size() && !TrimCsvField(fields[column.qualityField]).empty() &&
        !ParseCsvQuality(fields[column.qualityField], cell.quality))
    {
        problem = "the quality of '" + column.name + "' is neither good, uncertain, bad nor a number";
        return false;
    }
    cell.present = true;
    return true;
}
