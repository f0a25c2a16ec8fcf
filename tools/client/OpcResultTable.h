#pragma once

// What a command produces, independent of how it is printed: tables of typed
// cells with a title, properties that identify the table (item, aggregate,
// result) and an optional note. The formatters turn them into text.

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

class COpcResultCell
{
public:
    enum class Kind
    {
        Empty,    // no value (JSON null)
        Text,
        Number,   // text holds the decimal form
        Boolean,  // text holds "true" or "false"
        Time      // ticks holds the time; printed per format
    };

    COpcResultCell() = default;
    static COpcResultCell Text(const std::string& text) { return COpcResultCell(Kind::Text, text); }
    static COpcResultCell Number(double value);
    static COpcResultCell Integer(long long value) { return COpcResultCell(Kind::Number, std::to_string(value)); }
    static COpcResultCell Boolean(bool value) { return COpcResultCell(Kind::Boolean, value ? "true" : "false"); }
    static COpcResultCell Time(ULONGLONG ticks);

    Kind GetKind() const { return m_kind; }
    ULONGLONG GetTicks() const { return m_ticks; }
    // The cell as text; times in the readable or the ISO 8601 form.
    std::string Display(bool isoTimes) const;

private:
    COpcResultCell(Kind kind, const std::string& text) : m_kind(kind), m_text(text) {}

    Kind m_kind = Kind::Empty;
    std::string m_text;
    ULONGLONG m_ticks = 0;
};

class COpcResultTable
{
public:
    struct Column
    {
        std::string name;
        bool detail;  // machine-readable formats only (e.g. the numeric quality word)
    };

    struct Row
    {
        int level;  // depth in a tree, 0 elsewhere
        std::vector<COpcResultCell> cells;
    };

    explicit COpcResultTable(const std::string& title) : m_title(title) {}

    COpcResultTable& AddColumn(const std::string& name, bool detail = false);
    COpcResultTable& AddProperty(const std::string& name, const COpcResultCell& value);
    void AddRow(std::vector<COpcResultCell> cells, int level = 0);
    void SetNote(const std::string& note) { m_note = note; }
    // The column whose text a readable table indents by the row's level.
    void SetTreeColumn(size_t column) { m_treeColumn = static_cast<int>(column); }

    const std::string& GetTitle() const { return m_title; }
    const std::string& GetNote() const { return m_note; }
    const std::vector<Column>& GetColumns() const { return m_columns; }
    const std::vector<std::pair<std::string, COpcResultCell>>& GetProperties() const { return m_properties; }
    const std::vector<Row>& GetRows() const { return m_rows; }
    int GetTreeColumn() const { return m_treeColumn; }

private:
    std::string m_title;
    std::string m_note;
    std::vector<Column> m_columns;
    std::vector<std::pair<std::string, COpcResultCell>> m_properties;
    std::vector<Row> m_rows;
    int m_treeColumn = -1;
};
