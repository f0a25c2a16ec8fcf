/*
 * Builds result cells and gathers them into tables. A number becomes text when its cell is made,
 * while a time keeps its ticks until Display is told which style to use. Columns must be added
 * before rows, because AddRow sizes a row by the columns present at that moment.
 */
#include "OpcResultTable.h"

#include "OpcClientText.h"
#include "OpcClientTime.h"

COpcResultCell COpcResultCell::Number(double value)
{
    return COpcResultCell(Kind::Number, COpcClientText::Number(value));
}

COpcResultCell COpcResultCell::Time(ULONGLONG ticks)
{
    COpcResultCell cell(Kind::Time, std::string());
    cell.m_ticks = ticks;
    return cell;
}

std::string COpcResultCell::Display(bool isoTimes) const
{
    return (m_kind == Kind::Time) ? COpcClientTime::Format(m_ticks, isoTimes) : m_text;
}

COpcResultTable& COpcResultTable::AddColumn(const std::string& name, bool detail)
{
    m_columns.push_back({name, detail});
    return *this;
}

COpcResultTable& COpcResultTable::AddProperty(const std::string& name, const COpcResultCell& value)
{
    m_properties.emplace_back(name, value);
    return *this;
}

void COpcResultTable::AddRow(std::vector<COpcResultCell> cells, int level)
{
    // Every row has exactly one cell per column, so formatters never check.
    cells.resize(m_columns.size());
    // Short rows have been filled up with default cells by now, and surplus cells dropped.
    m_rows.push_back({level, std::move(cells)});
}
