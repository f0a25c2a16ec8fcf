// Thousands of random but memory-safe client calls across every interface of
// two server objects that share one historian. After each call: it returned,
// a failure handed out nothing, per-item codes and client handles follow the
// object's open handles, and whatever was handed out is freed exactly once.
// At the end no task-allocator block is left and a plain read still answers.
//
// The run is reproducible from its seed; OPC_RANDOM_CALLS_SEED and
// OPC_RANDOM_CALLS_COUNT in the environment replay another seed or length.
#include "server/ServerTestSupport.h"
#include "support/RandomSamples.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <set>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using namespace ServerTest;

const unsigned DEFAULT_SEED = 20261218;
const int DEFAULT_CALLS = 5000;
// A count far above every limit that a client can still back with real arrays.
const DWORD HUGE_COUNT = 100000;
// Enough reported failures to see a pattern; the rest of the run would only repeat them.
const int MAX_REPORTED_FAILURES = 10;

// ---- where the run is, for a crash report ------------------------------------------

struct RunPosition
{
    unsigned seed = 0;
    // Stays at -1 until the loop starts, so a crash report with call -1 points at the setup and
    // not at a random call.
    int call = -1;
    // Holds string literals and names from the static method table, never a built string, so the
    // crash handler can print it without allocating or asking who owns it.
    const char* name = "";
};

// A global because the system passes the exception filter nothing but the exception, so the filter
// has no other way to reach the state of the run. The test body updates it before each call.
RunPosition g_position;
// Written by the CrashPositionReport constructor and read by both the filter and the destructor.
// Only one report object may live at a time: a second one would save ReportCrashPosition here as
// the previous filter, and the filter would then call itself without end.
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;

// Runs inside a process that is already failing, so it prints fixed fields only. The flush comes
// before the chained filter because that filter may end the process. Passing its answer on keeps
// the crash handling that was installed before; without one, the search for a handler continues as
// usual.
LONG WINAPI ReportCrashPosition(EXCEPTION_POINTERS* info)
{
    std::fprintf(stderr, "random calls crashed: seed %u, call %d (%s)\n", g_position.seed, g_position.call,
                 g_position.name);
    std::fflush(stderr);
    return g_previousFilter != nullptr ? g_previousFilter(info) : EXCEPTION_CONTINUE_SEARCH;
}

// Names the seed and call in front of the process's own crash report while it lives.
class CrashPositionReport
{
public:
    // Installs the filter and keeps the old one in a single step. As this is a scoped object, the
    // old filter also comes back when an ASSERT leaves the test body early.
    CrashPositionReport() { g_previousFilter = ::SetUnhandledExceptionFilter(&ReportCrashPosition); }
    ~CrashPositionReport() { ::SetUnhandledExceptionFilter(g_previousFilter); }

    CrashPositionReport(const CrashPositionReport&) = delete;
    CrashPositionReport& operator=(const CrashPositionReport&) = delete;
};

extern "C" void SetOaNoCache(void);  // oleaut32's switch for its string cache

// ---- random choices ----------------------------------------------------------------

class Random
{
public:
    explicit Random(unsigned seed) : m_engine(seed) {}

    // The engine yields 32 random bits, so every DWORD can come up, including 0 and 0xFFFFFFFF.
    DWORD Any() { return static_cast<DWORD>(m_engine()); }
    ULONGLONG Any64() { return (static_cast<ULONGLONG>(Any()) << 32) | Any(); }
    // A plain modulo instead of a standard distribution: distributions may give different numbers
    // on different libraries, which would spoil replaying a seed. A limit of 0 answers 0 and takes
    // no draw, so callers may pass an empty size, but must not index with the result.
    DWORD Below(DWORD n) { return n == 0 ? 0 : Any() % n; }
    // Chance(0) never holds and Chance(100) always does. Both still take one draw.
    bool Chance(DWORD percent) { return Below(100) < percent; }

    template <class T, size_t N>
    const T& Of(const T (&choices)[N])
    {
        return choices[Below(N)];
    }

    template <class T>
    T Of(std::initializer_list<T> choices)
    {
        // Returned by value because the list's own array is gone once the calling expression ends.
        // The list must not be empty, as Below(0) would answer index 0. Repeating a value raises
        // its odds: {0, 0, 1} gives 0 twice as often as 1.
        return choices.begin()[Below(static_cast<DWORD>(choices.size()))];
    }

    // Item counts: mostly small, now and then at or past the server's limits.
    DWORD Count()
    {
        // One roll picks the size class. Rolls 0 to 5 give no items, 6 to 39 one item, 40 to 94
        // two to five, 95 and 96 give 10000, 97 and 98 give 10001, and 99 gives HUGE_COUNT. About
        // one call in twenty is therefore large, which is why the callers thin out the work of
        // large calls.
        const DWORD roll = Below(100);
        if (roll < 6) return 0;
        if (roll < 40) return 1;
        if (roll < 95) return 2 + Below(4);
        if (roll < 97) return 10000;
        if (roll < 99) return 10001;
        return HUGE_COUNT;
    }

private:
    // The C++ standard fixes the output of this engine for a given seed, so the same seed draws
    // the same numbers with any library.
    std::mt19937 m_engine;
};

// ---- what one call came to -----------------------------------------------------------

// The first broken invariant of a call, with the entry it was found at.
class Verdict
{
public:
    // Records a failure but does not stop the caller. A check that guards a pointer or a count
    // must therefore be followed by a look at Holds() before that pointer is used. The default
    // index is the mark for "no entry" and leaves the entry out of the text.
    void Expect(bool holds, const char* what, size_t index = ~size_t(0))
    {
        // Leaves before any text is built, so loops over 100000 entries stay cheap. It also keeps
        // the first failure, since the later ones often just follow from it.
        if (holds || !m_first.empty()) return;
        std::ostringstream text;
        text << what;
        if (index != ~size_t(0)) text << " (entry " << index << ")";
        m_first = text.str();
    }

    // A failed call hands out nothing: the out-pointer is as the client left it, or null.
    template <class T>
    void NothingHandedOut(T* out, const char* what)
    {
        // Untouched is the marker the test puts into the variable before the call. When MaybeOut
        // passed null instead of the variable's address, the marker is still there, so this check
        // also holds for a call refused because of a missing out-pointer.
        Expect(out == nullptr || out == Untouched<T>(), what);
    }

    bool Holds() const { return m_first.empty(); }
    const std::string& Text() const { return m_first; }

private:
    std::string m_first;
};

// A result entry the server must leave as it was zeroed.
template <class T>
bool IsZero(const T& entry)
{
    // The comparison covers padding bytes too. Static storage is zeroed as a whole before it is
    // initialised, so the reference has zero padding, and the server's entry passes only if its
    // entire block was zeroed and not just its named fields.
    static const T zero = {};
    return std::memcmp(&entry, &zero, sizeof(T)) == 0;
}

ULONGLONG AtMostLatest(ULONGLONG time)
{
    // The largest value a signed 64-bit time can hold. A requested end of 0x8000000000000000 plus
    // an hour is therefore compared as 0x7FFFFFFFFFFFFFFF, while a time below the limit passes
    // through unchanged.
    const ULONGLONG latest = 0x7FFFFFFFFFFFFFFFull;
    return time < latest ? time : latest;
}

// Arrays behind every count a client is handed.
bool ValuesConsistent(DWORD count, const void* a, const void* b, const void* c)
{
    // With a count of 0 the arrays may be null or not; both are accepted. It takes three pointers,
    // so entries with more arrays are checked by calling it twice or by adding a condition.
    return count == 0 || (a != nullptr && b != nullptr && c != nullptr);
}

// ---- what the client sends -------------------------------------------------------------

const ULONGLONG NOW = BASE + 2 * HOUR;

struct KnownItem
{
    // Compared with wcscmp in ItemIndex, so upper and lower case matter.
    const WCHAR* id;
    DWORD hostHandle;
};

// The order matters. SetUp creates only the rows from index 2 on and relies on the first two being
// there already, and the row number is also the index into annotationStamps. Area_Tank is both an
// item and the front part of Area_Tank_Level, so browsing meets a name that is a leaf and a branch
// at once.
const KnownItem KNOWN_ITEMS[] = {
    {L"Plant/Temp", 1}, {L"Plant/Flow", 2}, {L"Area_Pump_Speed", 3}, {L"Area_Tank_Level", 4}, {L"Area_Tank", 5}};

const size_t ITEM_COUNT = sizeof(KNOWN_ITEMS) / sizeof(KNOWN_ITEMS[0]);

// Near misses of the known IDs: wrong case, bare branch names, a trailing or doubled separator, an
// empty text and a null pointer. The checks expect OPC_E_UNKNOWNITEMID for each of them, null
// included, while the call as a whole still goes through.
const WCHAR* const UNKNOWN_ITEM_IDS[] = {L"Plant/Nothing", L"",           L"plant/temp", L"Area", L"Area_", L"_",
                                         L"Area_Tank_",    L"Area__Tank", nullptr};

// A request time the call owns: relative texts come from the task allocator
// because the server rewrites them in place.
class RequestTimeArgument
{
public:
    RequestTimeArgument() : m_time(), m_given(true) {}
    // Runs at the end of the calling method, after the checks, because their lambdas still ask
    // Resolved() what the server wrote into this time.
    ~RequestTimeArgument() { FreeTime(m_time); }

    // Not copyable because a copy would share the text, and both destructors would free it.
    RequestTimeArgument(const RequestTimeArgument&) = delete;
    RequestTimeArgument& operator=(const RequestTimeArgument&) = delete;

    // Call this once per object: each branch overwrites m_time without freeing a text chosen
    // earlier.
    void Choose(Random& random)
    {
        static const WCHAR* const relative[] = {
            L"NOW",   L"NOW-1H",  L"NOW-90M", L"NOW-2H+30M", L"DAY",     L"DAY+1H", L"HOUR-1H",  L"NOW-1D",  L"WEEK",
            L"MONTH", L"YEAR-1Y", L"NOW+1H",  L"NOW - 30S",  L"NOW-1MO", L"now-5m", L"NOW-1H1M", L"HOUR+90S"};
        static const WCHAR* const invalid[] = {L"NOT A TIME",   L"",         L"NOW-",
                                               L"NOW+1X",       L"--",       L"DAY-1D+",
                                               L"  ",           L"NOW-1H-",  L"NOW-99999999999999999999D",
                                               L"YEAR-100000Y", L"NOW+1.5H", L"2020-01-01T00:00:00Z"};
        // Two in ten are a minute between BASE - 1h and BASE + 4h59, one falls on the first five
        // minutes after BASE, one near an edge, two are relative texts, two are mostly invalid
        // texts, and one is a string without text. The last is absolute but is left out altogether
        // in 30 percent of its cases.
        switch (random.Below(10))
        {
        case 0:
        case 1: Absolute(BASE - HOUR + random.Below(6 * 60) * MINUTE); break;
        case 2: Absolute(BASE + (1 + random.Below(5)) * MINUTE); break;
        case 3: Absolute(NearAnEdge(random)); break;
        case 4:
        case 5: m_time = StringTime(random.Of(relative)); break;
        case 6:
        // Most draws here must be refused, but one in twenty is the long text, which is valid. The
        // checks never assume a refusal; they follow the result that comes back.
        case 7: m_time = StringTime(random.Chance(95) ? random.Of(invalid) : LongRelativeText().c_str()); break;
        case 8:
            m_time.bString = TRUE;  // a string time without its text
            m_time.szTime = nullptr;
            break;
        default:
            // A missing time still gets a value in m_time, but Get() then passes null and
            // Resolved() answers 0, so that value is neither sent nor compared.
            m_given = !random.Chance(30);
            Absolute(NOW - random.Below(3 * 60) * MINUTE);
            break;
        }
    }

    // Hands out the address of the member and not of a copy, so the server's rewrite of a relative
    // time lands where Resolved() reads it.
    OPCHDA_TIME* Get() { return m_given ? &m_time : nullptr; }

    // The absolute time the server made of this one, once it has rewritten it; 0 if none.
    ULONGLONG Resolved() const
    {
        // Meaningful only after the call. A string flag that is still set means the server made no
        // absolute time of it. 0 is kept for "none", so a real time of 0 ticks is reported as 1.
        if (!m_given || m_time.bString) return 0;
        const ULONGLONG ticks = Ticks(m_time.ftTime);
        return ticks != 0 ? ticks : 1;
    }

    // A request's start and end: each on its own, or now and then both near
    // edges, often a short range whose interval and bound arithmetic could overflow.
    static void ChooseRange(Random& random, RequestTimeArgument& start, RequestTimeArgument& end)
    {
        // In the other tenth of the calls both ends come from the four fixed edges; the fully
        // random case is left out by Below(4). One time in four both ends pick the same edge and
        // then lie less than three hours apart.
        if (random.Chance(90))
        {
            start.Choose(random);
            end.Choose(random);
            return;
        }
        start.Absolute(NearAnEdge(random, random.Below(4)));
        end.Absolute(NearAnEdge(random, random.Below(4)));
    }

    // The ends of the FILETIME range and of its signed half, or anything at all.
    static ULONGLONG NearAnEdge(Random& random) { return NearAnEdge(random, random.Below(5)); }

    static ULONGLONG NearAnEdge(Random& random, DWORD edge)
    {
        // At most two hours, 59 minutes and one tick. The odd tick makes ranges whose length is
        // not a multiple of any interval, so rounding in the server's interval count is exercised
        // too.
        const ULONGLONG offset = random.Below(3) * HOUR + random.Below(60) * MINUTE + random.Below(2);
        // Cases 1 and 2 lie on the two sides of the signed limit, case 3 just below the unsigned
        // one. Case 0 starts at 1 so that it never yields a time of 0.
        switch (edge)
        {
        case 0: return 1 + offset;
        case 1: return 0x7FFFFFFFFFFFFFFFull - offset;
        case 2: return 0x8000000000000000ull + offset;
        case 3: return ~0ull - offset;
        default: return random.Any64();
        }
    }

private:
    void Absolute(ULONGLONG ticks) { m_time = AbsoluteTime(ticks); }

    // A valid text long enough to walk the whole token reader.
    static const std::wstring& LongRelativeText()
    {
        // Built once: "NOW" and 400 pairs that take a second away and add it again, 2403
        // characters in all. The offsets cancel out, so the text stands for the same time as a
        // plain NOW.
        static const std::wstring text = [] {
            std::wstring built = L"NOW";
            for (int i = 0; i < 400; ++i) built += L"-1S+1S";
            return built;
        }();
        return text;
    }

    OPCHDA_TIME m_time;
    bool m_given;
};

// Client VARIANTs of every shape a value or a browse filter may arrive in.
class VariantArguments
{
public:
    explicit VariantArguments(DWORD count) : m_values(count)
    {
        // Each VARIANT must be initialised before it is used, because the destructor clears all of
        // them even if Choose was never called.
        for (VARIANT& value : m_values) ::VariantInit(&value);
    }
    ~VariantArguments()
    {
        // Arguments of a call stay the client's property, so the strings made by Choose are freed
        // here and not by the server.
        for (VARIANT& value : m_values) ::VariantClear(&value);
    }

    VariantArguments(const VariantArguments&) = delete;
    VariantArguments& operator=(const VariantArguments&) = delete;

    // Large calls get numbers only, so that the client's side of them stays quick.
    void Choose(Random& random)
    {
        // Serves both as values to write and as browse filters. It mixes plain patterns with an
        // unfinished set, a negated set, an empty text and a number in text form.
        static const WCHAR* const texts[] = {L"*", L"Area*", L"*Temp", L"Plant/Temp", L"[",   L"[!A-Z]*",
                                             L"",  L"?",     L"12.5",  L"#",          L"*_*", L"Area_Tank*"};
        for (VARIANT& value : m_values)
        {
            // Above 100 values the choice is fixed to case 0. Otherwise cases 0 to 6 get one draw
            // in nine each and the default gets two, so real strings come up most. Like
            // RequestTimeArgument::Choose, this is meant to run once, since it overwrites the type
            // without clearing the old value.
            switch (m_values.size() <= 100 ? random.Below(9) : 0)
            {
            case 0:
                value.vt = VT_R8;
                value.dblVal = static_cast<double>(random.Below(200)) - 50.0;
                break;
            case 1:
                value.vt = VT_I4;
                value.lVal = static_cast<LONG>(random.Any());
                break;
            case 2:
                value.vt = VT_BOOL;
                value.boolVal = random.Chance(50) ? VARIANT_TRUE : VARIANT_FALSE;
                break;
            case 3: value.vt = VT_EMPTY; break;
            case 4: value.vt = VT_NULL; break;
            case 5:
                value.vt = VT_DATE;
                value.date = 43831.5;
                break;
            case 6:
                value.vt = VT_BSTR;
                // In COM a null BSTR is a legal way to write an empty string, so the server has to
                // accept it without reading through it.
                value.bstrVal = nullptr;
                break;
            default:
                value.vt = VT_BSTR;
                value.bstrVal = ::SysAllocString(random.Of(texts));
                break;
            }
        }
    }

    VARIANT* Get() { return m_values.data(); }

private:
    std::vector<VARIANT> m_values;
};

// Annotations to insert, with the arrays every entry points into.
class AnnotationArguments
{
public:
    AnnotationArguments(Random& random, DWORD count) : m_entries(count)
    {
        // Large calls mostly carry no texts: the historian keeps every one.
        const DWORD textPercent = count > 100 ? 1 : 70;
        // The entries hold raw pointers into the vectors inside m_storage. With room for all of
        // them reserved up front, no Storage is moved while the loop adds more, and those pointers
        // stay valid.
        m_storage.reserve(count);
        for (DWORD i = 0; i < count; ++i)
        {
            m_storage.emplace_back();
            Storage& storage = m_storage.back();
            // Either no annotation at all or one to three. All three vectors get the same length,
            // which is the length announced in dwNumValues.
            const DWORD values = random.Chance(textPercent) ? 1 + random.Below(3) : 0;
            for (DWORD j = 0; j < values; ++j)
            {
                // The interface asks for writable strings, hence the cast of the literals; the
                // server is expected only to read them. A null text inside a present array is a
                // separate case from a missing array.
                storage.texts.push_back(
                    const_cast<LPWSTR>(random.Of<LPCWSTR>({L"note", L"", L"probe cleaned", nullptr})));
                storage.made.push_back(ToFileTime(random.Chance(90) ? NOW : RequestTimeArgument::NearAnEdge(random)));
                storage.users.push_back(const_cast<LPWSTR>(random.Of<LPCWSTR>({L"me", L"", nullptr})));
            }
            OPCHDA_ANNOTATION& entry = m_entries[i];
            // A random client handle, because an insert is told its item by the separate handle
            // array. Nothing in the checks depends on this value.
            entry.hClient = random.Any();
            entry.dwNumValues = values;
            // Left null because Insert gets the time stamps as an argument of their own, one per
            // item.
            entry.ftTimeStamps = nullptr;
            // Each array may be missing, as a client over the wire may send it.
            entry.szAnnotation = random.Chance(95) ? Data(storage.texts) : nullptr;
            entry.ftAnnotationTime = random.Chance(95) ? Data(storage.made) : nullptr;
            entry.szUser = random.Chance(80) ? Data(storage.users) : nullptr;
        }
    }

    OPCHDA_ANNOTATION* Get() { return m_entries.data(); }

private:
    struct Storage
    {
        std::vector<LPWSTR> texts;
        std::vector<FILETIME> made;
        std::vector<LPWSTR> users;
    };

    template <class T>
    static T* Data(std::vector<T>& values)
    {
        // data() of an empty vector may be null or not, depending on the library. Answering null
        // makes an entry without values look the same everywhere.
        return values.empty() ? nullptr : values.data();
    }

    std::vector<OPCHDA_ANNOTATION> m_entries;
    std::vector<Storage> m_storage;
};

// ---- a connection point sink -----------------------------------------------------------

// A shutdown sink whose references the test counts: every one a point took
// must be given back by the end.
class CountingShutdownSink : public IOPCShutdown
{
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        // Only these two interfaces are offered, so a connection point that wants any other one
        // from its sink has to cope with the refusal.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IOPCShutdown))
        {
            *out = static_cast<IOPCShutdown*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Interlocked so that the count stays right whichever thread a connection point uses.
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&m_references)); }
    // Never deletes the object: the sink is a member of the fixture. A reference too many or too
    // few therefore shows up as a wrong count at the end and not as a use of freed memory.
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(::InterlockedDecrement(&m_references)); }
    STDMETHODIMP ShutdownRequest(LPCWSTR) override { return S_OK; }

    LONG References() const { return m_references; }

private:
    // Starts at 0, not 1, because the test holds no reference of its own. Once the server objects
    // are gone the count must be back at 0.
    LONG volatile m_references = 0;
};

// ---- the run -------------------------------------------------------------------------------

// A handle an object has open: the client's handle for it and its item (in KNOWN_ITEMS).
struct HandleRecord
{
    OPCHANDLE client;
    // Looked up in the annotation bookkeeping, which goes by item and not by handle, since several
    // handles may name the same item.
    size_t item;
};

// One server object as the test sees it: the handles it has open, those it
// released, and its locale.
struct Session
{
    // Not owned. It points at a fixture member, and ReplaceSecondObject assigns a new client into
    // that same member, so the pointer survives the exchange.
    Client* client;
    // An ordered map, so that picking the n-th open handle depends only on the handle values and a
    // replayed run picks the same one.
    std::map<OPCHANDLE, HandleRecord> open;
    // Only a source of stale handles to send. Whether a handle should work is decided by looking
    // in open, so a released value that the server hands out again causes no false alarm.
    std::vector<OPCHANDLE> released;
    // The locale a new object is expected to report until SetLocaleID succeeds.
    LCID locale = LOCALE_SYSTEM_DEFAULT;
};

// Runs the random calls and keeps a model of what each server object should know. The test body
// picks a method by weight; that method picks a session, builds arguments, makes the call and
// compares the answer with the model, which it updates from accepted calls. Handles and locale are
// kept per session, while annotations, browsers and sink cookies are shared, as annotations belong
// to the historian and browsers may outlive their object. Later calls draw on what earlier ones
// left behind, so a method that skips its bookkeeping makes later checks fail.
class ServerRandomCallsTest : public ServerFixture
{
protected:
    void SetUp() override
    {
        // Must come first: the historian and the host used below are there only after the base has
        // set them up.
        ServerFixture::SetUp();
        // Without the registered spy the final count of outstanding blocks would prove nothing, so
        // the test does not run at all in that case. A fatal failure in SetUp keeps the test body
        // from starting.
        ASSERT_TRUE(CTaskMemoryCheck().IsRegistered()) << "CoRegisterMallocSpy failed";
        for (size_t i = 2; i < ITEM_COUNT; ++i)
        {
            ASSERT_NE(nullptr, historian->CreateItem(KNOWN_ITEMS[i].id, KNOWN_ITEMS[i].hostHandle));
            // Three samples per item, each with another quality, whose values are multiples of the
            // row index and not of the host handle. For Area_Pump_Speed, at index 2, they are 2, 4
            // and 6. The sample at 70 minutes lies more than an hour after BASE but still before
            // NOW.
            host.values[KNOWN_ITEMS[i].hostHandle] = {{GOOD, BASE + 30 * SECOND, 1.0 * i},
                                                      {0x40, BASE + 10 * MINUTE, 2.0 * i},
                                                      {0x00, BASE + 70 * MINUTE, 3.0 * i}};
        }
        host.attributes[1] = {{OPCHDA_ENG_UNITS, BASE, 1.0}, {OPCHDA_NORMAL_MAXIMUM, BASE + HOUR, 100.0}};
        host.attributes[3] = {{OPCHDA_NORMAL_MAXIMUM, BASE, 5.0}};
        // The starting state only. QueryCapabilities may take this handler away in the middle of
        // the run, and edits made after that meet a host without one.
        TestHost::SetUpdateHandler(&HistorianTest::FakeHost::Update);
        // Freed strings must go back to the allocator for the memory check to see them go.
        SetOaNoCache();
    }

    void TearDown() override
    {
        // Needed when an ASSERT left the test body before its own cleanup. Browsers and the second
        // object must go before the members are destroyed, because the sink would otherwise die
        // before the connection points that may still hold it.
        browsers.clear();
        other.Reset();
        ServerFixture::TearDown();
    }

    // ---- choices that depend on the sessions ----

    Session& Pick() { return sessions[random.Below(2)]; }
    // Compares addresses, so the session passed in must be one of the two array elements and not a
    // copy.
    Session& OtherThan(const Session& session) { return &session == &sessions[0] ? sessions[1] : sessions[0]; }

    // A handle as a client may send it: open, released, the other object's, or none of these.
    OPCHANDLE Handle(Session& session)
    {
        // Four in ten are meant to work; the others are a released handle, one of the other
        // object's, 0, the highest value, a small number and any number. A value drawn for one
        // purpose may happen to be open in this session, so the checks look it up and do not trust
        // the case it came from.
        switch (random.Below(10))
        {
        case 0:
        case 1:
        case 2:
        case 3: return OpenHandle(session);
        case 4: return session.released.empty() ? 0 : session.released[random.Below(session.released.size())];
        case 5: return OpenHandle(OtherThan(session));
        case 6: return 0;
        case 7: return 0xFFFFFFFF;
        case 8: return random.Below(64);
        default: return random.Any();
        }
    }

    OPCHANDLE OpenHandle(const Session& session)
    {
        // With nothing open there is nothing to pick, so the caller gets an arbitrary number.
        // Handle() may therefore return an unknown handle even from its "open" cases.
        if (session.open.empty()) return random.Any();
        auto at = session.open.begin();
        std::advance(at, random.Below(static_cast<DWORD>(session.open.size())));
        return at->first;
    }

    // Handles for a call of count items; large calls hold mostly unknown handles
    // so that they stay quick, with a few open ones among them.
    std::vector<OPCHANDLE> Handles(Session& session, DWORD count)
    {
        std::vector<OPCHANDLE> handles(count);
        // Up to 100 handles each go through Handle(). In a call of 10000 only about 100 do, of
        // which some 40 are open ones of this session, so the server does real work for few of
        // them.
        for (OPCHANDLE& handle : handles) handle = count <= 100 || random.Chance(1) ? Handle(session) : random.Any();
        return handles;
    }

    // An array as a client passes it, or now and then null.
    template <class T>
    T* Maybe(std::vector<T>& values)
    {
        // The count is still sent as it is, so a null array with a count above 0 is one of the
        // malformed calls. The test keeps its own copy of the data and checks against that.
        return random.Chance(3) ? nullptr : values.data();
    }

    // An out-pointer as a client passes it, or now and then null.
    template <class T>
    T* MaybeOut(T* out)
    {
        // The variable keeps its marker when null is sent, so the checks after the call can tell
        // that nothing was written to it.
        return random.Chance(3) ? nullptr : out;
    }

    const OPCHANDLE* ClientHandleOf(const Session& session, OPCHANDLE handle) const
    {
        // Returns a pointer and not the value because 0 is a client handle that GetItemHandles
        // really sends. Null means the handle is not open. The pointer is good until the handle is
        // taken out of the map.
        auto found = session.open.find(handle);
        return found != session.open.end() ? &found->second.client : nullptr;
    }

    // ---- checks shared by the methods ----

    // The call's result against its per-item codes: any code that is not S_OK
    // (reads) or any failure (edits) makes it S_FALSE.
    static void ExpectPartialRule(Verdict& verdict, HRESULT result, const HRESULT* errors, DWORD count,
                                  bool failuresOnly)
    {
        bool partial = false;
        // Codes S_OK and OPC_S_NODATA make a read answer S_FALSE, because the second is not S_OK,
        // but would leave an edit at S_OK, because it is no failure. With a count of 0 the codes
        // are not touched and S_OK is expected, so errors may then be null.
        for (DWORD i = 0; i < count; ++i) partial = partial || (failuresOnly ? FAILED(errors[i]) : errors[i] != S_OK);
        verdict.Expect(result == (partial ? S_FALSE : S_OK), "call result does not follow its per-item codes");
    }

    // Per-item codes of a call over server handles: OPC_E_INVALIDHANDLE
    // exactly for the handles the object has not open.
    static void ExpectHandleCodes(Verdict& verdict, const Session& session, const std::vector<OPCHANDLE>& handles,
                                  const HRESULT* errors)
    {
        for (size_t i = 0; i < handles.size(); ++i)
        {
            // Checked both ways round: an open handle must not be called invalid, and one that is
            // not open must not get any other code. An open handle may still fail for another
            // reason, such as a host that answers E_FAIL.
            const bool open = session.open.count(handles[i]) != 0;
            verdict.Expect(open == (errors[i] != OPC_E_INVALIDHANDLE), "per-item code does not follow the handle", i);
        }
    }

    // A read over server handles: on failure nothing handed out; on success
    // each entry carries its open handle's client handle (an unknown one's is
    // zero), checkEntry(entry, code, index) holds, and everything is freed once.
    template <class TEntry, class TCheck>
    void CheckHandleRead(Verdict& verdict, const Session& session, HRESULT result,
                         const std::vector<OPCHANDLE>& handles, TEntry* entries, HRESULT* errors, TCheck checkEntry)
    {
        if (FAILED(result))
        {
            verdict.NothingHandedOut(entries, "failed read handed out results");
            verdict.NothingHandedOut(errors, "failed read handed out errors");
            return;
        }
        const DWORD count = static_cast<DWORD>(handles.size());
        verdict.Expect(entries != nullptr && entries != Untouched<TEntry>(), "accepted read without results");
        verdict.Expect(errors != nullptr && errors != Untouched<HRESULT>(), "accepted read without errors");
        // The loops below read both arrays, so they must not start when either one is missing or
        // still holds the marker.
        if (!verdict.Holds()) return;
        ExpectHandleCodes(verdict, session, handles, errors);
        ExpectPartialRule(verdict, result, errors, count, false);
        for (DWORD i = 0; i < count; ++i)
        {
            const OPCHANDLE* clientHandle = ClientHandleOf(session, handles[i]);
            // An entry for an unknown handle has nothing that checkEntry could judge. Skipping it
            // also means that checkEntry runs only for handles found in session.open, and the
            // annotation check relies on that.
            if (clientHandle == nullptr)
            {
                verdict.Expect(IsZero(entries[i]), "entry of an unknown handle is not zero", i);
                continue;
            }
            verdict.Expect(entries[i].hClient == *clientHandle, "entry carries the wrong client handle", i);
            checkEntry(entries[i], errors[i], i);
        }
        // Reached whenever both arrays were handed out, even if an entry broke a rule, so one bad
        // entry does not also show up as a leak at the end.
        FreeResults(entries, count, errors);
    }

    // ---- the methods ----

    void GetItemHandles(Verdict& verdict)
    {
        Session& session = Pick();
        const DWORD count = random.Count();
        std::vector<LPWSTR> ids(count);
        std::vector<OPCHANDLE> clientHandles(count);
        for (DWORD i = 0; i < count; ++i)
        {
            // Large calls stay mostly unknown: every known one opens a handle.
            const bool known = random.Chance(count <= 100 ? 60 : 0) || (count > 100 && random.Below(2000) == 0);
            ids[i] = const_cast<LPWSTR>(known ? random.Of(KNOWN_ITEMS).id : random.Of(UNKNOWN_ITEM_IDS));
            // One in five is 0, and no client handle has to be unique. The server must hand them
            // back as they are and not use them to find anything.
            clientHandles[i] = random.Chance(20) ? 0 : random.Any();
        }
        OPCHANDLE* serverHandles = Untouched<OPCHANDLE>();
        HRESULT* errors = Untouched<HRESULT>();
        const HRESULT result = session.client->server->GetItemHandles(count, Maybe(ids), Maybe(clientHandles),
                                                                      MaybeOut(&serverHandles), MaybeOut(&errors));
        if (FAILED(result))
        {
            verdict.NothingHandedOut(serverHandles, "failed GetItemHandles handed out handles");
            verdict.NothingHandedOut(errors, "failed GetItemHandles handed out errors");
            return;
        }
        verdict.Expect(serverHandles != nullptr && errors != nullptr, "accepted GetItemHandles without arrays");
        if (!verdict.Holds()) return;
        ExpectPartialRule(verdict, result, errors, count, false);
        // The entries are judged in order and entered in the model one by one. An ID that is named
        // twice must get two different handles, and a repeat within the same answer is caught
        // because the first one is already in open.
        for (DWORD i = 0; i < count; ++i)
        {
            const size_t item = ItemIndex(ids[i]);
            const bool known = item != NO_ITEM;
            verdict.Expect(known ? errors[i] == S_OK : errors[i] == OPC_E_UNKNOWNITEMID, "wrong item ID code", i);
            // Goes by the server's code and not by known, so a wrongly accepted ID still enters
            // the model and later calls do not add failures that only follow from it.
            if (errors[i] != S_OK)
            {
                verdict.Expect(serverHandles[i] == 0, "a failed item got a handle", i);
                continue;
            }
            verdict.Expect(serverHandles[i] != 0 && session.open.count(serverHandles[i]) == 0,
                           "a new handle is zero or already open", i);
            session.open[serverHandles[i]] = HandleRecord{clientHandles[i], item};
        }
        ::CoTaskMemFree(serverHandles);
        ::CoTaskMemFree(errors);
    }

    // No valid index can be this large, so it can stand for an ID that is not in the table.
    static const size_t NO_ITEM = ~size_t(0);

    static size_t ItemIndex(LPCWSTR id)
    {
        // The null test is in the loop condition, so a null ID never reaches wcscmp and simply
        // counts as unknown.
        for (size_t i = 0; id != nullptr && i < ITEM_COUNT; ++i)
        {
            if (wcscmp(id, KNOWN_ITEMS[i].id) == 0) return i;
        }
        return NO_ITEM;
    }

    static bool IsKnown(LPCWSTR id) { return ItemIndex(id) != NO_ITEM; }

    void ReleaseItemHandles(Verdict& verdict)
    {
        Session& session = Pick();
        // Now and then everything open goes at once, so the handle map also empties.
        std::vector<OPCHANDLE> handles;
        // If nothing is open, this makes a release call with a count of 0.
        if (random.Chance(5))
        {
            for (const auto& open : session.open) handles.push_back(open.first);
        }
        else
        {
            handles = Handles(session, random.Count());
        }
        HRESULT* errors = Untouched<HRESULT>();
        const DWORD count = static_cast<DWORD>(handles.size());
        const HRESULT result = session.client->server->ReleaseItemHandles(count, Maybe(handles), MaybeOut(&errors));
        if (FAILED(result))
        {
            verdict.NothingHandedOut(errors, "failed ReleaseItemHandles handed out errors");
            return;
        }
        verdict.Expect(errors != nullptr && errors != Untouched<HRESULT>(), "accepted release without errors");
        if (!verdict.Holds()) return;
        ExpectPartialRule(verdict, result, errors, count, false);
        // In request order: a handle named twice is released by its first mention only.
        for (DWORD i = 0; i < count; ++i)
        {
            // erase tells whether the handle was open and updates the model in the same step. For
            // the request {7, 7} with 7 open, the first entry must be S_OK and the second
            // OPC_E_INVALIDHANDLE. Checking all entries first and erasing afterwards would expect
            // S_OK twice.
            const bool open = session.open.erase(handles[i]) != 0;
            verdict.Expect(errors[i] == (open ? S_OK : OPC_E_INVALIDHANDLE), "wrong release code", i);
            if (open) session.released.push_back(handles[i]);
        }
        ::CoTaskMemFree(errors);
    }

    void ValidateItemIDs(Verdict& verdict)
    {
        Session& session = Pick();
        const DWORD count = random.Count();
        std::vector<LPWSTR> ids(count);
        for (LPWSTR& id : ids)
        {
            // Half of the IDs are known even in large calls, unlike in GetItemHandles, because
            // validating opens no handles and the session stays as it was.
            id = const_cast<LPWSTR>(random.Chance(50) ? random.Of(KNOWN_ITEMS).id : random.Of(UNKNOWN_ITEM_IDS));
        }
        HRESULT* errors = Untouched<HRESULT>();
        const HRESULT result = session.client->server->ValidateItemIDs(count, Maybe(ids), MaybeOut(&errors));
        if (FAILED(result))
        {
            verdict.NothingHandedOut(errors, "failed ValidateItemIDs handed out errors");
            return;
        }
        verdict.Expect(errors != nullptr && errors != Untouched<HRESULT>(), "accepted validation without errors");
        if (!verdict.Holds()) return;
        ExpectPartialRule(verdict, result, errors, count, false);
        for (DWORD i = 0; i < count; ++i)
        {
            verdict.Expect(errors[i] == (IsKnown(ids[i]) ? S_OK : OPC_E_UNKNOWNITEMID), "wrong validation code", i);
        }
        ::CoTaskMemFree(errors);
    }

    void GetCatalogues(Verdict& verdict)
    {
        Session& session = Pick();
        // A value that fails the size check below, so a call that succeeds without writing the
        // count is noticed.
        DWORD count = 0xA5A5A5A5;
        DWORD* ids = Untouched<DWORD>();
        LPWSTR* names = Untouched<LPWSTR>();
        LPWSTR* descriptions = Untouched<LPWSTR>();
        VARTYPE* types = Untouched<VARTYPE>();
        // The two catalogue calls differ only in the value types that attributes have in addition.
        // For aggregates, types keeps its marker and must not be freed.
        const bool attributes = random.Chance(50);
        const HRESULT result =
            attributes ? session.client->server->GetItemAttributes(MaybeOut(&count), MaybeOut(&ids), MaybeOut(&names),
                                                                   MaybeOut(&descriptions), MaybeOut(&types))
                       : session.client->server->GetAggregates(MaybeOut(&count), MaybeOut(&ids), MaybeOut(&names),
                                                               MaybeOut(&descriptions));
        if (FAILED(result))
        {
            verdict.NothingHandedOut(ids, "failed catalogue handed out IDs");
            verdict.NothingHandedOut(names, "failed catalogue handed out names");
            verdict.NothingHandedOut(descriptions, "failed catalogue handed out descriptions");
            verdict.NothingHandedOut(types, "failed catalogue handed out types");
            return;
        }
        // Has to come before the loop, which trusts this count to index the names.
        verdict.Expect(count != 0 && count < 1000, "implausible catalogue size");
        verdict.Expect(ids != nullptr && names != nullptr && descriptions != nullptr, "catalogue without arrays");
        if (attributes) verdict.Expect(types != nullptr && types != Untouched<VARTYPE>(), "attributes without types");
        if (!verdict.Holds()) return;
        // Only names are required. A description may be missing without being reported.
        for (DWORD i = 0; i < count; ++i) verdict.Expect(names[i] != nullptr, "catalogue entry without a name", i);
        FreeStrings(names, count);
        FreeStrings(descriptions, count);
        ::CoTaskMemFree(ids);
        if (attributes) ::CoTaskMemFree(types);
    }

    void GetHistorianStatus(Verdict& verdict)
    {
        Session& session = Pick();
        OPCHDA_SERVERSTATUS status = static_cast<OPCHDA_SERVERSTATUS>(0);
        FILETIME* now = Untouched<FILETIME>();
        FILETIME* started = Untouched<FILETIME>();
        WORD major = 0, minor = 0, build = 0;
        DWORD maxValues = 0;
        LPWSTR text = Untouched<WCHAR>();
        LPWSTR vendor = Untouched<WCHAR>();
        // Nine pointers that are each null three times in a hundred would all be present in only
        // about 76 percent of the calls. Sending the full set in four calls out of five first
        // keeps most calls on the path that succeeds.
        const bool allGiven = random.Chance(80);
        auto out = [&](auto* pointer) { return allGiven ? pointer : MaybeOut(pointer); };
        const HRESULT result =
            session.client->server->GetHistorianStatus(out(&status), out(&now), out(&started), out(&major), out(&minor),
                                                       out(&build), out(&maxValues), out(&text), out(&vendor));
        if (FAILED(result))
        {
            verdict.NothingHandedOut(now, "failed status handed out a time");
            verdict.NothingHandedOut(started, "failed status handed out a start time");
            verdict.NothingHandedOut(text, "failed status handed out a text");
            verdict.NothingHandedOut(vendor, "failed status handed out vendor text");
            return;
        }
        verdict.Expect(status == OPCHDA_UP, "the historian is not up");
        verdict.Expect(now != nullptr && started != nullptr && now != Untouched<FILETIME>() &&
                           started != Untouched<FILETIME>(),
                       "status without its times");
        // The texts may be null, unlike the times, but the server must have written something to
        // both pointers. CoTaskMemFree accepts null, so they can be freed without a test.
        verdict.Expect(text != Untouched<WCHAR>() && vendor != Untouched<WCHAR>(), "status left a text unwritten");
        if (!verdict.Holds()) return;
        // The test body pins the clock to NOW for the whole run, so the time can be compared
        // exactly.
        verdict.Expect(Ticks(*now) == NOW, "the status time is not the historian's now");
        ::CoTaskMemFree(now);
        ::CoTaskMemFree(started);
        ::CoTaskMemFree(text);
        ::CoTaskMemFree(vendor);
    }

    void ReadRaw(Verdict& verdict)
    {
        Session& session = Pick();
        RequestTimeArgument start, end;
        RequestTimeArgument::ChooseRange(random, start, end);
        // 0 asks for no limit, which is why the check on the number of values below skips it. It
        // is listed twice because unlimited reads are the ordinary case.
        const DWORD numValues = random.Of<DWORD>({0, 0, 1, 2, 3, 10, 10000, 10001, 0xFFFFFFFF, random.Any()});
        // 2 is a BOOL that is true without being equal to TRUE, so a server that compares with
        // TRUE would take it for false.
        const BOOL bounds = random.Of<BOOL>({FALSE, TRUE, 2});
        std::vector<OPCHANDLE> handles = Handles(session, random.Count());
        OPCHDA_ITEM* items = Untouched<OPCHDA_ITEM>();
        HRESULT* errors = Untouched<HRESULT>();
        const HRESULT result =
            session.client->read->ReadRaw(start.Get(), end.Get(), numValues, bounds, static_cast<DWORD>(handles.size()),
                                          Maybe(handles), MaybeOut(&items), MaybeOut(&errors));
        CheckHandleRead(verdict, session, result, handles, items, errors,
                        [&](const OPCHDA_ITEM& item, HRESULT code, DWORD i) {
                            CheckItemValues(verdict, item, code, i);
                            verdict.Expect(numValues == 0 || item.dwCount <= numValues,
                                           "raw read returned more values than asked for", i);
                            verdict.Expect(InOneDirection(item), "raw values are not in time order", i);
                            // A bounding value may lie before the start or after the end of the
                            // range, so the stamps are held to the range only when no bounds were
                            // asked for.
                            if (bounds == FALSE)
                            {
                                ExpectWithin(verdict, item.pftTimeStamps, item.dwCount, start.Resolved(),
                                             end.Resolved(), i);
                            }
                        });
    }

    static void CheckItemValues(Verdict& verdict, const OPCHDA_ITEM& item, HRESULT code, DWORD i)
    {
        verdict.Expect(ValuesConsistent(item.dwCount, item.pftTimeStamps, item.pdwQualities, item.pvDataValues),
                       "values without their arrays", i);
        verdict.Expect(SUCCEEDED(code) || item.dwCount == 0, "a failed item carries values", i);
        // The two extra values leave room for a bounding value at each end of a full read.
        verdict.Expect(item.dwCount <= OPCHDA_MAX_VALUES_PER_ITEM + 2, "more values than any read may return", i);
    }

    // Every stamp lies inside a range whose both ends were given (a time past
    // the latest representable one reads as that one).
    static void ExpectWithin(Verdict& verdict, const FILETIME* stamps, DWORD count, ULONGLONG start,
                             ULONGLONG end, DWORD i)
    {
        // One end was left out or never became an absolute time, so there is no range to compare
        // with.
        if (start == 0 || end == 0) return;
        start = AtMostLatest(start);
        end = AtMostLatest(end);
        // A start later than the end is a valid request to read backwards, so the two are sorted
        // first. Clamping can also make them equal, and then only that one stamp is allowed.
        const ULONGLONG lo = start < end ? start : end, hi = start < end ? end : start;
        for (DWORD k = 0; k < count; ++k)
        {
            const ULONGLONG stamp = Ticks(stamps[k]);
            verdict.Expect(stamp >= lo && stamp <= hi, "a stamp lies outside the requested range", i);
        }
    }

    // Raw values run forward or backward in time, never both.
    static bool InOneDirection(const OPCHDA_ITEM& item)
    {
        // Both flags start true, so no value or a single one passes. Equal neighbours fit either
        // direction: 1, 2, 2 runs forward, while 1, 2, 1 clears both flags and fails.
        bool forward = true, backward = true;
        for (DWORD k = 1; k < item.dwCount; ++k)
        {
            const ULONGLONG previous = Ticks(item.pftTimeStamps[k - 1]), current = Ticks(item.pftTimeStamps[k]);
            forward = forward && previous <= current;
            backward = backward && previous >= current;
        }
        return forward || backward;
    }

    void ReadProcessed(Verdict& verdict)
    {
        Session& session = Pick();
        RequestTimeArgument start, end;
        RequestTimeArgument::ChooseRange(random, start, end);
        // 0 asks for one interval over the whole range. The values at and above
        // 0x8000000000000000, 0 - MINUTE among them, would be negative as signed numbers, and
        // those just below leave no room for adding anything to them.
        const ULONGLONG interval =
            random.Of<ULONGLONG>({0ull, 1ull, SECOND, 30 * SECOND, MINUTE, 10 * MINUTE, HOUR, 24 * HOUR, 0ull - MINUTE,
                                  0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, random.Any64()});
        std::vector<OPCHANDLE> handles = Handles(session, random.Count());
        std::vector<DWORD> aggregates(handles.size());
        for (DWORD& aggregate : aggregates) aggregate = random.Chance(85) ? random.Below(27) : random.Any();
        OPCHDA_ITEM* items = Untouched<OPCHDA_ITEM>();
        HRESULT* errors = Untouched<HRESULT>();
        const HRESULT result = session.client->read->ReadProcessed(
            start.Get(), end.Get(), ToFileTime(interval), static_cast<DWORD>(handles.size()), Maybe(handles),
            Maybe(aggregates), MaybeOut(&items), MaybeOut(&errors));
        CheckHandleRead(verdict, session, result, handles, items, errors,
                        [&](const OPCHDA_ITEM& item, HRESULT code, DWORD i) {
                            CheckItemValues(verdict, item, code, i);
                            // A failed item has no interval values to compare; CheckItemValues has
                            // already made sure that it is empty.
                            if (SUCCEEDED(code))
                            {
                                verdict.Expect(item.haAggregate == aggregates[i], "wrong aggregate in result", i);
                                ExpectIntervals(verdict, item, start.Resolved(), end.Resolved(), interval, i);
                            }
                        });
    }

    // One value per interval from start towards end, each stamped with its
    // interval's start, or for the aggregates that report an actual time with
    // a time inside the requested range. Times past the latest representable
    // one read as that one.
    static void ExpectIntervals(Verdict& verdict, const OPCHDA_ITEM& item, ULONGLONG start, ULONGLONG end,
                                ULONGLONG interval, DWORD i)
    {
        start = AtMostLatest(start);
        end = AtMostLatest(end);
        const ULONGLONG span = start < end ? end - start : start - end;
        // Rounds up, so a last partial interval counts as well: 65 minutes in steps of 10 give 6
        // whole intervals and one of 5 minutes, 7 in all. Dividing first and looking at the
        // remainder avoids the overflow that adding interval - 1 to the span could cause.
        const ULONGLONG intervals = interval == 0 ? 1 : span / interval + (span % interval != 0 ? 1 : 0);
        verdict.Expect(item.dwCount == intervals, "a processed read does not answer each interval", i);
        // Start equal to end with an interval above 0 gives zero intervals, and a count of 0 would
        // then match. This check says that such a request has to be refused and not answered with
        // nothing.
        verdict.Expect(item.dwCount != 0, "an accepted processed read without an interval", i);
        const bool actualTimes = item.haAggregate == OPCHDA_MINIMUMACTUALTIME ||
                                 item.haAggregate == OPCHDA_MAXIMUMACTUALTIME || item.haAggregate == OPCHDA_START ||
                                 item.haAggregate == OPCHDA_END;
        const ULONGLONG lo = start < end ? start : end, hi = start < end ? end : start;
        // Limited by both numbers, so a wrong count, reported above, does not also lead to
        // comparing intervals that do not exist.
        for (DWORD k = 0; k < item.dwCount && k < intervals; ++k)
        {
            const ULONGLONG stamp = Ticks(item.pftTimeStamps[k]);
            // Cannot overflow: k stays below the rounded-up number of intervals, so the product is
            // smaller than the span.
            const ULONGLONG step = k * interval;
            if (actualTimes)
                verdict.Expect(stamp >= lo && stamp <= hi, "an actual time outside the range", i);
            else
                verdict.Expect(stamp == (start < end ? start + step : start - step), "wrong interval timestamp", i);
        }
    }

    void ReadAtTime(Verdict& verdict)
    {
        Session& session = Pick();
        // One call in twenty carries a long list; the others have none to five timestamps.
        const DWORD timestampCount = random.Chance(5) ? random.Of<DWORD>({10000, 10001, HUGE_COUNT}) : random.Below(6);
        std::vector<FILETIME> timestamps(timestampCount);
        for (FILETIME& stamp : timestamps)
        {
            // Neither sorted nor unique, so the server must answer the times in the order of the
            // request and may not expect them to rise.
            stamp = ToFileTime(random.Chance(90) ? BASE - HOUR + random.Below(4 * 3600) * SECOND
                                                 : RequestTimeArgument::NearAnEdge(random));
        }
        // Many timestamps go with few items, so that every call stays quick.
        std::vector<OPCHANDLE> handles = Handles(session, timestampCount > 100 ? random.Below(3) : random.Count());
        OPCHDA_ITEM* items = Untouched<OPCHDA_ITEM>();
        HRESULT* errors = Untouched<HRESULT>();
        const HRESULT result =
            session.client->read->ReadAtTime(timestampCount, Maybe(timestamps), static_cast<DWORD>(handles.size()),
                                             Maybe(handles), MaybeOut(&items), MaybeOut(&errors));
        CheckHandleRead(
            verdict, session, result, handles, items, errors, [&](const OPCHDA_ITEM& item, HRESULT code, DWORD i) {
                verdict.Expect(ValuesConsistent(item.dwCount, item.pftTimeStamps, item.pdwQualities, item.pvDataValues),
                               "values without their arrays", i);
                // Each item answers every timestamp or, when it failed, none. An answer for only
                // some of the times is never accepted.
                verdict.Expect(FAILED(code) ? item.dwCount == 0 : item.dwCount == timestampCount,
                               "an at-time read does not answer each timestamp", i);
                for (DWORD k = 0; k < item.dwCount && k < timestampCount; ++k)
                {
                    verdict.Expect(Ticks(item.pftTimeStamps[k]) == Ticks(timestamps[k]),
                                   "an at-time value is not stamped with its time", i);
                }
            });
    }

    void ReadModified(Verdict& verdict)
    {
        Session& session = Pick();
        RequestTimeArgument start, end;
        RequestTimeArgument::ChooseRange(random, start, end);
        const DWORD numValues = random.Of<DWORD>({0, 1, 5, 10000, 10001, 0xFFFFFFFF});
        std::vector<OPCHANDLE> handles = Handles(session, random.Count());
        OPCHDA_MODIFIEDITEM* items = Untouched<OPCHDA_MODIFIEDITEM>();
        HRESULT* errors = Untouched<HRESULT>();
        const HRESULT result =
            session.client->read->ReadModified(start.Get(), end.Get(), numValues, static_cast<DWORD>(handles.size()),
                                               Maybe(handles), MaybeOut(&items), MaybeOut(&errors));
        CheckHandleRead(
            verdict, session, result, handles, items, errors,
            [&](const OPCHDA_MODIFIEDITEM& item, HRESULT code, DWORD i) {
                // Two calls because an entry has six parallel arrays: the values themselves and
                // who changed them, when and how.
                verdict.Expect(
                    ValuesConsistent(item.dwCount, item.pftTimeStamps, item.pdwQualities, item.pvDataValues) &&
                        ValuesConsistent(item.dwCount, item.pftModificationTime, item.pEditType, item.szUser),
                    "modified values without their arrays", i);
                verdict.Expect(SUCCEEDED(code) || item.dwCount == 0, "a failed item carries values", i);
                // No test for bounds as in ReadRaw, because this call has no such option and its
                // values must lie inside the range.
                ExpectWithin(verdict, item.pftTimeStamps, item.dwCount, start.Resolved(), end.Resolved(), i);
            });
    }

    void ReadAttribute(Verdict& verdict)
    {
        Session& session = Pick();
        RequestTimeArgument start, end;
        RequestTimeArgument::ChooseRange(random, start, end);
        // The host is asked once per attribute, which takes seconds for the
        // longest lists: those go with an unknown handle, the others mostly.
        const DWORD count = random.Count();
        // Lists of 10000 or 10001 get a real handle one time in ten and a list of HUGE_COUNT never
        // does. The remaining large calls only see whether an unknown handle is refused.
        const bool quick = count <= 100 || (count < HUGE_COUNT && random.Chance(10));
        const OPCHANDLE handle = quick ? Handle(session) : random.Any();
        std::vector<DWORD> ids(count);
        for (DWORD& id : ids) id = random.Chance(85) ? random.Below(0x16) : random.Any();
        OPCHDA_ATTRIBUTE* attributes = Untouched<OPCHDA_ATTRIBUTE>();
        HRESULT* errors = Untouched<HRESULT>();
        const HRESULT result = session.client->read->ReadAttribute(start.Get(), end.Get(), handle, count, Maybe(ids),
                                                                   MaybeOut(&attributes), MaybeOut(&errors));
        const OPCHANDLE* clientHandle = ClientHandleOf(session, handle);
        if (FAILED(result))
        {
            verdict.NothingHandedOut(attributes, "failed attribute read handed out results");
            verdict.NothingHandedOut(errors, "failed attribute read handed out errors");
            return;
        }
        // Unlike the other reads, this one has a single handle for the whole call, so an unknown
        // handle must fail the call and not just an entry. The return on a broken verdict below
        // also protects the later use of *clientHandle.
        verdict.Expect(clientHandle != nullptr, "an attribute read of an unknown handle was accepted");
        verdict.Expect(attributes != nullptr && errors != nullptr && attributes != Untouched<OPCHDA_ATTRIBUTE>() &&
                           errors != Untouched<HRESULT>(),
                       "accepted attribute read without arrays");
        if (!verdict.Holds()) return;
        ExpectPartialRule(verdict, result, errors, count, false);
        for (DWORD i = 0; i < count; ++i)
        {
            const OPCHDA_ATTRIBUTE& attribute = attributes[i];
            verdict.Expect(attribute.hClient == *clientHandle, "attribute carries the wrong client handle", i);
            verdict.Expect(attribute.dwNumValues == 0 ||
                               (attribute.ftTimeStamps != nullptr && attribute.vAttributeValues != nullptr),
                           "attribute values without their arrays", i);
            verdict.Expect(SUCCEEDED(errors[i]) || attribute.dwNumValues == 0, "a failed attribute has values", i);
        }
        FreeResults(attributes, count, errors);
    }

    void ReadAnnotations(Verdict& verdict)
    {
        Session& session = Pick();
        RequestTimeArgument start, end;
        RequestTimeArgument::ChooseRange(random, start, end);
        std::vector<OPCHANDLE> handles = Handles(session, random.Count());
        OPCHDA_ANNOTATION* annotations = Untouched<OPCHDA_ANNOTATION>();
        HRESULT* errors = Untouched<HRESULT>();
        const HRESULT result =
            session.client->annotations->Read(start.Get(), end.Get(), static_cast<DWORD>(handles.size()),
                                              Maybe(handles), MaybeOut(&annotations), MaybeOut(&errors));
        CheckHandleRead(verdict, session, result, handles, annotations, errors,
                        [&](const OPCHDA_ANNOTATION& annotation, HRESULT code, DWORD i) {
                            verdict.Expect(ValuesConsistent(annotation.dwNumValues, annotation.ftTimeStamps,
                                                            annotation.szAnnotation, annotation.ftAnnotationTime) &&
                                               (annotation.dwNumValues == 0 || annotation.szUser != nullptr),
                                           "annotations without their arrays", i);
                            verdict.Expect(SUCCEEDED(code) || annotation.dwNumValues == 0,
                                           "a failed item carries annotations", i);
                            ExpectWithin(verdict, annotation.ftTimeStamps, annotation.dwNumValues, start.Resolved(),
                                         end.Resolved(), i);
                            if (SUCCEEDED(code))
                            {
                                // at() does not throw here, as CheckHandleRead calls this lambda
                                // only for handles that are open in the session.
                                const size_t item = session.open.at(handles[i]).item;
                                // Compares with what both sessions have inserted into this item,
                                // since the two objects share one historian. It relies on an
                                // accepted read having turned both ends into absolute times.
                                verdict.Expect(annotation.dwNumValues ==
                                                   StoredAnnotations(item, start.Resolved(), end.Resolved()),
                                               "an annotation read does not answer what was inserted", i);
                            }
                        });
    }

    // The annotations inserted into an item stamped inside [start, end], either way round.
    size_t StoredAnnotations(size_t item, ULONGLONG start, ULONGLONG end) const
    {
        start = AtMostLatest(start);
        end = AtMostLatest(end);
        const std::multiset<ULONGLONG>& stamps = annotationStamps[item];
        // Both ends count. With stamps 10, 20, 20 and 30, a request from 20 back to 10 runs from
        // the first entry not below 10 to the first one above 20 and gives 3. A multiset is needed
        // because several annotations may carry the same stamp.
        return static_cast<size_t>(std::distance(stamps.lower_bound(start < end ? start : end),
                                                 stamps.upper_bound(start < end ? end : start)));
    }

    // Insert, Replace, InsertReplace and DeleteAtTime.
    void UpdateValues(Verdict& verdict)
    {
        Session& session = Pick();
        std::vector<OPCHANDLE> handles = Handles(session, random.Count());
        const DWORD count = static_cast<DWORD>(handles.size());
        std::vector<FILETIME> timestamps(count);
        for (FILETIME& stamp : timestamps)
        {
            stamp = ToFileTime(random.Chance(90) ? BASE + random.Below(3600) * SECOND
                                                 : RequestTimeArgument::NearAnEdge(random));
        }
        VariantArguments values(count);
        values.Choose(random);
        std::vector<DWORD> qualities(count);
        for (DWORD& quality : qualities) quality = random.Of<DWORD>({GOOD, 0x40, 0x00, random.Any()});
        // The last answer is a success code other than S_OK. An edit counts only failures as
        // partial, so the call must still return S_OK when the host gives it. S_OK is listed twice
        // to come up more often.
        host.updateAnswer = random.Of<HRESULT>({S_OK, S_OK, E_FAIL, E_NOTIMPL, static_cast<HRESULT>(0x00040001)});

        // The three edits that write values share this signature, so one pointer type can call any
        // of them. DeleteAtTime takes no values or qualities and is called separately.
        typedef HRESULT (STDMETHODCALLTYPE IOPCHDA_SyncUpdate::*ValueEdit)(DWORD, OPCHANDLE*, FILETIME*, VARIANT*,
                                                                            DWORD*, HRESULT**);
        static const ValueEdit edits[] = {&IOPCHDA_SyncUpdate::Insert, &IOPCHDA_SyncUpdate::Replace,
                                          &IOPCHDA_SyncUpdate::InsertReplace};
        IOPCHDA_SyncUpdate* update = session.client->update.Get();
        HRESULT* errors = Untouched<HRESULT>();
        // Taken just before the call, so that CheckEdit counts only the updates that this edit
        // sent to the host.
        const size_t updatesBefore = host.updates.size();
        const HRESULT result =
            random.Chance(25) ? update->DeleteAtTime(count, Maybe(handles), Maybe(timestamps), MaybeOut(&errors))
                              : (update->*random.Of(edits))(count, Maybe(handles), Maybe(timestamps),
                                                            random.Chance(3) ? nullptr : values.Get(), Maybe(qualities),
                                                            MaybeOut(&errors));
        CheckEdit(verdict, session, result, handles, errors, "failed edit handed out errors", updatesBefore);
    }

    void DeleteRaw(Verdict& verdict)
    {
        Session& session = Pick();
        RequestTimeArgument start, end;
        RequestTimeArgument::ChooseRange(random, start, end);
        std::vector<OPCHANDLE> handles = Handles(session, random.Count());
        host.updateAnswer = random.Of<HRESULT>({S_OK, E_FAIL});
        HRESULT* errors = Untouched<HRESULT>();
        const size_t updatesBefore = host.updates.size();
        const HRESULT result = session.client->update->DeleteRaw(
            start.Get(), end.Get(), static_cast<DWORD>(handles.size()), Maybe(handles), MaybeOut(&errors));
        CheckEdit(verdict, session, result, handles, errors, "failed raw delete handed out errors", updatesBefore);
    }

    // An edit over server handles: per-item codes follow the handles, only
    // failures make it partial, and no unknown handle reached the host.
    void CheckEdit(Verdict& verdict, const Session& session, HRESULT result, const std::vector<OPCHANDLE>& handles,
                   HRESULT* errors, const char* failure, size_t updatesBefore)
    {
        size_t openCount = 0;
        // Counts each mention, so an open handle named twice may reach the host twice. The check
        // below is an upper bound only, because a refused call or a missing update handler sends
        // fewer updates.
        for (OPCHANDLE handle : handles) openCount += session.open.count(handle);
        verdict.Expect(host.updates.size() - updatesBefore <= openCount, "an edit reached the host for no open handle");
        if (FAILED(result))
        {
            verdict.NothingHandedOut(errors, failure);
            return;
        }
        verdict.Expect(errors != nullptr && errors != Untouched<HRESULT>(), "accepted edit without errors");
        if (!verdict.Holds()) return;
        // Any code but OPC_E_INVALIDHANDLE is fine for an open handle, so the failures the host
        // was told to answer do not count against the server.
        ExpectHandleCodes(verdict, session, handles, errors);
        ExpectPartialRule(verdict, result, errors, static_cast<DWORD>(handles.size()), true);
        ::CoTaskMemFree(errors);
    }

    void InsertAnnotations(Verdict& verdict)
    {
        Session& session = Pick();
        std::vector<OPCHANDLE> handles = Handles(session, random.Count());
        const DWORD count = static_cast<DWORD>(handles.size());
        std::vector<FILETIME> timestamps(count);
        for (FILETIME& stamp : timestamps)
        {
            stamp = ToFileTime(random.Chance(90) ? BASE + random.Below(7200) * SECOND
                                                 : RequestTimeArgument::NearAnEdge(random));
        }
        AnnotationArguments annotations(random, count);
        HRESULT* errors = Untouched<HRESULT>();
        const HRESULT result =
            session.client->annotations->Insert(count, Maybe(handles), Maybe(timestamps),
                                                random.Chance(3) ? nullptr : annotations.Get(), MaybeOut(&errors));
        // Must run before CheckEdit, which frees the error codes. It tests the pointer itself
        // because the verdict has not looked at it yet.
        if (SUCCEEDED(result) && errors != nullptr && errors != Untouched<HRESULT>())
        {
            // Every item that took its annotations keeps all of them, for every object to read.
            for (DWORD i = 0; i < count; ++i)
            {
                auto open = session.open.find(handles[i]);
                // An item that was refused, or whose handle is not open, keeps nothing. Recording
                // it anyway would make each later annotation read of that item look wrong.
                if (errors[i] != S_OK || open == session.open.end()) continue;
                for (DWORD k = 0; k < annotations.Get()[i].dwNumValues; ++k)
                {
                    // One entry per annotation and not per item: three texts inserted at one time
                    // add that stamp three times, because a read counts them one by one.
                    annotationStamps[open->second.item].insert(Ticks(timestamps[i]));
                }
            }
        }
        // Passes the present number of updates as the starting point, so the host check in
        // CheckEdit sees no new updates here and only the codes and the result are judged.
        CheckEdit(verdict, session, result, handles, errors, "failed annotation insert handed out errors",
                  host.updates.size());
    }

    void QueryCapabilities(Verdict& verdict)
    {
        Session& session = Pick();
        // The host may take its update handler away and bring it back.
        if (random.Chance(30)) TestHost::SetUpdateHandler(random.Chance(50) ? &HistorianTest::FakeHost::Update : nullptr);
        // -1 matches neither expected answer, so a success that wrote nothing is noticed. For the
        // same reason a null out-pointer must not be answered with success.
        OPCHDA_UPDATECAPABILITIES update = static_cast<OPCHDA_UPDATECAPABILITIES>(-1);
        OPCHDA_ANNOTATIONCAPABILITIES annotation = static_cast<OPCHDA_ANNOTATIONCAPABILITIES>(-1);
        const HRESULT updateResult = session.client->update->QueryCapabilities(MaybeOut(&update));
        const HRESULT annotationResult = session.client->annotations->QueryCapabilities(MaybeOut(&annotation));
        // Asks the historian after both calls, so the expected value follows the handler as it is
        // now, including a change made by an earlier call.
        const bool canUpdate = GetHistorian() != nullptr && GetHistorian()->CanUpdate();
        if (SUCCEEDED(updateResult)) verdict.Expect(update == (canUpdate ? 0x3FF : 0), "wrong update capabilities");
        // The annotation answer stays the same whether or not the host has an update handler; only
        // the update answer depends on it.
        if (SUCCEEDED(annotationResult)) verdict.Expect(annotation == 0xF, "wrong annotation capabilities");
    }

    // ---- IOPCCommon ----

    void Common(Verdict& verdict)
    {
        Session& session = Pick();
        IOPCCommon* common = session.client->common.Get();
        static const LCID locales[] = {0,    9,    LOCALE_INVARIANT, LOCALE_USER_DEFAULT, 1033, LOCALE_SYSTEM_DEFAULT,
                                       1031, 2057, 0xFFFFFFFF};
        static const HRESULT codes[] = {S_OK,
                                        S_FALSE,
                                        E_FAIL,
                                        E_INVALIDARG,
                                        E_OUTOFMEMORY,
                                        OPC_E_INVALIDHANDLE,
                                        OPC_E_UNKNOWNITEMID,
                                        OPC_E_MAXEXCEEDED,
                                        OPC_E_INVALIDAGGREGATE,
                                        OPC_S_NODATA,
                                        OPC_E_UNKNOWNATTRID,
                                        static_cast<HRESULT>(0xC0041234)};
        switch (random.Below(5))
        {
        case 0:
        {
            const LCID locale = random.Chance(90) ? random.Of(locales) : random.Any();
            const HRESULT result = common->SetLocaleID(locale);
            // A refused locale must leave the old one in force, so the model changes only on
            // success.
            if (SUCCEEDED(result)) session.locale = locale;
            break;
        }
        case 1:
        {
            LCID locale = 0xA5A5A5A5;
            const HRESULT result = common->GetLocaleID(MaybeOut(&locale));
            if (SUCCEEDED(result)) verdict.Expect(locale == session.locale, "the object forgot its locale");
            break;
        }
        case 2:
        {
            DWORD count = 0;
            LCID* list = Untouched<LCID>();
            const HRESULT result = common->QueryAvailableLocaleIDs(MaybeOut(&count), MaybeOut(&list));
            if (FAILED(result))
            {
                verdict.NothingHandedOut(list, "failed locale query handed out a list");
                return;
            }
            verdict.Expect(count != 0 && list != nullptr && list != Untouched<LCID>(), "locale list missing");
            if (verdict.Holds()) ::CoTaskMemFree(list);
            break;
        }
        case 3:
        {
            LPWSTR text = Untouched<WCHAR>();
            const HRESULT result =
                common->GetErrorString(random.Chance(80) ? random.Of(codes) : random.Any(), MaybeOut(&text));
            if (FAILED(result))
            {
                verdict.NothingHandedOut(text, "failed GetErrorString handed out a text");
                return;
            }
            verdict.Expect(text != nullptr && text != Untouched<WCHAR>(), "error string missing");
            if (verdict.Holds()) ::CoTaskMemFree(text);
            break;
        }
        default:
        {
            // Static so that the long name is built once and the pointer in the list below stays
            // valid.
            static const std::wstring longName(5000, L'n');
            // The result is ignored: any answer will do, as long as the call returns.
            common->SetClientName(random.Of<LPCWSTR>({L"client", L"", nullptr, longName.c_str()}));
            break;
        }
        }
    }

    // ---- connection points ----

    void ConnectionPoints(Verdict& verdict)
    {
        Session& session = Pick();
        COpcComPtr<IConnectionPointContainer> container;
        session.client->unknown.As(IID_IConnectionPointContainer, container);
        verdict.Expect(static_cast<bool>(container), "no connection point container");
        if (!container) return;

        if (random.Chance(20))
        {
            COpcComPtr<IEnumConnectionPoints> points;
            const HRESULT result =
                container->EnumConnectionPoints(random.Chance(5) ? nullptr : points.ReleaseAndGetAddressOf());
            if (SUCCEEDED(result)) DrainPoints(verdict, points.Get());
            return;
        }
        // The shutdown interface is listed twice because it is the one the sink supports. The
        // others test how interfaces are found and refused.
        static const IID* const iids[] = {&IID_IOPCShutdown, &IID_IOPCShutdown, &IID_IOPCHDA_DataCallback,
                                          &IID_IUnknown, &IID_IOPCHDA_Server};
        COpcComPtr<IConnectionPoint> point;
        IConnectionPoint** out = random.Chance(5) ? nullptr : point.ReleaseAndGetAddressOf();
        const HRESULT result = container->FindConnectionPoint(*random.Of(iids), out);
        // Also covers the null out-pointer: point is then empty, so the call must have failed.
        verdict.Expect(SUCCEEDED(result) == static_cast<bool>(point), "FindConnectionPoint result and point disagree");
        if (!point) return;

        switch (random.Below(4))
        {
        case 0:
        {
            DWORD cookie = 0;
            IUnknown* sink = random.Chance(10) ? nullptr : static_cast<IUnknown*>(&shutdownSink);
            // Cookies are kept in one list for both objects and are not taken out when used.
            // Unadvise below therefore also gets cookies that were already used, belong to the
            // other object or come from one that has been replaced.
            if (SUCCEEDED(point->Advise(sink, MaybeOut(&cookie)))) cookies.push_back(cookie);
            break;
        }
        case 1:
        {
            const DWORD cookie =
                !cookies.empty() && random.Chance(70) ? cookies[random.Below(cookies.size())] : random.Any();
            // The result does not matter here. A reference dropped wrongly or twice shows up in
            // the sink's count at the end of the run.
            point->Unadvise(cookie);
            break;
        }
        case 2:
        {
            COpcComPtr<IConnectionPointContainer> back;
            if (SUCCEEDED(point->GetConnectionPointContainer(MaybeOut(back.ReleaseAndGetAddressOf()))))
            {
                verdict.Expect(static_cast<bool>(back), "a point answered no container");
            }
            break;
        }
        default:
        {
            IID iid = {};
            point->GetConnectionInterface(MaybeOut(&iid));
            COpcComPtr<IEnumConnections> connections;
            point->EnumConnections(connections.ReleaseAndGetAddressOf());
            break;
        }
        }
    }

    void DrainPoints(Verdict& verdict, IEnumConnectionPoints* points)
    {
        verdict.Expect(points != nullptr, "an accepted enumeration without an enumerator");
        if (points == nullptr) return;
        IConnectionPoint* fetched[4] = {};
        ULONG count = 0;
        // A batch that is not full comes with a result other than S_OK, so the count decides as
        // well; otherwise the points in that last batch would never be released.
        while (points->Next(4, fetched, &count) == S_OK || count != 0)
        {
            verdict.Expect(count <= 4, "a point enumerator handed out more than asked for");
            for (ULONG i = 0; i < count && i < 4; ++i) fetched[i]->Release();
            if (count < 4) break;
            // Reset so that a Next which fails without writing the count ends the loop instead of
            // releasing the previous batch again.
            count = 0;
        }
    }

    // ---- browsers ----

    void CreateBrowse(Verdict& verdict)
    {
        Session& session = Pick();
        const DWORD count = random.Chance(80) ? random.Below(4) : random.Count();
        std::vector<DWORD> ids(count);
        std::vector<OPCHDA_OPERATORCODES> operators(count);
        for (DWORD i = 0; i < count; ++i)
        {
            // Mostly three attributes that make sensible filters. The rest are low numbers, now
            // and then with a random offset that makes them meaningless.
            ids[i] = random.Chance(70) ? random.Of<DWORD>({OPCHDA_ITEMID, OPCHDA_ENG_UNITS, OPCHDA_DATA_TYPE})
                                       : random.Below(0x16) + (random.Chance(10) ? random.Any() : 0);
            operators[i] = static_cast<OPCHDA_OPERATORCODES>(random.Chance(90) ? 1 + random.Below(6) : random.Below(9));
        }
        VariantArguments filters(count);
        filters.Choose(random);
        IOPCHDA_Browser* browser = Untouched<IOPCHDA_Browser>();
        HRESULT* errors = Untouched<HRESULT>();
        const HRESULT result = session.client->server->CreateBrowse(count, Maybe(ids), Maybe(operators),
                                                                    random.Chance(3) ? nullptr : filters.Get(),
                                                                    MaybeOut(&browser), MaybeOut(&errors));
        if (FAILED(result))
        {
            verdict.NothingHandedOut(browser, "failed CreateBrowse handed out a browser");
            verdict.NothingHandedOut(errors, "failed CreateBrowse handed out errors");
            return;
        }
        verdict.Expect(browser != nullptr && browser != Untouched<IOPCHDA_Browser>(),
                       "accepted browse without a browser");
        // Without filters there are no per-item codes, so the server must set the pointer to null
        // and not hand out an empty array. ExpectPartialRule then reads no codes, and freeing null
        // does nothing.
        verdict.Expect(count == 0 ? errors == nullptr : errors != nullptr && errors != Untouched<HRESULT>(),
                       "browse errors do not follow the filter count");
        if (!verdict.Holds()) return;
        ExpectPartialRule(verdict, result, errors, count, false);
        ::CoTaskMemFree(errors);
        COpcComPtr<IOPCHDA_Browser> made;
        // Takes over the reference the call handed out without adding another, so the browser is
        // released exactly once.
        made.Attach(browser);
        // At most four browsers are kept. A fifth is released when made goes out of scope, which
        // also tests a browser that is never used.
        if (browsers.size() < 4) browsers.push_back(std::move(made));
    }

    void UseBrowser(Verdict& verdict)
    {
        // Nothing to use yet, so this turn makes a browser instead. CreateBrowse may fail and
        // leave the list empty, and the next turn then tries again.
        if (browsers.empty()) return CreateBrowse(verdict);
        const size_t at = random.Below(static_cast<DWORD>(browsers.size()));
        IOPCHDA_Browser* browser = browsers[at].Get();
        static const WCHAR* const paths[] = {L"Area",  L"Area_Tank",       L"Pump",       L"Tank",
                                             L"Level", L"Area_Pump_Speed", L"Plant/Temp", L"",
                                             L"_",     L"Area__Tank",      L"Nothing",    nullptr};
        switch (random.Below(5))
        {
        case 0:
        {
            COpcComPtr<IEnumString> strings;
            // May go past the defined types. GetEnum then has to fail and leave the enumerator
            // empty, as the check below demands.
            const OPCHDA_BROWSETYPE type = static_cast<OPCHDA_BROWSETYPE>(random.Below(6));
            LPENUMSTRING* out = random.Chance(5) ? nullptr : strings.ReleaseAndGetAddressOf();
            const HRESULT result = browser->GetEnum(type, out);
            verdict.Expect(SUCCEEDED(result) == static_cast<bool>(strings), "GetEnum result and enumerator disagree");
            if (strings) DrainStrings(verdict, strings.Get(), 0);
            break;
        }
        case 1:
            // Any answer is accepted. What matters is that the browser keeps its position, right
            // or wrong, for the later calls made on it.
            browser->ChangeBrowsePosition(static_cast<OPCHDA_BROWSEDIRECTION>(random.Below(5)), random.Of(paths));
            break;
        case 2:
        {
            LPWSTR id = Untouched<WCHAR>();
            const HRESULT result = browser->GetItemID(random.Of(paths), MaybeOut(&id));
            if (FAILED(result)) return verdict.NothingHandedOut(id, "failed GetItemID handed out an ID");
            // Branches have IDs too: anything but an empty one.
            verdict.Expect(id != nullptr && id != Untouched<WCHAR>() && id[0] != L'\0', "GetItemID gave no ID");
            // Frees the text even when the check above failed, for instance on an empty ID. Only
            // the marker must not be freed, as it is no real block.
            if (id != Untouched<WCHAR>()) ::CoTaskMemFree(id);
            break;
        }
        case 3:
        {
            LPWSTR position = Untouched<WCHAR>();
            const HRESULT result = browser->GetBranchPosition(MaybeOut(&position));
            if (FAILED(result)) return verdict.NothingHandedOut(position, "failed GetBranchPosition handed out text");
            verdict.Expect(position != nullptr && position != Untouched<WCHAR>(), "no branch position");
            if (position != Untouched<WCHAR>()) ::CoTaskMemFree(position);
            break;
        }
        default:
            // A browser may outlive the server object that made it.
            browsers.erase(browsers.begin() + at);
            break;
        }
    }

    // Walks an enumerator with random steps; clones are walked the same way.
    void DrainStrings(Verdict& verdict, IEnumString* strings, int depth)
    {
        for (int step = 0; step < 12; ++step)
        {
            switch (random.Below(6))
            {
            case 0: strings->Reset(); break;
            // Skips past the end on purpose. The highest count would wrap around in a server that
            // adds it to its position before comparing.
            case 1: strings->Skip(random.Of<ULONG>({0, 1, 2, 1000, 0xFFFFFFFF})); break;
            case 2:
            {
                // Clones are not cloned again, so a walk is bounded: at most 12 clones, each with
                // at most 12 steps of its own.
                if (depth > 0) break;
                COpcComPtr<IEnumString> clone;
                if (SUCCEEDED(strings->Clone(MaybeOut(clone.ReleaseAndGetAddressOf()))) && clone)
                {
                    DrainStrings(verdict, clone.Get(), depth + 1);
                }
                break;
            }
            default:
            {
                // No request may exceed 16, the size of the array that Next fills.
                const ULONG requested = random.Of<ULONG>({0, 1, 1, 3, 16});
                LPOLESTR texts[16] = {};
                ULONG fetched = 0xA5A5;
                // When the counter is left out, fetched keeps its start value, which is above any
                // request. An accepted call without a counter therefore breaks the first check
                // below, so the server is expected to refuse it.
                const HRESULT result = strings->Next(requested, texts, random.Chance(10) ? nullptr : &fetched);
                const ULONG handed = SUCCEEDED(result) ? fetched : 0;
                verdict.Expect(handed <= requested, "Next handed out more than asked for");
                // S_OK promises the full number. Fewer strings must come with another success
                // code.
                verdict.Expect(result != S_OK || handed == requested, "Next said S_OK with fewer strings");
                // Goes over all 16 places, not just the ones handed out, so a pointer written past
                // the announced number is found. Freeing the unused places is harmless because
                // they are null.
                for (ULONG i = 0; i < 16; ++i)
                {
                    if (i < handed)
                        verdict.Expect(texts[i] != nullptr, "Next handed out a null string", i);
                    else
                        verdict.Expect(texts[i] == nullptr, "Next wrote past what it handed out", i);
                    ::CoTaskMemFree(texts[i]);
                }
                break;
            }
            }
        }
    }

    // ---- object lives ----

    // The second object goes and a new one takes its place: its handles, open
    // or not, are now another object's handles to the first.
    void ReplaceSecondObject(Verdict& verdict)
    {
        Session& second = sessions[1];
        // The old object goes before the new one is made. The first object is still connected
        // meanwhile, so the historian and its annotations live on, and annotationStamps is left as
        // it is.
        other.Reset();
        other = Connect();
        verdict.Expect(other.IsValid(), "a new server object has no interfaces");
        // The new object has opened nothing, so all handles of the old one become stale ones to
        // try. Its browsers and cookies stay in their lists for the same purpose.
        for (const auto& open : second.open) second.released.push_back(open.first);
        second.open.clear();
        second.locale = LOCALE_SYSTEM_DEFAULT;
    }

    void QueryInterface(Verdict& verdict)
    {
        static const IID* const iids[] = {&IID_IOPCHDA_AsyncRead, &IID_IOPCHDA_Playback,          &IID_IOPCHDA_Browser,
                                          &IID_IOPCHDA_SyncRead,  &IID_IConnectionPointContainer, &IID_IDispatch};
        void* out = Untouched<void>();
        const HRESULT result = Pick().client->unknown->QueryInterface(*random.Of(iids), &out);
        // Stricter than NothingHandedOut: COM asks QueryInterface to set the pointer to null when
        // it refuses, so the marker left in place counts as a failure too.
        if (FAILED(result)) return verdict.Expect(out == nullptr, "a refused interface left the out-pointer set");
        verdict.Expect(out != nullptr, "an answered interface is null");
        // A successful QueryInterface adds a reference, which would keep the object alive past the
        // end of the run if it were not given back.
        if (out != nullptr) static_cast<IUnknown*>(out)->Release();
    }

    // ---- driving the run ----

    struct Method
    {
        const char* name;
        void (ServerRandomCallsTest::*call)(Verdict&);
        // The share of calls relative to the sum of all weights. The weights in the table now add
        // up to 100, so each reads as a percentage, but the code does not depend on that.
        DWORD weight;
    };

    const Method& ChooseMethod()
    {
        // Handles are opened twice as often as they are released, so that the reads and edits have
        // some to work with. Adding, removing or reordering rows changes what an old seed replays.
        static const Method methods[] = {
            {"GetItemHandles", &ServerRandomCallsTest::GetItemHandles, 12},
            {"ReleaseItemHandles", &ServerRandomCallsTest::ReleaseItemHandles, 6},
            {"ValidateItemIDs", &ServerRandomCallsTest::ValidateItemIDs, 3},
            {"catalogues", &ServerRandomCallsTest::GetCatalogues, 3},
            {"GetHistorianStatus", &ServerRandomCallsTest::GetHistorianStatus, 2},
            {"ReadRaw", &ServerRandomCallsTest::ReadRaw, 10},
            {"ReadProcessed", &ServerRandomCallsTest::ReadProcessed, 8},
            {"ReadAtTime", &ServerRandomCallsTest::ReadAtTime, 5},
            {"ReadModified", &ServerRandomCallsTest::ReadModified, 4},
            {"ReadAttribute", &ServerRandomCallsTest::ReadAttribute, 5},
            {"annotation Read", &ServerRandomCallsTest::ReadAnnotations, 5},
            {"value edits", &ServerRandomCallsTest::UpdateValues, 6},
            {"DeleteRaw", &ServerRandomCallsTest::DeleteRaw, 3},
            {"annotation Insert", &ServerRandomCallsTest::InsertAnnotations, 4},
            {"QueryCapabilities", &ServerRandomCallsTest::QueryCapabilities, 2},
            {"IOPCCommon", &ServerRandomCallsTest::Common, 5},
            {"connection points", &ServerRandomCallsTest::ConnectionPoints, 4},
            {"CreateBrowse", &ServerRandomCallsTest::CreateBrowse, 3},
            {"browser", &ServerRandomCallsTest::UseBrowser, 8},
            {"new second object", &ServerRandomCallsTest::ReplaceSecondObject, 1},
            {"QueryInterface", &ServerRandomCallsTest::QueryInterface, 1},
        };
        DWORD total = 0;
        for (const Method& method : methods) total += method.weight;
        // Walks the table and takes each weight off the roll until it fits. A roll of 20 becomes 8
        // after the first row and 2 after the second, which is below 3 and picks ValidateItemIDs.
        DWORD roll = random.Below(total);
        for (const Method& method : methods)
        {
            if (roll < method.weight) return method;
            roll -= method.weight;
        }
        // Not reached, since the roll is below the sum of the weights; it only gives every path a
        // return value.
        return methods[0];
    }

    // The historian still reads as before the run, through a fresh handle.
    void ExpectPlainReadAnswers(Session& session)
    {
        // A handle opened after the run, because the model's own handles may all be released by
        // now. The client handle 4242 is checked again in the answer.
        std::vector<OPCHANDLE> handles = session.client->Handles({L"Plant/Temp"}, 4242);
        ASSERT_EQ(1u, handles.size());
        OPCHDA_TIME start = AbsoluteTime(BASE), end = AbsoluteTime(BASE + HOUR);
        OPCHDA_ITEM* items = nullptr;
        HRESULT* errors = nullptr;
        ASSERT_EQ(S_OK, session.client->read->ReadRaw(&start, &end, 0, FALSE, 1, handles.data(), &items, &errors));
        EXPECT_EQ(4242u, items[0].hClient);
        ASSERT_EQ(3u, items[0].dwCount);
        for (DWORD i = 0; i < 3; ++i)
        {
            // The three samples lie at one, two and three minutes after BASE with the values 10,
            // 20 and 30. The random edits must not have changed what a read gets from the host.
            EXPECT_EQ(BASE + (i + 1) * MINUTE, Ticks(items[0].pftTimeStamps[i]));
            EXPECT_EQ(10.0 * (i + 1), items[0].pvDataValues[i].dblVal);
        }
        FreeResults(items, 1, errors);
        HRESULT* released = nullptr;
        // Given back like any other handle. The error array is freed too, as the check for
        // outstanding blocks follows soon after.
        EXPECT_EQ(S_OK, session.client->server->ReleaseItemHandles(1, handles.data(), &released));
        ::CoTaskMemFree(released);
    }

    // Seeded with 0 only as a placeholder; the test body replaces it before the first draw.
    Random random{0};
    Client other;
    Session sessions[2];
    std::vector<COpcComPtr<IOPCHDA_Browser>> browsers;
    CountingShutdownSink shutdownSink;
    std::vector<DWORD> cookies;
    // Indexed like KNOWN_ITEMS and kept outside Session, because an annotation inserted through
    // one object must be visible through the other.
    std::multiset<ULONGLONG> annotationStamps[ITEM_COUNT];
};

TEST_F(ServerRandomCallsTest, RandomCallsKeepEveryInvariant)
{
    const unsigned seed = RandomSamples::SeedFrom("OPC_RANDOM_CALLS_SEED", DEFAULT_SEED);
    const int calls = static_cast<int>(RandomSamples::SeedFrom("OPC_RANDOM_CALLS_COUNT", DEFAULT_CALLS));
    std::printf("random calls: seed %u, %d calls\n", seed, calls);
    random = Random(seed);
    // Set before the filter is installed, so that a crash during setup already reports the right
    // seed.
    g_position = RunPosition{seed, -1, "setup"};
    CrashPositionReport crashReport;
    // Holds the historian's clock still, so relative times resolve the same way in each replay and
    // the status time can be compared exactly.
    HistorianTest::PinnedNow pinned(NOW);

    {
        // Opened before the second object is connected, so the blocks that object allocates are
        // counted as well. The inner scope ends the check once everything has been released.
        CTaskMemoryCheck check;
        other = Connect();
        ASSERT_TRUE(other.IsValid());
        sessions[0].client = &client;
        sessions[1].client = &other;

        int failures = 0;
        // Stops early after enough failures. The checks after the loop still run then, and may
        // report more because of what the failed calls left behind.
        for (int call = 0; call < calls && failures < MAX_REPORTED_FAILURES; ++call)
        {
            const Method& method = ChooseMethod();
            // Set before the call and not after it, since a crash inside the call must name this
            // call.
            g_position.call = call;
            g_position.name = method.name;
            Verdict verdict;
            try
            {
                (this->*method.call)(verdict);
            }
            catch (...)
            {
                // Only C++ exceptions end up here as a failed verdict, and the run goes on. If the
                // method had already found a broken rule, that first text is the one reported.
                verdict.Expect(false, "an exception escaped the call");
            }
            if (!verdict.Holds())
            {
                ++failures;
                ADD_FAILURE() << "seed " << seed << ", call " << call << " (" << method.name << "): " << verdict.Text();
            }
        }
        g_position.name = "final read";

        ExpectPlainReadAnswers(sessions[0]);
        // The second session may be served by an object that was created late in the run, so this
        // also shows that a replacement works like the original.
        ExpectPlainReadAnswers(sessions[1]);
        EXPECT_EQ(0, host.overlappingCalls) << "host handler calls overlapped";

        // Everything goes: browsers, both objects and with them the historian.
        browsers.clear();
        // All holders of the historian have to go before the next three checks, which look for a
        // historian, a sink reference or a memory block that stayed behind. Sinks that were never
        // unadvised must be released by the objects as they go.
        other.Reset();
        client.Reset();
        EXPECT_EQ(nullptr, GetHistorian()) << "something still holds the historian";
        EXPECT_EQ(0, shutdownSink.References()) << "a connection point kept a sink reference";
        // Last of all, because every object released above may still have been holding blocks of
        // its own.
        EXPECT_EQ(0u, check.Outstanding()) << "seed " << seed << ": " << check.Describe();
    }
    g_position = RunPosition{};
}

}  // namespace
