#pragma once

// The cell formats of the history files: times, numbers and qualities.
//
// Times: ISO 8601, "2024-05-01T10:00:00Z", with ' ' in place of 'T', optional
// seconds and fraction (up to 100 ns; more digits are cut), and a zone of "Z"
// or an offset ("+02:00", "-0130"). A date alone is midnight. A time without
// a zone is the machine's local time ("2024-05-01 12:00:00" in Berlin in
// summer is 10:00 UTC).
// Numbers: decimal, optional sign, fraction and exponent ("-1.5e3").
// Qualities: the words good, uncertain, bad (any case), or an OPC quality
// number 0..65535 in decimal or hex ("0xC0").

#include <windows.h>

#include <string>
#include <string_view>

// FILETIME ticks (100 ns since 1601-01-01 UTC); false for text that is no time.
bool ParseCsvTime(std::string_view text, ULONGLONG& ticks);

// The same for the times of one file, line after line: the calendar work for
// a date and minute is done once while lines share them.
class COpcCsvTimeReader
{
public:
    bool Read(std::string_view text, ULONGLONG& ticks);

private:
    static const size_t kMinuteLength = 16;  // "2024-05-01T10:00"

    struct CalendarTime
    {
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        ULONGLONG fraction = 0;  // ticks below the second
    };

    bool ReadUpToMinute(std::string_view text, size_t& position, CalendarTime& time);
    static bool LocalToUtc(const CalendarTime& time, ULONGLONG& ticks);

    char m_minuteText[kMinuteLength] = {};
    bool m_hasMinute = false;
    CalendarTime m_minute;       // the cached date and minute
    ULONGLONG m_minuteTicks = 0; // its ticks, as if it were UTC
};

// The number, correctly rounded; false for anything else (also inf and nan).
bool ParseCsvNumber(std::string_view text, double& value);

// Reads a plain decimal ("[-+]digits[.digits]", at most 15 digits) from
// position up to the next comma or the end of the line, and leaves position
// there; false for anything else (ParseCsvNumber reads every other form).
bool ReadPlainCsvNumber(std::string_view line, size_t& position, double& value);

// The OPC quality (low 16 bits of the quality word).
bool ParseCsvQuality(std::string_view text, DWORD& quality);

// UTF-8 text as UTF-16; invalid sequences become U+FFFD. Throws std::bad_alloc.
std::wstring WideFromUtf8(std::string_view text);

// Case-insensitive ASCII comparison.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);
