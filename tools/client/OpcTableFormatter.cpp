/*
 * Prints result tables as aligned plain text, separated by blank lines. FormatTable picks the
 * columns without the detail flag, measures them, and sends header, rule and rows through Line
 * with the same widths. Measuring and printing both take their text from CellText, so indentation
 * is counted in the widths; a change to one side alone would break the alignment. Table properties
 * are not printed.
 */
#include "OpcTableFormatter.h"

#include <algorithm>

namespace
{
    const char* const kIndent = "  ";
    const char* const kGap = "  ";
}

std::string COpcTableFormatter::Format(const std::vector<COpcResultTable>& tables) const
{
    std::string text;
    for (size_t i = 0; i < tables.size(); ++i)
    {
        if (i != 0) text += "\n";
        text += FormatTable(tables[i]);
    }
    return text;
}

std::string COpcTableFormatter::FormatTable(const COpcResultTable& table)
{
    std::string text = table.GetTitle() + "\n";
    if (!table.GetNote().empty()) text += kIndent + table.GetNote() + "\n";

    std::vector<size_t> shown;
    for (size_t c = 0; c < table.GetColumns().size(); ++c)
        if (!table.GetColumns()[c].detail) shown.push_back(c);
    // Without rows or visible columns there is nothing to align, so "(none)" follows the title and
    // note.
    if (table.GetRows().empty() || shown.empty())
    {
        return text + kIndent + "(none)\n";
    }

    std::vector<size_t> widths;
    for (size_t c : shown)
    {
        // Starts from the header, so a column is at least as wide as its name.
        size_t width = Width(table.GetColumns()[c].name);
        for (const COpcResultTable::Row& row : table.GetRows()) width = std::max(width, Width(CellText(table, row, c)));
        widths.push_back(width);
    }

    text += Line(Headers(table, shown), widths, {});
    std::vector<std::string> rules;
    for (size_t width : widths) rules.push_back(std::string(width, '-'));
    text += Line(rules, widths, {});
    for (const COpcResultTable::Row& row : table.GetRows())
    {
        std::vector<std::string> cells;
        std::vector<bool> right;
        for (size_t c : shown)
        {
            cells.push_back(CellText(table, row, c));
            // Numbers align right so their digits line up: in a column of width 5, "7" gets four
            // blanks in front.
            right.push_back(row.cells[c].GetKind() == COpcResultCell::Kind::Number);
        }
        text += Line(cells, widths, right);
    }
    return text;
}

std::vector<std::string> COpcTableFormatter::Headers(const COpcResultTable& table, const std::vector<size_t>& shown)
{
    std::vector<std::string> headers;
    for (size_t c : shown) headers.push_back(table.GetColumns()[c].name);
    return headers;
}

std::string COpcTableFormatter::Line(const std::vector<std::string>& cells, const std::vector<size_t>& widths,
                                     const std::vector<bool>& right)
{
    std::string line = kIndent;
    for (size_t i = 0; i < cells.size(); ++i)
    {
        // Header and rule pass an empty list, which means left-aligned throughout.
        const bool alignRight = i < right.size() && right[i];
        const bool last = i + 1 == cells.size();
        // No trailing blanks after a left-aligned last column.
        line += (last && !alignRight) ? cells[i] : Pad(cells[i], widths[i], alignRight);
        if (!last) line += kGap;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line + "\n";
}

std::string COpcTableFormatter::CellText(const COpcResultTable& table, const COpcResultTable::Row& row, size_t column)
{
    std::string text = row.cells[column].Display(false);
    // Two blanks per level, so level 2 is indented by four. The default tree column of -1 matches
    // no column.
    if (static_cast<int>(column) == table.GetTreeColumn())
        for (int level = 0; level < row.level; ++level) text = kIndent + text;
    return text;
}

size_t COpcTableFormatter::Width(const std::string& text)
{
    // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
    // skipped, so "°C" takes three bytes but counts as 2.
    size_t width = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++width;
    return width;
}

std::string COpcTableFormatter::Pad(const std::string& text, size_t width, bool right)
{
    const size_t current = Width(text);
    // Returns early so the unsigned subtraction below cannot wrap; text that is too long is kept
    // whole.
    if (current >= width) return text;
    const std::string fill(width - current, ' ');
    return right ? fill + text : text + fill;
}
