#pragma once

// Splits one line of a CSV file into its fields: comma-separated, a field may
// be quoted ("a, b") with doubled quotes inside ("say ""hi"""). Fields are
// views into the line or, for fields with doubled quotes, into the tokenizer's
// own storage; they stay valid until the next Split.

#include <deque>
#include <string>
#include <string_view>
#include <vector>

class COpcCsvTokenizer
{
public:
    // False for a line that is not well-formed CSV (an unterminated quote, text
    // after a closing quote); the fields are then incomplete.
    bool Split(std::string_view line, std::vector<std::string_view>& fields);

private:
    static bool SplitUnquoted(std::string_view line, std::vector<std::string_view>& fields);
    bool ReadQuoted(std::string_view line, size_t& position, std::string_view& field);

    std::deque<std::string> m_unescaped;  // stable addresses for the views handed out
};

// The text without the spaces and tabs around it.
inline std::string_view TrimCsvField(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}
