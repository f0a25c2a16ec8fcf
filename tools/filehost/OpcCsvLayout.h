#pragma once

// The shape of one history file and the parsing of its data lines.
//
// The first field of every line is the time. A file starts either with data
// (then its lines are "time,value" or "time,value,quality") or with a header
// row naming the columns: every column after the first holds values, except
// a column whose name ends in "quality" (any case), which holds the quality
// of the value column just before it. A file with one value column is a long
// file (one item); a file with several is a wide file (one item per column).
//
// A column holds numbers when its first value is a number, else text. An
// empty value cell means the column has no value at that line's time. A line
// is malformed, and none of its cells is used, when its time is no time, it
// has more fields than the header, a number column has a cell that is not a
// number, or a quality cell is neither a quality word nor a number.

#include "OpcCsvTokenizer.h"
#include "OpcCsvValues.h"

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

struct OpcCsvColumn
{
    enum class Type { Unknown, Number, Text };

    std::string name;               // from the header, UTF-8; "value" without a header
    size_t valueField = 0;
    size_t qualityField = SIZE_MAX; // SIZE_MAX: every value is good
    Type type = Type::Unknown;      // learnt from the column's first value
};

struct OpcCsvCell
{
    bool present = false;
    double number = 0.0;
    std::string_view text;  // text columns; valid as long as the line
    DWORD quality = 0xC0;
    bool learntType = false;  // this cell set its column's type
};

struct OpcCsvRow
{
    ULONGLONG time = 0;
    std::vector<OpcCsvCell> cells;  // one per column
};

class COpcCsvLayout
{
public:
    static constexpr DWORD kGoodQuality = 0xC0;

    // Reads the shape from the file's first line; false (with the reason) when
    // the line is neither a header nor a data line.
    bool Detect(std::string_view firstLine, std::string& problem);

    bool HasHeader() const { return m_hasHeader; }
    bool IsWide() const { return m_columns.size() > 1; }
    const std::vector<OpcCsvColumn>& Columns() const { return m_columns; }
    // The column of that name, or SIZE_MAX.
    size_t FindColumn(const std::string& name) const;

    // Parses a data line; false (with the reason) for a malformed line. With
    // learnTypes, a column's first value sets its type.
    bool ParseRow(std::string_view line, OpcCsvRow& row, std::string& problem, bool learnTypes);

private:
    // What a field after the time holds: a column's value or its quality.
    struct FieldRole
    {
        size_t column;
        bool quality;
    };

    bool ParseUsualRow(std::string_view line, OpcCsvRow& row);
    bool ReadUsualValue(std::string_view line, size_t& position, OpcCsvColumn& column, OpcCsvCell& cell) const;
    void AssignRoles();
    bool ReadHeader(const std::vector<std::string_view>& fields, std::string& problem);
    bool ParseCell(const std::vector<std::string_view>& fields, OpcCsvColumn& column, OpcCsvCell& cell,
                   std::string& problem, bool learnTypes) const;
    // A malformed line teaches no column its type.
    void ForgetTypesLearntFrom(const OpcCsvRow& row, size_t failedColumn);

    bool m_hasHeader = false;
    size_t m_fieldCount = 0;
    std::vector<OpcCsvColumn> m_columns;
    std::vector<FieldRole> m_roles;  // by field; the first (the time) has none
    COpcCsvTokenizer m_tokenizer;
    COpcCsvTimeReader m_times;
    std::vector<std::string_view> m_fields;
};
