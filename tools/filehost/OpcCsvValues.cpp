/*
 * Converts the text of CSV fields into tick counts, doubles, quality codes and wide strings. Times
 * are counted in 100-nanosecond units since 1601, the FILETIME scale, and text without a zone is
 * taken as local time. The time reader remembers the last full minute it parsed, so lines within
 * the same minute need only the rest read. Numbers go through a cheap path for short plain
 * decimals, then through a decimal mantissa and exponent, and last through strtod. Bad text is
 * reported by returning false, and the output value is then not to be relied on.
 */
#include "OpcCsvValues.h"

#include "OpcCsvTokenizer.h"

#include <cmath>
#include <cstring>
#include <cstdlib>

namespace
{
    const ULONGLONG kTicksPerSecond = 10000000ULL;
    // Moves a day count from the 1970 epoch to the 1601 epoch of FILETIME.
    const LONGLONG kDaysFrom1601To1970 = 134774;

    // Reads exactly count digits at position.
    bool ReadDigits(std::string_view text, size_t& position, size_t count, int& value)
    {
        if (position + count > text.size()) return false;
        value = 0;
        for (size_t i = 0; i < count; ++i)
        {
            const char c = text[position + i];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        // Moved only once all digits are read, so a failure leaves position unchanged.
        position += count;
        return true;
    }

    bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

    int DaysInMonth(int year, int month)
    {
        static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // month must be 1 to 12 here; ReadDate tests that before it calls.
        return (month == 2 && IsLeapYear(year)) ? 29 : days[month - 1];
    }

    // Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
    LONGLONG DaysFromCivil(int year, int month, int day)
    {
        // January and February count towards the year before, so years begin in March and the leap
        // day comes last. For 1970-01-01 that gives year 1969, era 4, year 369 of the era and day
        // 306 of the year; 4 * 146097 + 135080 - 719468 = 0.
        year -= month <= 2;
        const LONGLONG era = (year >= 0 ? year : year - 399) / 400;
        const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
        // The division yields the days before a month counted from March: 0 for March, 31 for
        // April, 61 for May.
        const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
        const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
        return era * 146097 + static_cast<LONGLONG>(dayOfEra) - 719468;
    }

    // The order of the tests matters: month is known to be in range before DaysInMonth indexes its
    // table. Refusing years before 1601 keeps the day count in MinuteTicks from being negative
    // when it is cast to unsigned.
    template <class TTime> bool ReadDate(std::string_view text, size_t& position, TTime& time)
    {
        return ReadDigits(text, position, 4, time.year) && position < text.size() && text[position++] == '-' &&
               ReadDigits(text, position, 2, time.month) && position < text.size() && text[position++] == '-' &&
               ReadDigits(text, position, 2, time.day) && time.year >= 1601 && time.month >= 1 &&
               time.month <= 12 && time.day >= 1 && time.day <= DaysInMonth(time.year, time.month);
    }

    // Adds to fraction, so the caller must set it to zero first. ".25" gives 2 * 1000000 + 5 *
    // 100000 = 2500000 ticks. From the eighth digit on scale is 1 and digits are passed over, so
    // the value is cut off, not rounded.
    bool ReadFraction(std::string_view text, size_t& position, ULONGLONG& fraction)
    {
        ULONGLONG scale = kTicksPerSecond;
        const size_t first = position;
        for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position)
        {
            if (scale > 1)
            {
                scale /= 10;
                fraction += static_cast<ULONGLONG>(text[position] - '0') * scale;
            }
        }
        return position > first;
    }

    template <class TTime> bool ReadHourAndMinute(std::string_view text, size_t& position, TTime& time)
    {
        return ReadDigits(text, position, 2, time.hour) && position < text.size() && text[position++] == ':' &&
               ReadDigits(text, position, 2, time.minute) && time.hour < 24 && time.minute < 60;
    }

    // ":ss" with an optional fraction, or nothing.
    template <class TTime> bool ReadSeconds(std::string_view text, size_t& position, TTime& time)
    {
        time.second = 0;
        time.fraction = 0;
        // Any other character is left in place for ReadZone to judge.
        if (position >= text.size() || text[position] != ':') return true;
        ++position;
        if (!ReadDigits(text, position, 2, time.second) || time.second >= 60) return false;
        if (position < text.size() && (text[position] == '.' || text[position] == ','))
        {
            ++position;
            if (!ReadFraction(text, position, time.fraction)) return false;
        }
        return true;
    }

    // "Z", "+hh:mm", "-hhmm", "+hh"; minutes east of UTC.
    bool ReadZone(std::string_view text, size_t& position, int& offsetMinutes)
    {
        // position must lie inside the text; Read returns earlier when nothing is left after the
        // seconds.
        const char sign = text[position++];
        if (sign == 'Z' || sign == 'z')
        {
            offsetMinutes = 0;
            return true;
        }
        if (sign != '+' && sign != '-') return false;
        int hours = 0, minutes = 0;
        if (!ReadDigits(text, position, 2, hours)) return false;
        if (position < text.size() && text[position] == ':') ++position;
        if (position < text.size() && !ReadDigits(text, position, 2, minutes)) return false;
        if (hours > 23 || minutes > 59) return false;
        // "-0330" gives -(3 * 60 + 30) = -210.
        offsetMinutes = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
        return true;
    }

    // The ticks of the date and minute, as if they were UTC.
    template <class TTime> ULONGLONG MinuteTicks(const TTime& time)
    {
        const LONGLONG days = DaysFromCivil(time.year, time.month, time.day) + kDaysFrom1601To1970;
        const ULONGLONG seconds = static_cast<ULONGLONG>(days) * 86400ULL + time.hour * 3600ULL + time.minute * 60ULL;
        return seconds * kTicksPerSecond;
    }

    // The 16 bytes of "yyyy-mm-ddThh:mm" compared as two words.
    bool SameMinute(const char* a, const char* b)
    {
        // Copied rather than read through a cast pointer, since the text may start at any address.
        // Callers check the length of the text first.
        ULONGLONG x[2], y[2];
        std::memcpy(x, a, sizeof(x));
        std::memcpy(y, b, sizeof(y));
        return x[0] == y[0] && x[1] == y[1];
    }

    // Each of these powers is exact as a double; 1e23 would not be, so the table ends at 1e22.
    const double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

    // The digits as a decimal mantissa and exponent; false when the text is no number.
    struct Decimal
    {
        bool negative = false;
        ULONGLONG mantissa = 0;
        int digits = 0;    // significant digits in the mantissa
        int exponent = 0;  // value = mantissa * 10^exponent
        bool exact = true; // the mantissa holds every digit
    };

    // Leading zeros stay out of the mantissa and the count, but after the point they still shift
    // the exponent: "0.05" gives mantissa 5 and exponent -2. Nineteen digits fit in 64 bits; later
    // ones are dropped, and those before the point raise the exponent instead.
    void AddDigit(Decimal& decimal, char c, bool afterPoint)
    {
        if (decimal.digits == 0 && c == '0')
        {
            if (afterPoint) --decimal.exponent;
            return;
        }
        if (decimal.digits < 19)
        {
            decimal.mantissa = decimal.mantissa * 10 + static_cast<ULONGLONG>(c - '0');
            ++decimal.digits;
            if (afterPoint) --decimal.exponent;
        }
        else
        {
            decimal.exact = false;
            if (!afterPoint) ++decimal.exponent;
        }
    }

    // The whole text must be used up. A digit on one side of the point is enough, so "5." and ".5"
    // are read while "." is not.
    bool ReadDecimal(std::string_view text, Decimal& decimal)
    {
        size_t position = 0;
        if (position < text.size() && (text[position] == '+' || text[position] == '-'))
            decimal.negative = text[position++] == '-';
        bool anyDigit = false;
        for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position, anyDigit = true)
            AddDigit(decimal, text[position], false);
        if (position < text.size() && text[position] == '.')
            for (++position; position < text.size() && text[position] >= '0' && text[position] <= '9';
                 ++position, anyDigit = true)
                AddDigit(decimal, text[position], true);
        if (!anyDigit) return false;
        if (position < text.size() && (text[position] == 'e' || text[position] == 'E'))
        {
            ++position;
            bool negative = false;
            if (position < text.size() && (text[position] == '+' || text[position] == '-'))
                negative = text[position++] == '-';
            int exponent = 0;
            const size_t first = position;
            // Past the limit digits are still consumed but no longer added, so a long exponent
            // cannot overflow the int.
            for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position)
                if (exponent < 100000) exponent = exponent * 10 + (text[position] - '0');
            if (position == first) return false;
            // "1.5e3" arrives here with mantissa 15 and exponent -1 and leaves with exponent 2.
            decimal.exponent += negative ? -exponent : exponent;
        }
        return position == text.size();
    }
}

// Uses a new reader for each call, so no minute is carried from one call to the next.
bool ParseCsvTime(std::string_view text, ULONGLONG& ticks)
{
    return COpcCsvTimeReader().Read(text, ticks);
}

// The date, and the hour and minute when there are any; the minute is kept
// for the lines that follow.
bool COpcCsvTimeReader::ReadUpToMinute(std::string_view text, size_t& position, CalendarTime& time)
{
    // The bytes must match exactly, so a line that switches from 'T' to a blank is parsed anew.
    if (m_hasMinute && text.size() >= kMinuteLength && SameMinute(text.data(), m_minuteText))
    {
        time = m_minute;
        position = kMinuteLength;
        return true;
    }
    time = CalendarTime();
    if (!ReadDate(text, position, time)) return false;
    if (position < text.size() && (text[position] == 'T' || text[position] == 't' || text[position] == ' '))
    {
        ++position;
        if (!ReadHourAndMinute(text, position, time)) return false;
    }
    // Only the full "yyyy-mm-ddThh:mm" is kept: then equal text means an equal minute.
    m_hasMinute = position == kMinuteLength;
    if (m_hasMinute)
    {
        std::memcpy(m_minuteText, text.data(), kMinuteLength);
        m_minute = time;
        // These ticks follow the clock time as written, with no zone applied, so they serve later
        // lines with any offset.
        m_minuteTicks = MinuteTicks(time);
    }
    return true;
}

bool COpcCsvTimeReader::Read(std::string_view text, ULONGLONG& ticks)
{
    text = TrimCsvField(text);
    // The usual line: the minute of the line before and whole seconds in UTC.
    if (m_hasMinute && text.size() == kMinuteLength + 4 && text[kMinuteLength] == ':' &&
        (text[kMinuteLength + 3] | 0x20) == 'z' && SameMinute(text.data(), m_minuteText))
    {
        // A character below '0' wraps to a large unsigned value, so one comparison per digit also
        // rejects non-digits. Such text, and seconds from 60 on, falls through to the general way,
        // which refuses it.
        const unsigned tens = static_cast<unsigned>(text[kMinuteLength + 1] - '0');
        const unsigned ones = static_cast<unsigned>(text[kMinuteLength + 2] - '0');
        if (tens < 6 && ones < 10)
        {
            // At most 59 * 10000000 = 590000000, which fits in 32 bits.
            ticks = m_minuteTicks + static_cast<DWORD>(tens * 10 + ones) * static_cast<DWORD>(kTicksPerSecond);
            return true;
        }
    }
    size_t position = 0;
    CalendarTime time;
    if (!ReadUpToMinute(text, position, time) || !ReadSeconds(text, position, time)) return false;
    if (position == text.size()) return LocalToUtc(time, ticks);
    int offsetMinutes = 0;
    if (!ReadZone(text, position, offsetMinutes) || position != text.size()) return false;
    const LONGLONG offset = static_cast<LONGLONG>(offsetMinutes) * 60 * static_cast<LONGLONG>(kTicksPerSecond);
    // After ReadUpToMinute succeeds, m_hasMinute means that m_minuteTicks belongs to this very
    // text. For a bare date it is false and the ticks are computed here.
    const ULONGLONG local = (m_hasMinute ? m_minuteTicks : MinuteTicks(time)) +
                            time.second * kTicksPerSecond + time.fraction;
    // Close to the start of 1601 an eastern offset would take the result below zero and wrap it.
    if (offset > 0 && static_cast<ULONGLONG>(offset) > local) return false;
    // A negative offset wraps in the cast, and the unsigned subtraction then adds its size: 10:00
    // becomes 08:00 UTC at +02:00 and 12:00 UTC at -02:00.
    ticks = local - static_cast<ULONGLONG>(offset);
    return true;
}

bool COpcCsvTimeReader::LocalToUtc(const CalendarTime& time, ULONGLONG& ticks)
{
    SYSTEMTIME local = {};
    local.wYear = static_cast<WORD>(time.year);
    local.wMonth = static_cast<WORD>(time.month);
    local.wDay = static_cast<WORD>(time.day);
    local.wHour = static_cast<WORD>(time.hour);
    local.wMinute = static_cast<WORD>(time.minute);
    local.wSecond = static_cast<WORD>(time.second);
    SYSTEMTIME utc;
    FILETIME file;
    // The null argument selects the time zone currently set on the machine.
    if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !SystemTimeToFileTime(&utc, &file))
        return false;
    // SYSTEMTIME holds no more than milliseconds, so the fraction bypasses the conversion and is
    // added to the result.
    ticks = ((static_cast<ULONGLONG>(file.dwHighDateTime) << 32) | file.dwLowDateTime) + time.fraction;
    return true;
}

// Exact as a mantissa of at most 15 digits, so one division rounds it. Up to
// 9 digits the mantissa is summed in 32 bits, much cheaper than 64 on this
// 32-bit target.
bool ReadPlainCsvNumber(std::string_view line, size_t& position, double& value)
{
    const bool negative = position < line.size() && line[position] == '-';
    if (position < line.size() && (line[position] == '-' || line[position] == '+')) ++position;
    DWORD low = 0;       // the first 9 digits
    ULONGLONG high = 0;  // all of them, once there are more
    int digits = 0, fractionDigits = 0;
    bool point = false;
    // Leading zeros count as digits here, unlike in AddDigit. "12.50" leaves low at 1250 with two
    // fraction digits, and 1250 / 100 = 12.5.
    for (; position < line.size() && line[position] != ','; ++position)
    {
        const char c = line[position];
        if (c >= '0' && c <= '9')
        {
            const DWORD digit = static_cast<DWORD>(c - '0');
            // low stops at nine digits, at most 999999999, so it cannot overflow; the tenth digit
            // carries it over into high.
            if (digits < 9) low = low * 10 + digit;
            else high = (digits == 9 ? static_cast<ULONGLONG>(low) : high) * 10 + digit;
            ++digits;
            fractionDigits += point;
        }
        else if (c == '.' && !point)
        {
            point = true;
        }
        else
        {
            return false;
        }
    }
    // This also keeps fractionDigits within kPowersOfTen. Longer input may have wrapped high,
    // which is then discarded.
    if (digits == 0 || digits > 15) return false;
    const double mantissa = digits <= 9 ? static_cast<double>(static_cast<LONG>(low))
                                        : static_cast<double>(static_cast<LONGLONG>(high));
    value = mantissa / kPowersOfTen[fractionDigits];
    if (negative) value = -value;
    return true;
}

bool ParseCsvNumber(std::string_view text, double& value)
{
    text = TrimCsvField(text);
    size_t position = 0;
    // The number reader stops at a comma, which a quoted field may contain: "1,5" would end after
    // the 1, and the position test refuses that.
    if (ReadPlainCsvNumber(text, position, value) && position == text.size()) return true;
    Decimal decimal;
    if (text.empty() || text.size() > 400 || !ReadDecimal(text, decimal)) return false;
    // Up to 15 digits and a power of ten that is itself exact: one rounding.
    if (decimal.exact && decimal.digits <= 15 && decimal.exponent >= -22 && decimal.exponent <= 22)
    {
        const double mantissa = static_cast<double>(decimal.mantissa);
        // "1.5e3" comes here as 15 with exponent 2: 15 * 100 = 1500.
        value = decimal.exponent >= 0 ? mantissa * kPowersOfTen[decimal.exponent]
                                      : mantissa / kPowersOfTen[-decimal.exponent];
        if (decimal.negative) value = -value;
        return true;
    }
    if (decimal.mantissa == 0 && decimal.exact)
    {
        value = decimal.negative ? -0.0 : 0.0;
        return true;
    }
    // strtod needs a terminating zero, which a view does not promise. ReadDecimal has already
    // refused forms that strtod would take, such as hex, "inf" and "nan". A value too large for a
    // double, such as 1e999, comes back infinite and is refused.
    const std::string copy(text);
    char* end = nullptr;
    value = std::strtod(copy.c_str(), &end);
    return end == copy.c_str() + copy.size() && std::isfinite(value);
}

bool ParseCsvQuality(std::string_view text, DWORD& quality)
{
    text = TrimCsvField(text);
    // Setting bit 0x20 turns an ASCII capital into its small letter, so any mix of case matches.
    if (text.size() == 4 && (text[0] | 0x20) == 'g' && (text[1] | 0x20) == 'o' && (text[2] | 0x20) == 'o' &&
        (text[3] | 0x20) == 'd')
    {
        quality = 0xC0;  // the usual word, without the table
        return true;
    }
    static constexpr struct { std::string_view word; DWORD quality; } kWords[] = {
        {"good", 0xC0}, {"uncertain", 0x40}, {"bad", 0x00}};
    for (const auto& word : kWords)
    {
        if (EqualsIgnoringCase(text, word.word))
        {
            quality = word.quality;
            return true;
        }
    }
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string_view digits = hex ? text.substr(2) : text;
    // Five digits are enough for 65535 and keep number far from overflow; the range test after the
    // loop refuses what is still too large, such as 70000.
    if (digits.empty() || digits.size() > 5) return false;
    DWORD number = 0;
    for (char c : digits)
    {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        number = number * (hex ? 16 : 10) + static_cast<DWORD>(digit);
    }
    if (number > 0xFFFF) return false;
    quality = number;
    return true;
}

// Empty text returns first because MultiByteToWideChar fails on a length of 0. The first call
// measures and the second fills; with an explicit byte count no terminating zero is added for text
// that has none.
std::wstring WideFromUtf8(std::string_view text)
{
    if (text.empty()) return std::wstring();
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

// Only A to Z are folded, so the bytes of other UTF-8 characters must match exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}
