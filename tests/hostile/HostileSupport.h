// What the hostile scenarios share, in the test and in the client processes it
// starts: the demo host as a COM local server, one client session on it, a
// seeded mix of malformed calls on every synchronous method, the oversized
// request and the plain read that tells whether the server still answers.
#pragma once

#include "foundation/OpcComPtr.h"
#include "historian/OpcHdaItem.h"
#include "server/OpcHdaReplyBound.h"

#include "OpcHdaDefs.h"
#include "opchda.h"

#include <windows.h>

#include <random>
#include <string>
#include <vector>

namespace OpcHostile {

// {AEEEF203-8DDB-4898-8FFF-61E0F792F5D1}: the demo host's class, from its configuration file.
const CLSID CLSID_DemoHost = {0xaeeef203, 0x8ddb, 0x4898, {0x8f, 0xff, 0x61, 0xe0, 0xf7, 0x92, 0xf5, 0xd1}};

const WCHAR kDenseItem[] = L"Plant_Area1_Temperature";  // one value every 10 s
// FILETIME counts units of 100 ns, so ten million of them make one second. Times and intervals
// here are computed in these ticks as 64-bit numbers and split only when they are passed on.
const ULONGLONG kSecond = 10000000ULL;
const ULONGLONG kMay2024 = 133589016000000000ULL;  // 2024-05-01 10:00:00 UTC

// Splits a tick count into the two halves of a FILETIME. One hour is 36000000000 ticks, which
// gives a high part of 8 and a low part of 1640261632, since 8 * 2^32 + 1640261632 is the whole.
inline FILETIME Ft(ULONGLONG ticks) { return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}; }

// An absolute time: bString stays FALSE and szTime null from the zero initialisation, so there is
// no string to free afterwards.
inline OPCHDA_TIME At(ULONGLONG ticks)
{
    OPCHDA_TIME time = {};
    time.ftTime = Ft(ticks);
    return time;
}

// One client's server object with its synchronous interfaces.
struct Session
{
    // Connect obtains this interface by activation and asks the same server object for the other
    // three. Item handles are opened and released through it, while the reads, edits and
    // annotations that use them go through the others.
    COpcComPtr<IOPCHDA_Server> server;
    COpcComPtr<IOPCHDA_SyncRead> read;
    COpcComPtr<IOPCHDA_SyncUpdate> update;
    COpcComPtr<IOPCHDA_SyncAnnotations> annotations;

    // Needs COM initialised on the calling thread. The first failure ends the chain and is
    // returned, and the interfaces after it are not asked for, so the session is fit for use only
    // after a success.
    HRESULT Connect()
    {
        HRESULT created = ::CoCreateInstance(CLSID_DemoHost, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCHDA_Server,
                                             reinterpret_cast<void**>(server.ReleaseAndGetAddressOf()));
        if (FAILED(created)) return created;
        HRESULT asked = server.As(IID_IOPCHDA_SyncRead, read);
        if (SUCCEEDED(asked)) asked = server.As(IID_IOPCHDA_SyncUpdate, update);
        if (SUCCEEDED(asked)) asked = server.As(IID_IOPCHDA_SyncAnnotations, annotations);
        return asked;
    }

    // Server handles for the IDs (0 for unknown ones), client handles from 1.
    std::vector<OPCHANDLE> Handles(const std::vector<std::wstring>& ids)
    {
        std::vector<LPWSTR> names;
        std::vector<OPCHANDLE> clients;
        for (const std::wstring& id : ids)
        {
            // The call takes non-const strings, hence the cast. The pointers refer into ids, which
            // has to outlive the call.
            names.push_back(const_cast<LPWSTR>(id.c_str()));
            clients.push_back(static_cast<OPCHANDLE>(clients.size() + 1));
        }
        OPCHANDLE* handles = nullptr;
        HRESULT* errors = nullptr;
        // Starts as zeros, so the result has one entry per ID even when the call fails. Callers
        // rely on this when they take the first handle without looking at the size.
        std::vector<OPCHANDLE> opened(ids.size(), 0);
        if (SUCCEEDED(server->GetItemHandles(static_cast<DWORD>(ids.size()), names.data(), clients.data(), &handles,
                                             &errors)))
        {
            opened.assign(handles, handles + ids.size());
        }
        ::CoTaskMemFree(handles);
        ::CoTaskMemFree(errors);
        return opened;
    }
};

// A plain read's answer, compared field by field between phases.
struct PlainAnswer
{
    // Starts as a failure, so an answer that was never filled in does not pass for a successful
    // empty one.
    HRESULT result = E_FAIL;
    std::vector<ULONGLONG> times;
    std::vector<DWORD> qualities;
    std::vector<double> values;

    bool operator==(const PlainAnswer& other) const
    {
        // Values are compared exactly, without a tolerance: the comparison is meant for repeated
        // reads of the same fixed span, which should agree to the last bit. The result code counts
        // too, so two reads that return the same data with different success codes are different
        // answers.
        return result == other.result && times == other.times && qualities == other.qualities &&
               values == other.values;
    }
};

// Five minutes of the dense item from a fixed time: the demo host is
// deterministic in time, so every healthy server gives the same answer.
inline PlainAnswer PlainRead(Session& session)
{
    PlainAnswer answer;
    std::vector<OPCHANDLE> handle = session.Handles({kDenseItem});
    // 300 seconds at one value every 10 seconds come to about thirty values. The maximum of 0 in
    // the call below asks for all values in the span, and FALSE leaves out the bounding values.
    OPCHDA_TIME start = At(kMay2024), end = At(kMay2024 + 300 * kSecond);
    OPCHDA_ITEM* items = nullptr;
    HRESULT* errors = nullptr;
    answer.result = session.read->ReadRaw(&start, &end, 0, FALSE, 1, handle.data(), &items, &errors);
    if (SUCCEEDED(answer.result))
    {
        // The entry is read only after a success, and its data are copied into the answer before
        // the server's arrays are freed. An entry without values gives empty vectors.
        for (DWORD i = 0; i < items[0].dwCount; ++i)
        {
            const FILETIME& t = items[0].pftTimeStamps[i];
            // Joins the two halves into one tick count, the reverse of Ft. The high half has to be
            // widened before the shift, because a DWORD cannot be shifted by 32.
            answer.times.push_back((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
            answer.qualities.push_back(items[0].pdwQualities[i]);
            VARIANT number;
            ::VariantInit(&number);
            ::VariantChangeType(&number, &items[0].pvDataValues[i], 0, VT_R8);
            answer.values.push_back(number.dblVal);
        }
        OpcHdaFreeEntries(items, 1);
        ::CoTaskMemFree(errors);
    }
    session.server->ReleaseItemHandles(1, handle.data(), &errors);
    ::CoTaskMemFree(errors);
    return answer;
}

// The historian's status, read and thrown away: a call that takes only the historian lock.
inline HRESULT ReadStatus(Session& session)
{
    OPCHDA_SERVERSTATUS status;
    FILETIME* now = nullptr;
    FILETIME* started = nullptr;
    WORD major, minor, build;
    DWORD maxValues;
    LPWSTR text = nullptr;
    LPWSTR vendor = nullptr;
    // The strings and the two times are handed out in task memory and freed below whatever the
    // result. Those the call did not set are still null, which CoTaskMemFree ignores.
    HRESULT result = session.server->GetHistorianStatus(&status, &now, &started, &major, &minor, &build, &maxValues,
                                                        &text, &vendor);
    ::CoTaskMemFree(now);
    ::CoTaskMemFree(started);
    ::CoTaskMemFree(text);
    ::CoTaskMemFree(vendor);
    return result;
}

// The request that once brought the server down: one open handle named 2000
// times, 10000 values each, over a span that holds them. The total of values
// it returned (0 on failure) and the call's result.
inline ULONGLONG OversizedRead(Session& session, HRESULT& result, const WCHAR* itemId = kDenseItem,
                               ULONGLONG sampleSeconds = 10)
{
    const DWORD repeats = 2000;
    std::vector<OPCHANDLE> handle = session.Handles({itemId});
    // The same server handle fills the whole request, so one open item is enough to multiply the
    // size of the reply. 2000 entries of up to 10000 values allow 20000000 values in a single
    // call.
    std::vector<OPCHANDLE> request(repeats, handle[0]);
    // The span holds 20000 samples, twice the 10000 asked for, so the limit and not the end of the
    // data bounds each entry. At 10 seconds a sample it covers 200000 seconds; an item sampled at
    // another rate needs its own sampleSeconds to keep this ratio.
    OPCHDA_TIME start = At(kMay2024), end = At(kMay2024 + 20000 * sampleSeconds * kSecond);
    OPCHDA_ITEM* items = nullptr;
    HRESULT* errors = nullptr;
    result = session.read->ReadRaw(&start, &end, 10000, FALSE, repeats, request.data(), &items, &errors);
    ULONGLONG total = 0;
    // A refused call may leave no array, and the total then stays 0. The sum is kept in 64 bits,
    // wider than the DWORD counts it adds up.
    for (DWORD i = 0; items != nullptr && i < repeats; ++i) total += items[i].dwCount;
    OpcHdaFreeEntries(items, repeats);
    ::CoTaskMemFree(errors);
    session.server->ReleaseItemHandles(1, handle.data(), &errors);
    ::CoTaskMemFree(errors);
    return total;
}

// The reads that keep the historian busiest in one call: attribute histories
// of 100 000 IDs, and a processed read of 10000 one-hour intervals, for which
// the host is asked for more than a year of values at once.
inline void HeavyReads(Session& session)
{
    std::vector<OPCHANDLE> handle = session.Handles({kDenseItem});
    const ULONGLONG hour = 3600 * kSecond;
    HRESULT* errors = nullptr;

    std::vector<DWORD> ids(100000);
    // Runs through the attribute IDs 1 to 20 again and again, so each is requested 5000 times in
    // the one call. Every repetition asks for the same 30 days of history (720 hours).
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<DWORD>(1 + i % 20);
    OPCHDA_TIME start = At(kMay2024 - 720 * hour), end = At(kMay2024);
    OPCHDA_ATTRIBUTE* attributes = nullptr;
    if (SUCCEEDED(session.read->ReadAttribute(&start, &end, handle[0], static_cast<DWORD>(ids.size()), ids.data(),
                                              &attributes, &errors)))
    {
        OpcHdaFreeEntries(attributes, static_cast<DWORD>(ids.size()));
        ::CoTaskMemFree(errors);
    }

    // Only the start moves; the end is the one set above. 10000 hours are about 417 days, or
    // 3600000 raw values at one every 10 seconds, to be averaged into one value per hour.
    start = At(kMay2024 - 10000 * hour);
    DWORD aggregate = OPCHDA_AVERAGE;
    OPCHDA_ITEM* items = nullptr;
    if (SUCCEEDED(session.read->ReadProcessed(&start, &end, Ft(hour), 1, handle.data(), &aggregate, &items, &errors)))
    {
        OpcHdaFreeEntries(items, 1);
        ::CoTaskMemFree(errors);
    }
    session.server->ReleaseItemHandles(1, handle.data(), &errors);
    ::CoTaskMemFree(errors);
}

// CHostileCaller
//
// Seeded malformed calls on every synchronous method: empty and huge counts,
// unknown and released handles, times that do not resolve, limits and
// intervals past their bounds, unknown aggregates and attributes, edits of
// every kind, oversized annotations and browse filters of the wrong type. Only
// arguments a client can marshal are sent (the proxy refuses null arrays
// itself). Each call is judged: a failed call hands out nothing, an accepted
// one hands out its arrays; what it handed out is freed.
class CHostileCaller
{
public:
    // The seed sets the generator from which methods and arguments are drawn. All draws share it,
    // so adding or removing one changes the calls that follow for the same seed.
    explicit CHostileCaller(unsigned seed) : m_random(seed) {}

    // Runs one call; false, with the reason, when the server broke a rule.
    bool CallOnce(Session& session, std::string& problem)
    {
        // Opens the handles on the first call and again after a release has emptied the list. The
        // vector that comes back has three entries even if the server refuses, with 0 for an ID it
        // does not know, so the list is not empty when Handle picks from it. Handles stay in the
        // list between calls, so successive calls should be given the same session.
        if (m_handles.empty()) m_handles = session.Handles({kDenseItem, L"Plant_Area2_Batch_Recipe", L"No_Such"});
        // Draws 0 to 16, one number for each method below, with 16 falling to the default. A
        // further method needs both a new case and a higher bound here, or it is never drawn.
        const int method = Pick(17);
        switch (method)
        {
        case 0: return Catalogues(session, problem);
        case 1: return Status(session, problem);
        case 2: return ItemHandles(session, problem);
        case 3: return Release(session, problem);
        case 4: return Validate(session, problem);
        case 5: return Browse(session, problem);
        case 6: return Raw(session, problem);
        case 7: return Processed(session, problem);
        case 8: return AtTime(session, problem);
        case 9: return Modified(session, problem);
        case 10: return Attribute(session, problem);
        case 11: return Capabilities(session, problem);
        case 12: return Edit(session, problem);
        case 13: return DeleteRaw(session, problem);
        case 14: return DeleteAtTime(session, problem);
        case 15: return ReadAnnotations(session, problem);
        default: return InsertAnnotations(session, problem);
        }
    }

private:
    // A number from 0 to n - 1, both included. n must be at least 1, since the distribution
    // requires a lower bound no greater than the upper one.
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_random); }

    // Counts a client sends: none, one, a few, many.
    DWORD Count()
    {
        const DWORD counts[] = {0, 1, 3, 40};
        return counts[Pick(4)];
    }

    OPCHANDLE Handle()
    {
        // One draw in four gives the null handle and one in four a random number. The other half
        // takes a handle from the list, so that many requests get past the handle check and reach
        // the code behind it.
        switch (Pick(4))
        {
        case 0: return 0;
        case 1: return static_cast<OPCHANDLE>(m_random());
        default: return m_handles[Pick(static_cast<int>(m_handles.size()))];
        }
    }

    std::vector<OPCHANDLE> Handles(DWORD count)
    {
        // One element even for a count of 0: the vector then has an address to pass, where an
        // empty one may give null. The caller still sends its own count, so the server is told 0.
        // The other argument arrays follow the same pattern.
        std::vector<OPCHANDLE> handles(count == 0 ? 1 : count);
        for (OPCHANDLE& handle : handles) handle = Handle();
        return handles;
    }

    // An absolute time, a relative string, or a string that does not resolve.
    OPCHDA_TIME Time(std::vector<std::wstring>& keep)
    {
        OPCHDA_TIME time = {};
        const WCHAR* strings[] = {L"NOW-1H", L"NOT A TIME", L"", L"DAY+99999999D", L"NOW-1H-"};
        switch (Pick(4))
        {
        case 0: time.ftTime = Ft(kMay2024 + static_cast<ULONGLONG>(Pick(3600)) * kSecond); break;
        // The two ends of the range: no ticks at all, or all 64 bits set.
        case 1: time.ftTime = Ft(Pick(2) == 0 ? 0 : ~0ULL); break;
        default:
            time.bString = TRUE;
            keep.push_back(strings[Pick(5)]);
            // COM lets the callee free and replace an in/out string, so it has to come from the
            // task allocator and cannot point into the vector. FreeTimes releases whatever the
            // structure holds after the call.
            time.szTime = TaskCopy(keep.back().c_str());
            break;
        }
        return time;
    }

    static LPWSTR TaskCopy(const WCHAR* text)
    {
        // The terminator is counted too: "NOW-1H" has 6 characters and takes 14 bytes, and an
        // empty string takes 2.
        const size_t bytes = (wcslen(text) + 1) * sizeof(WCHAR);
        LPWSTR copy = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
        if (copy != nullptr) memcpy(copy, text, bytes);
        return copy;
    }

    static void FreeTimes(OPCHDA_TIME& start, OPCHDA_TIME& end)
    {
        // szTime is freed only where Time set a string. It has to run after the server call, which
        // still reads the text.
        if (start.bString) ::CoTaskMemFree(start.szTime);
        if (end.bString) ::CoTaskMemFree(end.szTime);
    }

    // A failure hands out nothing; success hands out the arrays it promised.
    template <class... TOut>
    static bool Judge(HRESULT result, std::string& problem, const char* method, TOut*... outs)
    {
        // The two folds differ when only some pointers are set: a failure must leave all of them
        // null, while a success must set all of them. With items set and errors null, either
        // result is a broken rule. Only null or not null matters and nothing is dereferenced, so
        // several callers pass pointers whose blocks they have already freed.
        const bool anySet = ((outs != nullptr) || ...);
        const bool allSet = ((outs != nullptr) && ...);
        if (FAILED(result) && anySet) problem = std::string(method) + ": a failed call set an out-parameter";
        else if (SUCCEEDED(result) && !allSet) problem = std::string(method) + ": an accepted call left an array out";
        else return true;
        return false;
    }

    static void FreeTexts(LPWSTR* texts, DWORD count)
    {
        // The array and each string in it are separate task allocations, so the strings go first,
        // while the array can still be read. A null array skips the loop.
        for (DWORD i = 0; texts != nullptr && i < count; ++i) ::CoTaskMemFree(texts[i]);
        ::CoTaskMemFree(texts);
    }

    bool Catalogues(Session& session, std::string& problem)
    {
        DWORD count = 0;
        DWORD* ids = nullptr;
        LPWSTR* names = nullptr;
        LPWSTR* descriptions = nullptr;
        VARTYPE* types = nullptr;
        // GetAggregates has no types to return, so that pointer stays null and freeing it below
        // does nothing. Neither call takes input that could be malformed, which is why any failure
        // counts as a broken rule here.
        HRESULT result = Pick(2) == 0 ? session.server->GetItemAttributes(&count, &ids, &names, &descriptions, &types)
                                      : session.server->GetAggregates(&count, &ids, &names, &descriptions);
        ::CoTaskMemFree(ids);
        FreeTexts(names, count);
        FreeTexts(descriptions, count);
        ::CoTaskMemFree(types);
        if (FAILED(result)) problem = "a catalogue could not be copied";
        return SUCCEEDED(result);
    }

    bool Status(Session& session, std::string& problem)
    {
        HRESULT result = ReadStatus(session);
        if (FAILED(result)) problem = "the status could not be read";
        return SUCCEEDED(result);
    }

    std::vector<std::wstring> ItemIds(DWORD count)
    {
        std::vector<std::wstring> ids;
        // Yields at least one ID, for the same reason as Handles. The choices are a known item, an
        // empty ID, one of 5000 characters and one with a wildcard; with repeated draws the same
        // ID can occur several times in a request.
        for (DWORD i = 0; i < (count == 0 ? 1 : count); ++i)
        {
            switch (Pick(4))
            {
            case 0: ids.push_back(kDenseItem); break;
            case 1: ids.push_back(L""); break;
            case 2: ids.push_back(std::wstring(5000, L'Q')); break;
            default: ids.push_back(L"Plant_*"); break;
            }
        }
        return ids;
    }

    bool ItemHandles(Session& session, std::string& problem)
    {
        const DWORD count = Count();
        std::vector<std::wstring> ids = ItemIds(count);
        std::vector<LPWSTR> names;
        // The names point into ids, which therefore must not change until the call is over. For an
        // empty ID this is the address of its terminator, so the server receives an empty string
        // and not a null one.
        for (std::wstring& id : ids) names.push_back(&id[0]);
        // All items get the same client handle, so the server cannot count on client handles being
        // distinct.
        std::vector<OPCHANDLE> clients(names.size(), 7);
        OPCHANDLE* handles = nullptr;
        HRESULT* errors = nullptr;
        HRESULT result = session.server->GetItemHandles(count, names.data(), clients.data(), &handles, &errors);
        bool judged = Judge(result, problem, "GetItemHandles", handles, errors);
        // Kept open, so that releases and reads meet them; capped, so the session stays small.
        for (DWORD i = 0; handles != nullptr && i < count && m_handles.size() < 64; ++i)
        {
            if (handles[i] != 0) m_handles.push_back(handles[i]);
        }
        ::CoTaskMemFree(handles);
        ::CoTaskMemFree(errors);
        return judged;
    }

    bool Release(Session& session, std::string& problem)
    {
        const DWORD count = Count();
        std::vector<OPCHANDLE> handles = Handles(count);
        HRESULT* errors = nullptr;
        HRESULT result = session.server->ReleaseItemHandles(count, handles.data(), &errors);
        ::CoTaskMemFree(errors);
        // Any success empties the list, even when the request named only some of its handles or
        // had a count of 0. After a failure the list is kept.
        if (SUCCEEDED(result)) m_handles.clear();  // reopened by the next call
        return Judge(result, problem, "ReleaseItemHandles", errors);
    }

    bool Validate(Session& session, std::string& problem)
    {
        const DWORD count = Count();
        std::vector<std::wstring> ids = ItemIds(count);
        std::vector<LPWSTR> names;
        for (std::wstring& id : ids) names.push_back(&id[0]);
        HRESULT* errors = nullptr;
        HRESULT result = session.server->ValidateItemIDs(count, names.data(), &errors);
        ::CoTaskMemFree(errors);
        return Judge(result, problem, "ValidateItemIDs", errors);
    }

    bool Browse(Session& session, std::string& problem)
    {
        // The remainder turns 40 into 0, leaving 0, 1 or 3 filters, with none in half of the
        // draws.
        const DWORD count = Count() % 4;
        std::vector<DWORD> attributes(count == 0 ? 1 : count);
        std::vector<OPCHDA_OPERATORCODES> operators(attributes.size());
        std::vector<VARIANT> filters(attributes.size());
        for (size_t i = 0; i < attributes.size(); ++i)
        {
            const DWORD ids[] = {OPCHDA_ITEMID, OPCHDA_DATA_TYPE, OPCHDA_NORMAL_MAXIMUM, 0xBAD1D};
            // Attribute, operator and filter value are drawn independently, so a text filter can
            // meet a numeric attribute and the reverse. The last ID in the list stands for an
            // attribute the server does not know.
            attributes[i] = ids[Pick(4)];
            operators[i] = static_cast<OPCHDA_OPERATORCODES>(Pick(8));
            ::VariantInit(&filters[i]);
            if (Pick(2) == 0)
            {
                filters[i].vt = VT_BSTR;
                filters[i].bstrVal = ::SysAllocString(L"*Temp*");
            }
            else
            {
                filters[i].vt = VT_I4;
                filters[i].lVal = Pick(100);
            }
        }
        IOPCHDA_Browser* browser = nullptr;
        HRESULT* errors = nullptr;
        HRESULT result = session.server->CreateBrowse(count, attributes.data(), operators.data(), filters.data(),
                                                      &browser, &errors);
        // The filters belong to the client, so their strings are freed here, and only after the
        // call has read them. Clearing a VT_I4 frees nothing.
        for (VARIANT& filter : filters) ::VariantClear(&filter);
        ::CoTaskMemFree(errors);
        bool browsed = true;
        if (browser != nullptr)
        {
            browsed = BrowseAround(browser, problem);
            browser->Release();
        }
        // A rule broken while browsing is reported first, so the verdict on CreateBrowse cannot
        // replace its reason.
        if (!browsed) return false;
        // Without filters there are no codes to hand out.
        return count == 0 ? Judge(result, problem, "CreateBrowse", browser)
                          : Judge(result, problem, "CreateBrowse", browser, errors);
    }

    // A few browser calls with directions, types and names of every kind, and
    // enumerators asked for far more than they hold.
    bool BrowseAround(IOPCHDA_Browser* browser, std::string& problem)
    {
        const WCHAR* names[] = {L"Plant", L"Area1", L"..", L"", L"No such branch", L"Plant_Area1_Temperature"};
        for (int step = 0; step < 4; ++step)
        {
            // The name is drawn before the call is chosen, so branches, items, the parent notation
            // and empty names reach both the position change and the item ID lookup.
            const WCHAR* name = names[Pick(6)];
            HRESULT result = S_OK;
            switch (Pick(4))
            {
            case 0:
            {
                IEnumString* enumerator = nullptr;
                result = browser->GetEnum(static_cast<OPCHDA_BROWSETYPE>(Pick(6)), &enumerator);
                if (!Judge(result, problem, "GetEnum", enumerator)) return false;
                // Judge has already turned down a success without an enumerator, so a null here
                // means a proper failure. The break leaves the switch, and the next step goes on
                // with the same browser.
                if (enumerator == nullptr) break;
                LPWSTR texts[64] = {};
                ULONG fetched = 0;
                // Asks for 1 to 64 strings, which never exceeds the array. Only the strings
                // reported as fetched are freed, and the second bound below keeps a wrong count
                // from running past the array.
                enumerator->Next(static_cast<ULONG>(1 + Pick(64)), texts, &fetched);
                for (ULONG i = 0; i < fetched && i < 64; ++i) ::CoTaskMemFree(texts[i]);
                // Mostly far more than an enumerator holds. The results of Skip and Reset are not
                // judged: the point is that the calls come back and the enumerator can still be
                // released.
                enumerator->Skip(static_cast<ULONG>(m_random()));
                enumerator->Reset();
                enumerator->Release();
                break;
            }
            // The result is ignored, since a refused move is a legitimate answer. An accepted one
            // changes the position from which the later steps browse.
            case 1: browser->ChangeBrowsePosition(static_cast<OPCHDA_BROWSEDIRECTION>(Pick(5)), name); break;
            case 2:
            {
                LPWSTR itemId = nullptr;
                result = browser->GetItemID(name, &itemId);
                ::CoTaskMemFree(itemId);
                if (!Judge(result, problem, "GetItemID", itemId)) return false;
                break;
            }
            default:
            {
                LPWSTR position = nullptr;
                result = browser->GetBranchPosition(&position);
                ::CoTaskMemFree(position);
                // Judge is not used here, because only half of its rule applies: a success that
                // leaves the position null is accepted.
                if (FAILED(result) && position != nullptr)
                {
                    problem = "GetBranchPosition: a failed call set its out-parameter";
                    return false;
                }
                break;
            }
            }
        }
        return true;
    }

    DWORD NumValues()
    {
        // 0 asks for all values and 0xFFFFFFFF is the largest count that can be sent. 10000 and
        // 10001 are neighbours, so that a limit of 10000 is met both exactly and by one too many.
        const DWORD values[] = {0, 1, 10000, 10001, 0xFFFFFFFF};
        return values[Pick(5)];
    }

    bool Raw(Session& session, std::string& problem)
    {
        std::vector<std::wstring> keep;
        OPCHDA_TIME start = Time(keep), end = Time(keep);
        const DWORD count = Count();
        std::vector<OPCHANDLE> handles = Handles(count);
        OPCHDA_ITEM* items = nullptr;
        HRESULT* errors = nullptr;
        HRESULT result = session.read->ReadRaw(&start, &end, NumValues(), Pick(2), count, handles.data(), &items,
                                               &errors);
        FreeTimes(start, end);
        bool judged = Judge(result, problem, "ReadRaw", items, errors);
        // Freed only after the verdict and with the count that was sent, not the size of the
        // vector: for a count of 0 the vector has one element, but the server was asked for none.
        OpcHdaFreeEntries(items, count);
        ::CoTaskMemFree(errors);
        return judged;
    }

    bool Processed(Session& session, std::string& problem)
    {
        std::vector<std::wstring> keep;
        OPCHDA_TIME start = Time(keep), end = Time(keep);
        const DWORD count = Count();
        std::vector<OPCHANDLE> handles = Handles(count);
        std::vector<DWORD> aggregates(handles.size());
        // Draws 0 to 29, so a request can mix aggregates the server knows with numbers it does
        // not.
        for (DWORD& aggregate : aggregates) aggregate = static_cast<DWORD>(Pick(30));
        // No interval at all, a second, an hour, all bits set, and the top bit alone. The last two
        // are negative when read as signed 64-bit numbers, so arithmetic on them can overflow or
        // change sign.
        const ULONGLONG intervals[] = {0, kSecond, 3600 * kSecond, ~0ULL, 1ULL << 63};
        OPCHDA_ITEM* items = nullptr;
        HRESULT* errors = nullptr;
        HRESULT result = session.read->ReadProcessed(&start, &end, Ft(intervals[Pick(5)]), count, handles.data(),
                                                     aggregates.data(), &items, &errors);
        FreeTimes(start, end);
        bool judged = Judge(result, problem, "ReadProcessed", items, errors);
        OpcHdaFreeEntries(items, count);
        ::CoTaskMemFree(errors);
        return judged;
    }

    bool AtTime(Session& session, std::string& problem)
    {
        const DWORD timestampCounts[] = {0, 1, 500, 30000};
        const DWORD timestampCount = timestampCounts[Pick(4)];
        std::vector<FILETIME> timestamps(timestampCount == 0 ? 1 : timestampCount);
        // One timestamp in four has all bits set; the others fall within 100000 seconds, about 28
        // hours, from the fixed time. They are neither sorted nor unique, so the server cannot
        // assume an ascending list.
        for (FILETIME& t : timestamps) t = Ft(Pick(4) == 0 ? ~0ULL : kMay2024 + Pick(100000) * kSecond);
        const DWORD count = Count();
        std::vector<OPCHANDLE> handles = Handles(count);
        OPCHDA_ITEM* items = nullptr;
        HRESULT* errors = nullptr;
        HRESULT result =
            session.read->ReadAtTime(timestampCount, timestamps.data(), count, handles.data(), &items, &errors);
        bool judged = Judge(result, problem, "ReadAtTime", items, errors);
        OpcHdaFreeEntries(items, count);
        ::CoTaskMemFree(errors);
        return judged;
    }

    bool Modified(Session& session, std::string& problem)
    {
        std::vector<std::wstring> keep;
        OPCHDA_TIME start = Time(keep), end = Time(keep);
        const DWORD count = Count();
        std::vector<OPCHANDLE> handles = Handles(count);
        OPCHDA_MODIFIEDITEM* items = nullptr;
        HRESULT* errors = nullptr;
        HRESULT result =
            session.read->ReadModified(&start, &end, NumValues(), count, handles.data(), &items, &errors);
        FreeTimes(start, end);
        bool judged = Judge(result, problem, "ReadModified", items, errors);
        OpcHdaFreeEntries(items, count);
        ::CoTaskMemFree(errors);
        return judged;
    }

    bool Attribute(Session& session, std::string& problem)
    {
        std::vector<std::wstring> keep;
        OPCHDA_TIME start = Time(keep), end = Time(keep);
        const DWORD count = Count();
        std::vector<DWORD> ids(count == 0 ? 1 : count);
        // Draws 0 to 19, including the 0 that HeavyReads leaves out. Repeated IDs are likely in a
        // request of 40, which exceeds the number of different values.
        for (DWORD& id : ids) id = static_cast<DWORD>(Pick(20));
        OPCHDA_ATTRIBUTE* attributes = nullptr;
        HRESULT* errors = nullptr;
        HRESULT result =
            session.read->ReadAttribute(&start, &end, Handle(), count, ids.data(), &attributes, &errors);
        FreeTimes(start, end);
        bool judged = Judge(result, problem, "ReadAttribute", attributes, errors);
        OpcHdaFreeEntries(attributes, count);
        ::CoTaskMemFree(errors);
        return judged;
    }

    bool Capabilities(Session& session, std::string& problem)
    {
        OPCHDA_UPDATECAPABILITIES updates;
        OPCHDA_ANNOTATIONCAPABILITIES annotations;
        // Both queries have to succeed. They take no input that could be malformed, so a failure
        // is a broken rule, and the second is not sent once the first has failed.
        if (SUCCEEDED(session.update->QueryCapabilities(&updates)) &&
            SUCCEEDED(session.annotations->QueryCapabilities(&annotations)))
        {
            return true;
        }
        problem = "QueryCapabilities failed";
        return false;
    }

    // Values of types the host may or may not take.
    std::vector<VARIANT> Values(size_t count)
    {
        // The caller has to clear each element after use, because the text values own a BSTR and
        // the vector does not free it. A third of the draws leave the value empty, as VariantInit
        // made it.
        std::vector<VARIANT> values(count);
        for (VARIANT& value : values)
        {
            ::VariantInit(&value);
            switch (Pick(3))
            {
            case 0: value.vt = VT_R8; value.dblVal = 1.5; break;
            case 1: value.vt = VT_BSTR; value.bstrVal = ::SysAllocString(L"text"); break;
            default: break;
            }
        }
        return values;
    }

    bool Edit(Session& session, std::string& problem)
    {
        const DWORD count = Count();
        std::vector<OPCHANDLE> handles = Handles(count);
        std::vector<FILETIME> timestamps(handles.size(), Ft(kMay2024));
        std::vector<VARIANT> values = Values(handles.size());
        // One random number serves as the quality of all entries, just as they share one
        // timestamp. A handle drawn twice therefore makes the request edit the same point of an
        // item twice.
        std::vector<DWORD> qualities(handles.size(), static_cast<DWORD>(m_random()));
        HRESULT* errors = nullptr;
        HRESULT result = E_FAIL;
        switch (Pick(3))
        {
        case 0:
            result = session.update->Insert(count, handles.data(), timestamps.data(), values.data(), qualities.data(),
                                            &errors);
            break;
        case 1:
            result = session.update->Replace(count, handles.data(), timestamps.data(), values.data(),
                                             qualities.data(), &errors);
            break;
        default:
            result = session.update->InsertReplace(count, handles.data(), timestamps.data(), values.data(),
                                                   qualities.data(), &errors);
            break;
        }
        for (VARIANT& value : values) ::VariantClear(&value);
        ::CoTaskMemFree(errors);
        return Judge(result, problem, "Insert/Replace", errors);
    }

    bool DeleteRaw(Session& session, std::string& problem)
    {
        std::vector<std::wstring> keep;
        OPCHDA_TIME start = Time(keep), end = Time(keep);
        const DWORD count = Count();
        std::vector<OPCHANDLE> handles = Handles(count);
        HRESULT* errors = nullptr;
        HRESULT result = session.update->DeleteRaw(&start, &end, count, handles.data(), &errors);
        FreeTimes(start, end);
        ::CoTaskMemFree(errors);
        return Judge(result, problem, "DeleteRaw", errors);
    }

    bool DeleteAtTime(Session& session, std::string& problem)
    {
        const DWORD count = Count();
        std::vector<OPCHANDLE> handles = Handles(count);
        // Either tick 0 or the fixed time that Edit writes to, so a deletion can meet values that
        // earlier edits left behind.
        std::vector<FILETIME> timestamps(handles.size(), Ft(Pick(2) == 0 ? 0 : kMay2024));
        HRESULT* errors = nullptr;
        HRESULT result = session.update->DeleteAtTime(count, handles.data(), timestamps.data(), &errors);
        ::CoTaskMemFree(errors);
        return Judge(result, problem, "DeleteAtTime", errors);
    }

    bool ReadAnnotations(Session& session, std::string& problem)
    {
        std::vector<std::wstring> keep;
        OPCHDA_TIME start = Time(keep), end = Time(keep);
        const DWORD count = Count();
        std::vector<OPCHANDLE> handles = Handles(count);
        OPCHDA_ANNOTATION* annotations = nullptr;
        HRESULT* errors = nullptr;
        HRESULT result = session.annotations->Read(&start, &end, count, handles.data(), &annotations, &errors);
        FreeTimes(start, end);
        bool judged = Judge(result, problem, "annotation Read", annotations, errors);
        OpcHdaFreeEntries(annotations, count);
        ::CoTaskMemFree(errors);
        return judged;
    }

    bool InsertAnnotations(Session& session, std::string& problem)
    {
        const DWORD count = Count();
        std::vector<OPCHANDLE> handles = Handles(count);
        // Texts short, at the bound and past it; as many values as one item holds, and more.
        const std::wstring texts[] = {L"hostile note", std::wstring(OPCHDA_MAX_ANNOTATION_TEXT, L'a'),
                                      std::wstring(OPCHDA_MAX_ANNOTATION_TEXT + 1, L'b')};
        const DWORD valueCounts[] = {0, 1, 50};
        const DWORD values = valueCounts[Pick(3)];
        const std::wstring& text = texts[Pick(3)];
        // All entries point to the one chosen text, so 50 annotations at the bound cost the client
        // a single string. The marshalled request carries it once per entry, and again for each
        // item.
        std::vector<LPWSTR> textArray(values == 0 ? 1 : values, const_cast<LPWSTR>(text.c_str()));
        std::vector<FILETIME> madeAt(textArray.size(), Ft(kMay2024));
        std::vector<LPWSTR> users(textArray.size(), const_cast<LPWSTR>(L"mallory"));
        OPCHDA_ANNOTATION annotation = {};
        annotation.dwNumValues = values;
        annotation.szAnnotation = textArray.data();
        annotation.ftAnnotationTime = madeAt.data();
        annotation.szUser = users.data();
        annotation.ftTimeStamps = madeAt.data();
        // A shallow copy for each item: all of them share the arrays above, which must live until
        // the call returns. The vectors own that memory, so nothing is freed by hand apart from
        // the error codes.
        std::vector<OPCHDA_ANNOTATION> annotations(handles.size(), annotation);
        std::vector<FILETIME> timestamps(handles.size(), Ft(kMay2024 + Pick(3600) * kSecond));
        HRESULT* errors = nullptr;
        HRESULT result =
            session.annotations->Insert(count, handles.data(), timestamps.data(), annotations.data(), &errors);
        ::CoTaskMemFree(errors);
        return Judge(result, problem, "annotation Insert", errors);
    }

    std::mt19937 m_random;
    // Server handles that later calls draw from, at times including 0. CallOnce fills it when
    // empty, ItemHandles adds to it while it holds fewer than 64, and Release clears it. They mean
    // something only to the session that opened them.
    std::vector<OPCHANDLE> m_handles;
};

} // namespace OpcHostile
