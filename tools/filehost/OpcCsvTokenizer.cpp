/*
 * Cuts a CSV line into views and copies text only where doubled quotes have to be collapsed. Split
 * first tries a plain comma scan and, once a quote turns up, starts over with a loop that hands
 * quoted fields to ReadQuoted. A successful Split yields at least one field, an empty one for an
 * empty line.
 */
#include "OpcCsvTokenizer.h"

// Most lines quote nothing: their fields lie between the commas. One pass,
// without library calls; false as soon as a quote turns up.
bool COpcCsvTokenizer::SplitUnquoted(std::string_view line, std::vector<std::string_view>& fields)
{
    const char* const data = line.data();
    const size_t size = line.size();
    size_t begin = 0;
    for (size_t i = 0; i < size; ++i)
    {
        const char c = data[i];
        if (c == ',')
        {
            fields.emplace_back(data + begin, i - begin);
            begin = i + 1;
        }
        else if (c == '"')
        {
            return false;
        }
    }
    fields.emplace_back(data + begin, size - begin);
    return true;
}

bool COpcCsvTokenizer::Split(std::string_view line, std::vector<std::string_view>& fields)
{
    fields.clear();
    if (!m_unescaped.empty()) m_unescaped.clear();
    if (SplitUnquoted(line, fields)) return true;
    // Drops the fields the plain scan had added before it met the quote.
    fields.clear();
    size_t position = 0;
    for (;;)
    {
        // Blanks are skipped only to look for an opening quote; an unquoted field is cut from
        // position and keeps them. A quote further inside such a field is ordinary text.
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
        // After a trailing comma position equals line.size(), and the next round adds the empty
        // last field.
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
        // For "say ""hi""" the rounds append say and a quote, hi and a quote, then nothing before
        // the closing quote.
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
        // A deque does not move its elements on push_back, so views of earlier fields hold even
        // for short strings stored inside the string object.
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
