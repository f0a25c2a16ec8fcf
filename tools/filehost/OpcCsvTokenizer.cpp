#include "OpcCsvTokenizer.h"

std::string_view TrimCsvField(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::string_view();
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool COpcCsvTokenizer::Split(std::string_view line, std::vector<std::string_view>& fields)
{
    fields.clear();
    m_unescaped.clear();
    size_t position = 0;
    for (;;)
    {
        size_t start = position;
        while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
        std::string_view field;
        if (start < line.size() && line[start] == '"')
        {
            position = start;
            if (!ReadQuoted(line, position, field)) return false;
        }
        else
        {
            const size_t comma = line.find(',', position);
            const size_t end = (comma == std::string_view::npos) ? line.size() : comma;
            field = line.substr(position, end - position);
            position = end;
        }
        fields.push_back(field);
        if (position >= line.size()) return true;
        ++position;  // the comma
    }
}

// position is at the opening quote; leaves it at the comma or the end of the line.
bool COpcCsvTokenizer::ReadQuoted(std::string_view line, size_t& position, std::string_view& field)
{
    const size_t begin = position + 1;
    size_t close = line.find('"', begin);
    if (close == std::string_view::npos) return false;
    if (close + 1 < line.size() && line[close + 1] == '"')
    {
        // Doubled quotes: the field needs a copy without them.
        std::string text;
        size_t cursor = begin;
        for (;;)
        {
            close = line.find('"', cursor);
            if (close == std::string_view::npos) return false;
            text.append(line.data() + cursor, close - cursor);
            if (close + 1 < line.size() && line[close + 1] == '"')
            {
                text.push_back('"');
                cursor = close + 2;
                continue;
            }
            break;
        }
        m_unescaped.push_back(std::move(text));
        field = m_unescaped.back();
    }
    else
    {
        field = line.substr(begin, close - begin);
    }
    position = close + 1;
    while (position < line.size() && (line[position] == ' ' || line[position] == '\t')) ++position;
    return position >= line.size() || line[position] == ',';
}
