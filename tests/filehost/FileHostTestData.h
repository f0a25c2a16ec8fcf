// The history the out-of-process test serves twice: written as a folder of
// CSV files for opchda_filehost.exe, and held in memory by
// filehost_memory_host.exe. One generator makes both, so they hold the same
// values by construction: long and wide files, with and without a header,
// gaps, qualities as words and numbers, a text column, zone offsets, and
// malformed lines (which only the files have, and which must never be served).
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace FileHostTestData {

// 2020-01-01 00:00:00 UTC.
const ULONGLONG kStart = 132223104000000000ULL;
const ULONGLONG kSecond = 10000000ULL;

struct Value
{
    ULONGLONG time;
    double number;
    std::string text;  // a text value when not empty
    DWORD quality;     // the OPC quality
};

struct Item
{
    std::wstring itemId;
    std::vector<Value> values;
};

struct Data
{
    std::vector<Item> items;
    std::vector<std::pair<std::wstring, std::string>> files;  // relative path, content
};

// Whole milli-units print and parse back to the very same double.
inline double Milli(long long thousandths) { return static_cast<double>(thousandths) / 1000.0; }

inline std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", value);
    return text;
}

// The time with the given zone offset in minutes: "2020-01-01T01:00:10+01:00".
inline std::string Time(ULONGLONG ticks, int offsetMinutes = 0)
{
    const ULONGLONG shifted = ticks + static_cast<LONGLONG>(offsetMinutes) * 60 * static_cast<LONGLONG>(kSecond);
    FILETIME file = {static_cast<DWORD>(shifted), static_cast<DWORD>(shifted >> 32)};
    SYSTEMTIME t;
    FileTimeToSystemTime(&file, &t);
    char text[48];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond);
    std::string zone = "Z";
    if (offsetMinutes != 0)
    {
        char offset[16];
        const int minutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
        std::snprintf(offset, sizeof(offset), "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', minutes / 60, minutes % 60);
        zone = offset;
    }
    return text + zone;
}

// Long file with a header: 300 values 10 s apart with a gap of five minutes,
// qualities as words, as numbers and left out.
inline void AddFlow(Data& data)
{
    Item item{L"Plant_Area1_Flow", {}};
    std::string text = "time,value,quality\n";
    for (int i = 0; i < 300; ++i)
    {
        if (i >= 100 && i < 130) continue;
        const ULONGLONG time = kStart + i * 10 * kSecond;
        const double value = Milli(50000 + (i * 7919) % 20000);
        std::string quality = "good";
        DWORD code = 0xC0;
        if (i % 17 == 5) quality = "Uncertain", code = 0x40;
        else if (i % 23 == 7) quality = "bad", code = 0x00;
        else if (i % 29 == 3) quality = "0x58", code = 0x58;
        else if (i % 31 == 11) quality = "", code = 0xC0;
        item.values.push_back({time, value, "", code});
        text += Time(time) + "," + Number(value) + "," + quality + "\n";
        if (i % 41 == 9) text += Time(time) + ",n/a,good\n";
        if (i % 53 == 2) text += Time(time) + "," + Number(value) + ",excellent\n";
        if (i == 77) text += "totally,not,a,line,at,all\n";
    }
    data.items.push_back(item);
    data.files.push_back({L"Plant\\Area1\\Flow.csv", text});
}

// Long file without a header, "time,value", times with zone offsets.
inline void AddLevel(Data& data)
{
    Item item{L"Plant_Area1_Level", {}};
    std::string text;
    for (int i = 0; i < 200; ++i)
    {
        const ULONGLONG time = kStart + 5 * kSecond + i * 15 * kSecond;
        const double value = Milli(20000 + i * 150 - (i % 9) * 400);
        item.values.push_back({time, value, "", 0xC0});
        text += Time(time, (i % 3 - 1) * 90) + "," + Number(value) + "\n";
        if (i == 60) text += Time(time - 60 * kSecond) + ",1.000\n";  // out of order
    }
    data.items.push_back(item);
    data.files.push_back({L"Plant\\Area1\\Level.csv", text});
}

// Wide file: T1 with its quality column on every line, T2 on every fourth,
// a text column on every 25th.
inline void AddTanks(Data& data)
{
    Item t1{L"Plant_Tanks_T1", {}}, t2{L"Plant_Tanks_T2", {}}, recipe{L"Plant_Tanks_Recipe", {}};
    std::string text = "time,T1,T1 quality,T2,Recipe\n";
    static const char* const kWords[] = {"good", "good", "uncertain", "good", "bad"};
    static const DWORD kCodes[] = {0xC0, 0xC0, 0x40, 0xC0, 0x00};
    for (int i = 0; i < 150; ++i)
    {
        const ULONGLONG time = kStart + i * 20 * kSecond;
        const double first = Milli(80000 - i * 120);
        t1.values.push_back({time, first, "", kCodes[i % 5]});
        std::string line = Time(time) + "," + Number(first) + "," + kWords[i % 5] + ",";
        if (i % 4 == 1)
        {
            const double second = Milli(1000 + i * i);
            t2.values.push_back({time, second, "", 0xC0});
            line += Number(second);
        }
        line += ",";
        if (i % 25 == 0)
        {
            const std::string name = "Batch \"" + std::to_string(i / 25) + "\", blue";
            recipe.values.push_back({time, 0.0, name, 0xC0});
            line += "\"Batch \"\"" + std::to_string(i / 25) + "\"\", blue\"";
        }
        text += line + "\n";
        if (i % 37 == 20) text += Time(time) + ",12,good,oops,\n";
    }
    data.items.push_back(t1);
    data.items.push_back(t2);
    data.items.push_back(recipe);
    data.files.push_back({L"Plant\\Tanks.csv", text});
}

// Long file with a named value column, a "_" in its file name, CRLF line ends,
// and a stretch of hours without values.
inline void AddPower(Data& data)
{
    Item item{L"Utilities_Power-Meter", {}};
    std::string text = "Timestamp,kW\r\n";
    for (int i = 0; i < 100; ++i)
    {
        const ULONGLONG time = kStart + i * 60 * kSecond + (i >= 50 ? 3 * 3600 * kSecond : 0);
        const double value = Milli(400000 + (i % 13) * 2500);
        item.values.push_back({time, value, "", 0xC0});
        text += Time(time) + "," + Number(value) + "\r\n";
    }
    data.items.push_back(item);
    data.files.push_back({L"Utilities\\Power_Meter.csv", text});
}

inline Data Make()
{
    Data data;
    AddFlow(data);
    AddLevel(data);
    AddTanks(data);
    AddPower(data);
    return data;
}

} // namespace FileHostTestData
