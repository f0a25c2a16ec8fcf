#pragma once

// A fake host for historian tests: a config file beside the test executable,
// raw values and attribute values per host handle served through the test
// host's handler slots, and a recording update handler.

#include "historian/OpcHdaAnnotationJournal.h"
#include "historian/OpcHdaHistorian.h"
#include "historian/OpcHdaItem.h"
#include "historian/TestHandlerSlots.h"
#include "processing/OpcHdaTime.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace HistorianTest
{

const ULONGLONG SECOND = 10000000ull;
const ULONGLONG MINUTE = 60 * SECOND;
const ULONGLONG HOUR = 60 * MINUTE;
// 2020-01-01 00:00:00 UTC.
const ULONGLONG BASE = 132223104000000000ull;

inline FILETIME ToFileTime(ULONGLONG ticks)
{
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

inline ULONGLONG Ticks(const FILETIME& time)
{
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Now as the library reads it (whole milliseconds, unless pinned).
inline ULONGLONG Now()
{
    return CurrentHdaTime();
}

// Pins the clock that every reader of "now" uses, while the object lives.
// SYSTEMTIME has milliseconds: pin multiples of 10000 ticks.
class PinnedNow
{
public:
    explicit PinnedNow(ULONGLONG ticks) : m_previous(nullptr)
    {
        Pinned() = ticks;
        m_previous = SetHdaTimeClock(&Read);
    }
    ~PinnedNow() { SetHdaTimeClock(m_previous); }

    PinnedNow(const PinnedNow&) = delete;
    PinnedNow& operator=(const PinnedNow&) = delete;

private:
    static ULONGLONG& Pinned()
    {
        static ULONGLONG ticks = 0;
        return ticks;
    }
    static void WINAPI Read(LPSYSTEMTIME now)
    {
        FILETIME time = ToFileTime(Pinned());
        ::FileTimeToSystemTime(&time, now);
    }

    OpcHdaClock m_previous;
};

inline std::wstring Text(const COpcSharedString& text)
{
    return text.IsEmpty() ? std::wstring() : std::wstring(text.GetText());
}

inline std::vector<std::wstring> Texts(const std::vector<COpcSharedString>& strings)
{
    std::vector<std::wstring> texts;
    for (const COpcSharedString& s : strings) texts.push_back(Text(s));
    return texts;
}

// Inserts one structure of texts, each by user and made at madeAt, at t
// through the historian's batch operation: the call's result, and the item's
// code in itemCode.
inline HRESULT InsertTexts(COpcHdaHistorian& historian, COpcHdaItem* item, ULONGLONG t,
                           const std::vector<const WCHAR*>& texts, const WCHAR* user, ULONGLONG madeAt,
                           HRESULT& itemCode)
{
    std::vector<LPWSTR> annotationTexts;
    std::vector<LPWSTR> users;
    std::vector<FILETIME> madeAtTimes;
    for (const WCHAR* text : texts)
    {
        annotationTexts.push_back(const_cast<LPWSTR>(text));
        users.push_back(const_cast<LPWSTR>(user));
        madeAtTimes.push_back(ToFileTime(madeAt));
    }
    OPCHDA_ANNOTATION annotation;
    memset(&annotation, 0, sizeof(annotation));
    annotation.dwNumValues = static_cast<DWORD>(texts.size());
    annotation.szAnnotation = annotationTexts.data();
    annotation.ftAnnotationTime = madeAtTimes.data();
    annotation.szUser = users.data();
    FILETIME timestamp = ToFileTime(t);

    HRESULT* errors = nullptr;
    const HRESULT hr = historian.InsertAnnotations(1, &item, &timestamp, &annotation, &errors);
    itemCode = errors != nullptr ? errors[0] : hr;
    ::CoTaskMemFree(errors);
    return hr;
}

struct HostRecord
{
    DWORD tag; // quality, or attribute ID
    ULONGLONG time;
    double value;
};

struct UpdateCall
{
    DWORD handle;
    DWORD kind;
    ULONGLONG timeOrStart;
    ULONGLONG end;
    VARTYPE valueType;
    double value;
    DWORD quality;
};

// The host's data, read by the handlers below. One host per test.
class FakeHost
{
public:
    static FakeHost*& Current()
    {
        static FakeHost* current = nullptr;
        return current;
    }

    std::map<DWORD, std::vector<HostRecord>> values;
    std::map<DWORD, std::vector<HostRecord>> attributes;
    std::vector<UpdateCall> updates;
    HRESULT updateAnswer = S_OK;
    struct Request
    {
        DWORD handle;
        ULONGLONG start;
        ULONGLONG end;
    };
    std::vector<Request> valueRequests;
    size_t attributeCalls = 0;
    // At most this many records per call (0: no cap), those nearest the time
    // the read starts from, as a host that caps its answers keeps them.
    size_t cap = 0;
    // The nearest record on each side of the range comes along.
    bool neighbours = false;
    // Every call answers with the whole history, whatever the range.
    bool wholeHistory = false;
    LONG callsInProgress = 0;
    LONG overlappingCalls = 0;
    // Runs inside each values call (under the historian lock), before it answers.
    std::function<void(DWORD handle)> duringValues;

    static OpcHdaRecord* OPCHDA_CALL Values(DWORD handle, ULONGLONG start, ULONGLONG end,
                                            OpcHdaRecordAllocator allocator, LONG* count)
    {
        // Like a real host, only the values inside the requested range, unless
        // asked to bring the neighbours or to cap.
        FakeHost* host = Current();
        host->valueRequests.push_back(Request{handle, start, end});
        if (host->duringValues) host->duringValues(handle);
        ULONGLONG lo = 0, hi = ~0ull;
        if (!host->wholeHistory) RangeOf(start, end, lo, hi);
        std::vector<HostRecord> inRange;
        const HostRecord* before = nullptr;
        const HostRecord* after = nullptr;
        for (const HostRecord& record : host->values[handle])
        {
            if (record.time >= lo && record.time <= hi) inRange.push_back(record);
            if (record.time < lo) before = &record;
            if (record.time > hi && after == nullptr) after = &record;
        }
        if (host->neighbours)
        {
            if (before != nullptr) inRange.insert(inRange.begin(), *before);
            if (after != nullptr) inRange.push_back(*after);
        }
        if (host->cap != 0 && inRange.size() > host->cap)
        {
            const bool fromHigh = start == 0 || (end != 0 && end < start);
            if (fromHigh) inRange.erase(inRange.begin(), inRange.end() - host->cap);
            else inRange.resize(host->cap);
        }
        return host->Serve(inRange, allocator, count);
    }

    static OpcHdaRecord* OPCHDA_CALL Attributes(DWORD handle, ULONGLONG, ULONGLONG, OpcHdaRecordAllocator allocator,
                                                LONG* count)
    {
        FakeHost* host = Current();
        ++host->attributeCalls;
        return host->Serve(host->attributes[handle], allocator, count);
    }

    static HRESULT OPCHDA_CALL Update(DWORD handle, DWORD kind, ULONGLONG timeOrStart, ULONGLONG end,
                                      const VARIANT* value, DWORD quality)
    {
        FakeHost* host = Current();
        UpdateCall call{handle, kind, timeOrStart, end, VT_EMPTY, 0.0, quality};
        if (value != nullptr)
        {
            call.valueType = value->vt;
            call.value = value->vt == VT_R8 ? value->dblVal : 0.0;
        }
        host->updates.push_back(call);
        return host->updateAnswer;
    }

private:
    // The range a request covers, in either direction. An end the client left
    // open (0) reaches as far as the host keeps values: an open start from the
    // earliest one up to the end, an open end from the start to the latest.
    static void RangeOf(ULONGLONG start, ULONGLONG end, ULONGLONG& lo, ULONGLONG& hi)
    {
        if (start == 0 || end == 0)
        {
            lo = start;
            hi = end != 0 ? end : ~0ull;
            return;
        }
        lo = start < end ? start : end;
        hi = start < end ? end : start;
    }

    OpcHdaRecord* Serve(const std::vector<HostRecord>& records, OpcHdaRecordAllocator allocator, LONG* count)
    {
        // Handler calls must never overlap: the historian lock serialises them.
        if (::InterlockedIncrement(&callsInProgress) > 1) ::InterlockedIncrement(&overlappingCalls);
        OpcHdaRecord* array = allocator(static_cast<LONG>(records.size()), count);
        for (size_t i = 0; array != nullptr && i < records.size(); ++i)
        {
            array[i].tag = records[i].tag;
            array[i].reserved = 0;
            array[i].timestamp = ToFileTime(records[i].time);
            ::VariantInit(&array[i].value);
            array[i].value.vt = VT_R8;
            array[i].value.dblVal = records[i].value;
        }
        ::Sleep(0);
        ::InterlockedDecrement(&callsInProgress);
        return array;
    }
};

// Writes the configuration file the historian needs beside the executable,
// and starts every test without an annotation journal from earlier ones.
class ConfigFile
{
public:
    explicit ConfigFile(const char* content = "<?xml version=\"1.0\"?>\n<Config/>\n")
        : m_path(Text(COpcHdaHistorian::ConfigPathFor(Text(COpcHdaHistorian::GetExecutablePath()).c_str()))),
          m_journalPath(Text(COpcHdaAnnotationJournal::PathFor(COpcSharedString(m_path.c_str()))))
    {
        RemoveJournal();
        Write(content);
    }
    ~ConfigFile()
    {
        ::DeleteFileW(m_path.c_str());
        RemoveJournal();
    }

    void RemoveJournal()
    {
        ::SetFileAttributesW(m_journalPath.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(m_journalPath.c_str());
        ::RemoveDirectoryW(m_journalPath.c_str());
    }
    const std::wstring& JournalPath() const { return m_journalPath; }

    void Write(const char* content)
    {
        HANDLE file = ::CreateFileW(m_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        DWORD written = 0;
        ::WriteFile(file, content, static_cast<DWORD>(strlen(content)), &written, nullptr);
        ::CloseHandle(file);
    }

    void Remove() { ::DeleteFileW(m_path.c_str()); }
    const std::wstring& Path() const { return m_path; }

private:
    std::wstring m_path;
    std::wstring m_journalPath;
};

// A started historian over the fake host, with every host handler installed.
class HistorianFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FakeHost::Current() = &host;
        TestHost::SetValuesHandler(&FakeHost::Values);
        TestHost::SetAttributesHandler(&FakeHost::Attributes);
        TestHost::SetUpdateHandler(nullptr);
        TestHost::SetAnnotationHandler(nullptr);
        ASSERT_TRUE(historian.Start());
    }

    void TearDown() override
    {
        historian.Stop();
        TestHost::SetValuesHandler(nullptr);
        TestHost::SetAttributesHandler(nullptr);
        TestHost::SetUpdateHandler(nullptr);
        TestHost::SetAnnotationHandler(nullptr);
        FakeHost::Current() = nullptr;
    }

    COpcHdaItem* Declare(const WCHAR* itemId, DWORD handle = 0)
    {
        COpcHdaItem* item = historian.CreateItem(itemId, handle);
        EXPECT_NE(nullptr, item) << itemId;
        return item;
    }

    ConfigFile config;
    FakeHost host;
    COpcHdaHistorian historian{TestHost::Slots()};
};

} // namespace HistorianTest
