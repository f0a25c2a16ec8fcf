#pragma once

// Times on the client's command line and in its output. A time is either
// absolute (ISO 8601, always UTC: 2024-05-01T10:00:00Z, 2024-05-01 10:00,
// 2024-05-01) or one of the server's relative times (NOW-1H, DAY-1D, ...),
// which the server resolves; durations are "90s", "10m", "1.5h", "1d", "500ms"
// or plain seconds.

#include "opchda.h"

#include <string>

class COpcClientTime
{
public:
    struct Spec
    {
        bool relative = false;
        std::wstring text;       // the relative time, upper-cased
        ULONGLONG ticks = 0;     // the absolute time (100 ns since 1601 UTC)
    };

    // An OPCHDA_TIME for an [in, out] request parameter: the string is the
    // task allocator's, and whatever the server writes back is freed with it.
    class Argument
    {
    public:
        explicit Argument(const Spec& spec);
        ~Argument();
        Argument(const Argument&) = delete;
        Argument& operator=(const Argument&) = delete;

        OPCHDA_TIME* Get() { return &m_time; }
        // The time the server resolved and reported back (0 when it did not).
        ULONGLONG Resolved() const;

    private:
        OPCHDA_TIME m_time;
    };

    static bool Parse(const std::wstring& text, Spec& spec);
    static bool ParseDuration(const std::wstring& text, ULONGLONG& ticks);

    static ULONGLONG Ticks(const FILETIME& time);
    static FILETIME FileTime(ULONGLONG ticks);
    static ULONGLONG Now();

    // "2024-05-01 10:00:00.000" (readable) or "2024-05-01T10:00:00.000Z" (ISO 8601).
    static std::string Format(ULONGLONG ticks, bool iso);
    // "10m", "1h30m", "2.5s"
    static std::string FormatDuration(ULONGLONG ticks);

private:
    static bool ParseAbsolute(const std::wstring& text, ULONGLONG& ticks);
    static bool IsRelative(const std::wstring& text);
};
