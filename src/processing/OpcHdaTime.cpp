#include "processing/OpcHdaTime.h"

#include <objbase.h>
#include <wctype.h>

#include <atomic>
#include <cwchar>
#include <vector>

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

struct TimeExpression
{
    int baseUnit = UnitNone;
    std::vector<TimeOffset> offsets;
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

// Offsets such as "-1D2H +30M". White space may stand anywhere, even inside a
// number; an offset without its own sign takes the last sign written.
bool ParseOffsets(TextRange text, std::vector<TimeOffset>& offsets)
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
            if (unit == UnitNone) return false;
            offsets.push_back({static_cast<LONG>(negative ? -amount : amount), unit});
            amount = 0;
            state = State::Start;
        }
    }
    return state == State::Start;
}

bool ParseTimeExpression(const WCHAR* source, TimeExpression& expression)
{
    if (source == nullptr) return false;
    TextRange text{source, source + wcslen(source)};
    text.Trim();
    expression.baseUnit = ConsumeBaseKeyword(text);
    if (expression.baseUnit == UnitNone) return false;
    text.Trim();
    return ParseOffsets(text, expression.offsets);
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

void StepBackOneMonth(CalendarTime& time)
{
    if (--time.month < 1)
    {
        time.month = 12;
        --time.year;
    }
}

void StepForwardOneMonth(CalendarTime& time)
{
    if (++time.month > 12)
    {
        time.month = 1;
        ++time.year;
    }
}

// Sets the day from a day number that may lie outside the current month, moving
// month by month. Gives up as soon as the year leaves the supported range, which
// also bounds the walk for huge amounts.
bool NormaliseDay(CalendarTime& time, LONGLONG day)
{
    while (day <= 0)
    {
        StepBackOneMonth(time);
        if (!IsYearInRange(time.year)) return false;
        day += DaysInMonth(time);
    }
    while (day > DaysInMonth(time))
    {
        day -= DaysInMonth(time);
        StepForwardOneMonth(time);
        if (!IsYearInRange(time.year)) return false;
    }
    time.day = day;
    return true;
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
        if (!NormaliseDay(time, time.day + amount)) return false;
        break;
    case UnitWeek:
        if (!NormaliseDay(time, time.day + 7 * amount)) return false;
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
        // Back to the Sunday that starts the current week.
        if (time.day <= time.dayOfWeek)
        {
            StepBackOneMonth(time);
            time.day += DaysInMonth(time);
        }
        time.day -= time.dayOfWeek;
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
    TimeExpression expression;
    if (!ParseTimeExpression(text, expression)) return false;

    CalendarTime time;
    if (!ToCalendarTime(now, time)) return false;
    Truncate(time, expression.baseUnit);
    for (const TimeOffset& offset : expression.offsets)
    {
        if (!ApplyOffset(time, offset)) return false;
    }
    return ToAbsoluteTime(time, result);
}

ULONGLONG ResolveHdaTime(OPCHDA_TIME* time)
{
    if (time == nullptr) return OPCHDA_TIME_INVALID;

    if (!time->bString)
    {
        const ULONGLONG absolute = FileTimeToUInt64(time->ftTime);
        return absolute != OPCHDA_TIME_INVALID ? absolute : 1;
    }

    SYSTEMTIME now;
    g_clock.load()(&now);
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
    SYSTEMTIME now;
    g_clock.load()(&now);
    FILETIME ticks;
    if (!SystemTimeToFileTime(&now, &ticks)) GetSystemTimeAsFileTime(&ticks);
    return FileTimeToUInt64(ticks);
}
