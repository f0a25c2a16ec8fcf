#include "processing/OpcHdaTime.h"

#include <objbase.h>
#include <wctype.h>

#include <atomic>
#include <cwchar>

namespace
{

// Unit codes of the keyword table, finest first; NOW has no offset unit.
enum : int
{
    UnitNone = -1,
    UnitNow = 0,
    UnitSecond = 1,
    UnitMinute = 2,
    UnitHour = 3,
    UnitDay = 4,
    UnitWeek = 5,
    UnitMonth = 6,
    UnitYear = 7,
};

struct TimeKeyword
{
    int unit;
    const WCHAR* baseKeyword;  // starts an expression: "DAY-1D"
    const WCHAR* offsetUnit;   // follows an offset amount: "-1D"
};

// Searched in this order: "MO" must be tried before "M", so 5MO is months and 5M minutes.
const TimeKeyword kTimeKeywords[] = {
    {UnitNow, L"NOW", nullptr},
    {UnitYear, L"YEAR", L"Y"},
    {UnitMonth, L"MONTH", L"MO"},
    {UnitWeek, L"WEEK", L"W"},
    {UnitDay, L"DAY", L"D"},
    {UnitHour, L"HOUR", L"H"},
    {UnitMinute, L"MINUTE", L"M"},
    {UnitSecond, L"SECOND", L"S"},
    {UnitNone, nullptr, nullptr},
};

constexpr LONGLONG kMinYear = 1600;
constexpr LONGLONG kMaxYear = 9999;

std::atomic<OpcHdaClock> g_clock{&GetSystemTime};

// ---------------------------------------------------------------------------
// Parsing

struct TimeOffset
{
    LONG amount;
    int unit;
};

// A view of the text between two pointers.
struct TextRange
{
    const WCHAR* begin;
    const WCHAR* end;

    bool IsEmpty() const { return begin >= end; }

    void Trim()
    {
        while (begin < end && iswspace(*begin)) ++begin;
        while (begin < end && iswspace(end[-1])) --end;
    }

    // Consumes the word when the text starts with it (case-sensitive, prefix only).
    bool Consume(const WCHAR* word)
    {
        const WCHAR* position = begin;
        for (; *word != L'\0'; ++word, ++position)
        {
            if (position >= end || *position != *word) return false;
        }
        begin = position;
        return true;
    }
};

int ConsumeBaseKeyword(TextRange& text)
{
    for (const TimeKeyword* row = kTimeKeywords; row->unit != UnitNone; ++row)
    {
        if (text.Consume(row->baseKeyword)) return row->unit;
    }
    return UnitNone;
}

int ConsumeOffsetUnit(TextRange& text)
{
    for (const TimeKeyword* row = kTimeKeywords; row->unit != UnitNone; ++row)
    {
        if (row->offsetUnit != nullptr && text.Consume(row->offsetUnit)) return row->unit;
    }
    return UnitNone;
}

// Reads offsets such as "-1D2H +30M" and hands each to apply(offset) as soon
// as it is complete, so no text, however long, costs memory. White space may
// stand anywhere, even inside a number; an offset without its own sign takes
// the last sign written. False when the text is malformed or apply fails.
template <class TApply>
bool ParseOffsets(TextRange text, TApply&& apply)
{
    enum class State { Start, AfterSign, InNumber } state = State::Start;
    bool negative = false;
    LONGLONG amount = 0;

    while (!text.IsEmpty())
    {
        const WCHAR c = *text.begin;
        if (iswspace(c))
        {
            ++text.begin;
        }
        else if (c == L'+' || c == L'-')
        {
            if (state != State::Start) return false;
            negative = (c == L'-');
            state = State::AfterSign;
            ++text.begin;
        }
        else if (c >= L'0' && c <= L'9')
        {
            // Amounts are 32-bit: one beyond 2^31 - 1 is rejected rather than wrapped.
            amount = amount * 10 + (c - L'0');
            if (amount > MAXLONG) return false;
            state = State::InNumber;
            ++text.begin;
        }
        else
        {
            if (state != State::InNumber) return false;
            const int unit = ConsumeOffsetUnit(text);
            if (unit == UnitNone || !apply(TimeOffset{static_cast<LONG>(negative ? -amount : amount), unit}))
            {
                return false;
            }
            amount = 0;
            state = State::Start;
        }
    }
    return state == State::Start;
}

// Trims the text and consumes its base keyword; UnitNone when there is none.
int ConsumeExpressionBase(TextRange& text)
{
    text.Trim();
    const int baseUnit = ConsumeBaseKeyword(text);
    text.Trim();
    return baseUnit;
}

// ---------------------------------------------------------------------------
// Calendar arithmetic, UTC, on wide fields so that carries cannot overflow.

struct CalendarTime
{
    LONGLONG year, month, day, hour, minute, second, milliseconds;
    LONGLONG dayOfWeek;
};

bool IsLeapYear(LONGLONG year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

LONGLONG DaysInMonth(LONGLONG year, LONGLONG month)
{
    static const LONGLONG kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (month == 2 && IsLeapYear(year)) ? 29 : kDays[month - 1];
}

LONGLONG DaysInMonth(const CalendarTime& time)
{
    return DaysInMonth(time.year, time.month);
}

bool IsYearInRange(LONGLONG year)
{
    return year >= kMinYear && year <= kMaxYear;
}

LONGLONG FloorDivide(LONGLONG value, LONGLONG base)
{
    LONGLONG quotient = value / base;
    if (value % base != 0 && value < 0) --quotient;
    return quotient;
}

// Adds the amount to the field, keeps the field within 0..base-1 and returns the
// carry into the next coarser field.
LONGLONG NormaliseField(LONGLONG& field, LONGLONG base, LONGLONG amount)
{
    const LONGLONG total = field + amount;
    const LONGLONG carry = FloorDivide(total, base);
    field = total - carry * base;
    return carry;
}

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar, and
// back (the civil-calendar algorithms of H. Hinnant), for any year.
LONGLONG DaysFromCivil(LONGLONG year, LONGLONG month, LONGLONG day)
{
    year -= month <= 2 ? 1 : 0;
    const LONGLONG era = FloorDivide(year, 400);
    const LONGLONG yearOfEra = year - era * 400;
    const LONGLONG dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const LONGLONG dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(LONGLONG days, CalendarTime& time)
{
    days += 719468;
    const LONGLONG era = FloorDivide(days, 146097);
    const LONGLONG dayOfEra = days - era * 146097;
    const LONGLONG yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const LONGLONG dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const LONGLONG shiftedMonth = (5 * dayOfYear + 2) / 153;
    time.day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    time.month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    time.year = era * 400 + yearOfEra + (time.month <= 2 ? 1 : 0);
}

// Sets the day from a day number that may lie outside the current month: day 0
// is the last day of the month before, day 32 of a 31-day month the first of
// the next, and so on through months and years. The same as stepping month by
// month, in constant time whatever the amount.
void NormaliseDay(CalendarTime& time, LONGLONG day)
{
    CivilFromDays(DaysFromCivil(time.year, time.month, 1) + (day - 1), time);
}

void ClampDayToMonth(CalendarTime& time)
{
    const LONGLONG lastDay = DaysInMonth(time);
    if (time.day > lastDay) time.day = lastDay;
}

void AddMonths(CalendarTime& time, LONGLONG months)
{
    const LONGLONG total = months + (time.month - 1);
    const LONGLONG years = FloorDivide(total, 12);
    time.month = total - years * 12 + 1;
    time.year += years;
}

// Applies one offset with its carries; the year must stay within 1600..9999.
bool ApplyOffset(CalendarTime& time, const TimeOffset& offset)
{
    LONGLONG amount = offset.amount;
    switch (offset.unit)
    {
    case UnitSecond:
        amount = NormaliseField(time.second, 60, amount);
        [[fallthrough]];
    case UnitMinute:
        amount = NormaliseField(time.minute, 60, amount);
        [[fallthrough]];
    case UnitHour:
        amount = NormaliseField(time.hour, 24, amount);
        [[fallthrough]];
    case UnitDay:
        NormaliseDay(time, time.day + amount);
        break;
    case UnitWeek:
        NormaliseDay(time, time.day + 7 * amount);
        break;
    case UnitMonth:
        AddMonths(time, amount);
        ClampDayToMonth(time);
        break;
    case UnitYear:
        time.year += amount;
        ClampDayToMonth(time);
        break;
    default:
        return false;
    }
    return IsYearInRange(time.year);
}

void ClearTimeOfDay(CalendarTime& time)
{
    time.hour = time.minute = time.second = time.milliseconds = 0;
}

// Cuts the current time back to the start of the base keyword's unit.
void Truncate(CalendarTime& time, int baseUnit)
{
    switch (baseUnit)
    {
    case UnitYear:
        time.month = 1;
        [[fallthrough]];
    case UnitMonth:
        time.day = 1;
        [[fallthrough]];
    case UnitDay:
        time.hour = 0;
        [[fallthrough]];
    case UnitHour:
        time.minute = 0;
        [[fallthrough]];
    case UnitMinute:
        time.second = 0;
        [[fallthrough]];
    case UnitSecond:
        time.milliseconds = 0;
        break;
    case UnitWeek:
        // Back to the Sunday that starts the current week, into the month before if need be.
        NormaliseDay(time, time.day - time.dayOfWeek);
        ClearTimeOfDay(time);
        break;
    default:  // NOW keeps the milliseconds
        break;
    }
}

// The clock is outside input for this code: a broken-down time whose fields are
// out of range is refused rather than indexed with.
bool ToCalendarTime(const SYSTEMTIME& source, CalendarTime& time)
{
    time = {source.wYear, source.wMonth, source.wDay, source.wHour, source.wMinute,
            source.wSecond, source.wMilliseconds, source.wDayOfWeek};
    return time.month >= 1 && time.month <= 12 && time.day >= 1 && time.day <= DaysInMonth(time) &&
           time.hour < 24 && time.minute < 60 && time.second < 60 && time.milliseconds < 1000 &&
           time.dayOfWeek < 7;
}

bool ToAbsoluteTime(const CalendarTime& time, ULONGLONG& result)
{
    if (time.year < 1 || time.year > 0xFFFF) return false;
    SYSTEMTIME system = {};
    system.wYear = static_cast<WORD>(time.year);
    system.wMonth = static_cast<WORD>(time.month);
    system.wDay = static_cast<WORD>(time.day);
    system.wHour = static_cast<WORD>(time.hour);
    system.wMinute = static_cast<WORD>(time.minute);
    system.wSecond = static_cast<WORD>(time.second);
    system.wMilliseconds = static_cast<WORD>(time.milliseconds);

    FILETIME fileTime;
    if (!SystemTimeToFileTime(&system, &fileTime)) return false;  // before 1601
    // The epoch itself is a valid time; 0 stays reserved for "invalid".
    result = FileTimeToUInt64(fileTime);
    if (result == OPCHDA_TIME_INVALID) result = 1;
    return true;
}

} // namespace

bool EvaluateHdaTimeString(const WCHAR* text, const SYSTEMTIME& now, ULONGLONG& result)
{
    if (text == nullptr) return false;
    TextRange expression{text, text + wcslen(text)};
    const int baseUnit = ConsumeExpressionBase(expression);
    if (baseUnit == UnitNone) return false;

    CalendarTime time;
    if (!ToCalendarTime(now, time)) return false;
    Truncate(time, baseUnit);
    // Offsets apply in the order written; a malformed text fails however far it got.
    if (!ParseOffsets(expression, [&time](const TimeOffset& offset) { return ApplyOffset(time, offset); }))
    {
        return false;
    }
    return ToAbsoluteTime(time, result);
}

ULONGLONG ResolveHdaTime(OPCHDA_TIME* time)
{
    return ResolveHdaTime(time, CurrentHdaSystemTime());
}

SYSTEMTIME CurrentHdaSystemTime()
{
    SYSTEMTIME now;
    g_clock.load()(&now);
    return now;
}

ULONGLONG ResolveHdaTime(OPCHDA_TIME* time, const SYSTEMTIME& now)
{
    if (time == nullptr) return OPCHDA_TIME_INVALID;

    if (!time->bString)
    {
        const ULONGLONG absolute = FileTimeToUInt64(time->ftTime);
        return absolute != OPCHDA_TIME_INVALID ? absolute : 1;
    }

    ULONGLONG result;
    if (!EvaluateHdaTimeString(time->szTime, now, result)) return OPCHDA_TIME_INVALID;

    CoTaskMemFree(time->szTime);
    time->szTime = nullptr;
    time->bString = FALSE;
    time->ftTime = UInt64ToFileTime(result);
    return result;
}

OpcHdaClock SetHdaTimeClock(OpcHdaClock clock)
{
    return g_clock.exchange(clock != nullptr ? clock : &GetSystemTime);
}

ULONGLONG CurrentHdaTime()
{
    const SYSTEMTIME now = CurrentHdaSystemTime();
    FILETIME ticks;
    if (!SystemTimeToFileTime(&now, &ticks)) GetSystemTimeAsFileTime(&ticks);
    return FileTimeToUInt64(ticks);
}
