// Annotations outlive the process: the journal's record format, reading a
// damaged file back, restarting the historian over the same journal, an
// unwritable journal, and a host that keeps annotations itself.
#include "HistorianTestHost.h"

#include "historian/OpcHdaAnnotationJournal.h"
#include "historian/OpcHdaReadRange.h"
#include "historian/TestHandlerSlots.h"

#include "OpcHdaDefs.h"

#include <fstream>
#include <memory>

using namespace HistorianTest;

namespace
{

// The made-at time is set 7 ticks past the timestamp, so a codec that mixed up the two time fields
// would fail ExpectSame. The reading tests below rely on the same gap, which they print as a
// trailing 7.
OpcHdaAnnotationRecord Record(const std::wstring& itemId, ULONGLONG timestamp, const std::wstring& text,
                              const std::wstring& user = L"op")
{
    OpcHdaAnnotationRecord record;
    record.itemId = itemId;
    record.timestamp = timestamp;
    record.annotationTime = ToFileTime(timestamp + 7);
    record.text = text;
    record.user = user;
    return record;
}

// Encode appends to the string it is given, so the records end up back to back in the order
// passed, as they would in a journal file.
std::string Encoded(const std::vector<OpcHdaAnnotationRecord>& records)
{
    std::string bytes;
    for (const OpcHdaAnnotationRecord& record : records) OpcHdaJournalFormat::Encode(record, bytes);
    return bytes;
}

// The checks are non-fatal, so one run reports each field that differs. FILETIME has no equality
// operator, which is why the made-at times are compared as ticks.
void ExpectSame(const OpcHdaAnnotationRecord& expected, const OpcHdaAnnotationRecord& actual)
{
    EXPECT_EQ(expected.itemId, actual.itemId);
    EXPECT_EQ(expected.timestamp, actual.timestamp);
    EXPECT_EQ(Ticks(expected.annotationTime), Ticks(actual.annotationTime));
    EXPECT_EQ(expected.text, actual.text);
    EXPECT_EQ(expected.user, actual.user);
}

// Replaces the whole file. The fatal assertion returns from this helper only: the calling test
// carries on unless it checks for the failure itself.
void WriteBytes(const std::wstring& path, const std::string& bytes)
{
    // A share mode of 0 makes the open fail while another handle to the file exists, so a
    // historian or journal holding it must be stopped or destroyed first.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    DWORD written = 0;
    ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    ::CloseHandle(file);
}

// A file that cannot be opened reads as an empty string, the same as an empty file. Callers that
// must tell the two apart have to look at the file's attributes.
std::string ReadBytes(const std::wstring& path)
{
    std::string bytes;
    // Sharing for both reading and writing lets a test look at the journal while a running
    // historian may still have it open for writing.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    char buffer[4096];
    // ReadFile reports the end of a file as success with zero bytes, so the loop needs the count
    // as well as the return value to stop.
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) bytes.append(buffer, got);
    ::CloseHandle(file);
    return bytes;
}

// ---- record format ------------------------------------------------------------------

TEST(AnnotationJournalFormat, RecordsRoundTripWhateverTheirTexts)
{
    // The table takes the edges of each field: timestamp 0 and the largest signed 64-bit value,
    // empty strings, characters outside ASCII, one that needs a surrogate pair in UTF-16, embedded
    // quotes and a newline, and text and user at exactly their maximum lengths.
    const std::vector<OpcHdaAnnotationRecord> records = {
        Record(L"Plant_Area1_Level", BASE, L"Level probe cleaned", L"alice"),
        Record(L"A", 0, L"", L""),                                            // empty text and user
        Record(L"Line/Pump \u00e9\u4e2d", ~0ull >> 1, L"\U0001F527 fixed \"quoted\"\n", L"bob"),
        Record(L"Long", BASE + 1, std::wstring(OPCHDA_MAX_ANNOTATION_TEXT, L'x'),
               std::wstring(OPCHDA_MAX_ANNOTATION_USER, L'u')),
    };
    const std::string bytes = Encoded(records);

    // Decode reports how many bytes the record took, and that size alone moves the walk on to the
    // next record. Ending exactly at the end of the bytes shows that the sizes add up with nothing
    // left between or after the records.
    size_t offset = 0;
    for (const OpcHdaAnnotationRecord& expected : records)
    {
        OpcHdaAnnotationRecord decoded;
        size_t size = 0;
        // This has to be fatal: without a decoded record the size cannot be trusted to advance the
        // offset, and each later comparison would be noise.
        ASSERT_EQ(OpcHdaJournalFormat::Verdict::Record, OpcHdaJournalFormat::Decode(bytes, offset, decoded, size));
        ExpectSame(expected, decoded);
        offset += size;
    }
    EXPECT_EQ(bytes.size(), offset);
}

TEST(AnnotationJournalFormat, EveryDamagedByteAndEveryTruncationIsCaught)
{
    const std::string whole = Encoded({Record(L"Item", BASE, L"note", L"op")});
    OpcHdaAnnotationRecord decoded;
    size_t size = 0;

    // Any byte changed: the record no longer checks out (a changed length may
    // also promise more than there is: torn).
    for (size_t i = 0; i < whole.size(); ++i)
    {
        std::string damaged = whole;
        // XOR with a non-zero mask always changes the byte, so no round of the loop tests an
        // undamaged record by accident.
        damaged[i] = static_cast<char>(damaged[i] ^ 0x10);
        EXPECT_NE(OpcHdaJournalFormat::Verdict::Record, OpcHdaJournalFormat::Decode(damaged, 0, decoded, size))
            << "byte " << i;
    }
    // Cut anywhere: a torn record, never a shorter one.
    for (size_t length = 1; length < whole.size(); ++length)
    {
        // The lengths run from 1 to one byte short of the whole record. Zero bytes are left out
        // because nothing there has been torn, and the full length would decode as a record.
        EXPECT_EQ(OpcHdaJournalFormat::Verdict::Torn,
                  OpcHdaJournalFormat::Decode(whole.substr(0, length), 0, decoded, size))
            << "length " << length;
    }
}

TEST(AnnotationJournalFormat, TheJournalLivesBesideTheConfigurationFile)
{
    // The folder and the base name are kept, and the .config.xml ending gives way to
    // .annotations.journal.
    EXPECT_EQ(L"C:\\srv\\plant.annotations.journal",
              Text(COpcHdaAnnotationJournal::PathFor(COpcSharedString(L"C:\\srv\\plant.config.xml"))));
}

// ---- reading a journal back ---------------------------------------------------------------

class AnnotationJournalLoadTest : public ::testing::Test
{
protected:
    // The body runs before the config member is destroyed, so the path is still valid here.
    // Removing the file keeps one test's damage from being loaded by the next.
    ~AnnotationJournalLoadTest() override { config.RemoveJournal(); }

    // Overwrites the fixture's one journal file and loads it through a fresh object. In a loop,
    // the journal of the previous round must be gone first, because the file is written without
    // sharing.
    std::unique_ptr<COpcHdaAnnotationJournal> LoadFrom(const std::string& bytes)
    {
        WriteBytes(config.JournalPath(), bytes);
        std::unique_ptr<COpcHdaAnnotationJournal> journal(
            new COpcHdaAnnotationJournal(COpcSharedString(config.JournalPath().c_str())));
        journal->Load();
        return journal;
    }

    ConfigFile config;
};

TEST_F(AnnotationJournalLoadTest, DamageIsSkippedReportedAndTheRestRestored)
{
    const std::string a = Encoded({Record(L"X", BASE, L"a")});
    const std::string b = Encoded({Record(L"X", BASE + 1, L"b")});
    const std::string c = Encoded({Record(L"Y", BASE + 2, L"c")});
    std::string flipped = b;
    // One bit changes while the length stays the same, so the record after it still starts where
    // it did and loading can be seen to pick up again there.
    flipped[flipped.size() - 6] ^= 0x01;

    struct Case
    {
        const char* what;
        std::string bytes;
        size_t restored;
        size_t damaged;
        bool tornTail;
    };
    // The damaged column counts stretches, not bytes: the seven junk bytes before a count as 1. A
    // tear counts as a torn tail only at the very end of the file. Nine bytes of b followed by a
    // whole c give 2 restored, 1 damaged and no torn tail.
    const Case cases[] = {
        {"intact", a + b + c, 3, 0, false},
        {"last record torn", a + b + c.substr(0, c.size() - 3), 2, 1, true},
        {"only a header torn off", a + b + c.substr(0, 2), 2, 1, true},
        {"a record in the middle damaged", a + flipped + c, 2, 1, false},
        {"an earlier tear, later appended to", a + b.substr(0, 9) + c, 2, 1, false},
        {"garbage before the first record", std::string("\x01\x02 junk") + a, 1, 1, false},
        {"empty", std::string(), 0, 0, false},
    };
    for (const Case& c0 : cases)
    {
        std::unique_ptr<COpcHdaAnnotationJournal> journal = LoadFrom(c0.bytes);
        const COpcHdaAnnotationJournal::LoadReport& report = journal->GetLoadReport();
        EXPECT_EQ(c0.restored, report.restored) << c0.what;
        EXPECT_EQ(c0.damaged, report.damaged) << c0.what;
        EXPECT_EQ(c0.tornTail, report.tornTail) << c0.what;
        // Reading never changes the file: damage stays for whoever looks into it.
        EXPECT_EQ(c0.bytes, ReadBytes(config.JournalPath())) << c0.what;
    }
}

TEST_F(AnnotationJournalLoadTest, WhatIsReadBackStaysWithinTheStoresBounds)
{
    // Busy gets two records more than an item may hold, and Other gets one text and one user each
    // a character too long, then one good record. That makes 2 + 1 + 1 = 4 beyond the bounds, and
    // the per-item maximum + 1 restored.
    std::vector<OpcHdaAnnotationRecord> records;
    for (DWORD i = 0; i < OPCHDA_MAX_ANNOTATIONS_PER_ITEM + 2; ++i) records.push_back(Record(L"Busy", BASE + i, L"n"));
    records.push_back(Record(L"Other", BASE, std::wstring(OPCHDA_MAX_ANNOTATION_TEXT + 1, L'x')));
    records.push_back(Record(L"Other", BASE, L"fine", std::wstring(OPCHDA_MAX_ANNOTATION_USER + 1, L'u')));
    records.push_back(Record(L"Other", BASE, L"fine"));

    // The stored count is static, shared by all items in the process, so the test compares against
    // a baseline instead of expecting absolute numbers.
    const LONG storedBefore = COpcHdaItem::GetStoredAnnotationCount();
    {
        std::unique_ptr<COpcHdaAnnotationJournal> journal = LoadFrom(Encoded(records));
        EXPECT_EQ(OPCHDA_MAX_ANNOTATIONS_PER_ITEM + 1u, journal->GetLoadReport().restored);
        EXPECT_EQ(4u, journal->GetLoadReport().beyondBounds);
        // Records waiting for their item hold their places in the store.
        EXPECT_EQ(storedBefore + static_cast<LONG>(OPCHDA_MAX_ANNOTATIONS_PER_ITEM) + 1,
                  COpcHdaItem::GetStoredAnnotationCount());
        // Taken records bring their places along (an item would keep them).
        const size_t taken = journal->TakeRecords(L"Busy").size();
        EXPECT_EQ(OPCHDA_MAX_ANNOTATIONS_PER_ITEM, taken);
        // Records are handed over once. A second take for the same item finds nothing, so their
        // places cannot be counted twice.
        EXPECT_TRUE(journal->TakeRecords(L"Busy").empty());
        // No item adopts the taken records here, so the test gives their places back by hand. The
        // place of the Other record, which nobody took, is released with the journal at the end of
        // the block, and the count returns to the baseline.
        COpcHdaItem::ReturnStorePlaces(static_cast<DWORD>(taken));
    }
    EXPECT_EQ(storedBefore, COpcHdaItem::GetStoredAnnotationCount());
}

// ---- the historian over its journal -----------------------------------------------------------

class AnnotationJournalTest : public HistorianFixture
{
protected:
    // Returns the item's own code, not the result of the whole batch, and makes each annotation 7
    // ticks after its time.
    HRESULT Insert(COpcHdaItem* item, ULONGLONG t, const std::vector<const WCHAR*>& texts, const WCHAR* user = L"op")
    {
        HRESULT itemCode = S_OK;
        InsertTexts(historian, item, t, texts, user, t + 7, itemCode);
        return itemCode;
    }

    // The item's annotations from start to end (all of them by default),
    // "time text user made-at" each, times after BASE, as a client reads them.
    static std::vector<std::wstring> Annotations(COpcHdaHistorian& from, COpcHdaItem* item, HRESULT* hr = nullptr,
                                                 ULONGLONG start = 1, ULONGLONG end = COpcHdaReadRange::MAX_TIME)
    {
        // The result is zeroed first so that, should a failed read leave it untouched, the loop
        // runs zero times and the frees receive null, which CoTaskMemFree accepts. The default
        // start is 1 because a start of 0 means that none was given.
        OPCHDA_ANNOTATION result;
        memset(&result, 0, sizeof(result));
        const HRESULT read = from.ReadAnnotations(start, end, item, result);
        if (hr != nullptr) *hr = read;
        std::vector<std::wstring> lines;
        for (DWORD i = 0; i < result.dwNumValues; ++i)
        {
            // A null text or user prints as nothing but keeps its blanks: "first" at BASE + 10
            // without a user becomes "10 first  7", with two spaces.
            lines.push_back(std::to_wstring(Ticks(result.ftTimeStamps[i]) - BASE) + L" " +
                            (result.szAnnotation[i] ? result.szAnnotation[i] : L"") + L" " +
                            (result.szUser[i] ? result.szUser[i] : L"") + L" " +
                            std::to_wstring(Ticks(result.ftAnnotationTime[i]) - Ticks(result.ftTimeStamps[i])));
            ::CoTaskMemFree(result.szAnnotation[i]);
            ::CoTaskMemFree(result.szUser[i]);
        }
        ::CoTaskMemFree(result.ftTimeStamps);
        ::CoTaskMemFree(result.szAnnotation);
        ::CoTaskMemFree(result.ftAnnotationTime);
        ::CoTaskMemFree(result.szUser);
        return lines;
    }

    // A second historian, as the next run of the host starts one.
    std::unique_ptr<COpcHdaHistorian> Restart()
    {
        // The old historian stops before the new one starts, so the two do not work on one journal
        // at the same time. Items declared earlier belong to the stopped historian; the caller
        // must create them again on the returned one.
        historian.Stop();
        std::unique_ptr<COpcHdaHistorian> next(new COpcHdaHistorian(TestHost::Slots()));
        EXPECT_TRUE(next->Start());
        return next;
    }
};

TEST_F(AnnotationJournalTest, AnnotationsComeBackAfterARestart)
{
    COpcHdaItem* level = Declare(L"Level");
    COpcHdaItem* flow = Declare(L"Flow");
    // The later time is inserted first, so the order in the journal differs from the order in
    // time. Reading 10 before 20 after the restart therefore shows that restored records are
    // sorted in, not just replayed.
    ASSERT_EQ(S_OK, Insert(level, BASE + 20, {L"second", L"third"}));
    ASSERT_EQ(S_OK, Insert(level, BASE + 10, {L"first"}, L""));
    ASSERT_EQ(S_OK, Insert(flow, BASE + 5, {L"flow note"}));
    ASSERT_EQ(S_OK, Insert(Declare(L"Gone"), BASE, {L"for an item the next run declares later"}));
    // Captured before the restart, while the item's own historian is still running, to be compared
    // with what the next run reads.
    const std::vector<std::wstring> levelBefore = Annotations(historian, level);

    std::unique_ptr<COpcHdaHistorian> next = Restart();
    COpcHdaItem* levelAgain = next->CreateItem(L"Level", 1);
    COpcHdaItem* flowAgain = next->CreateItem(L"Flow", 2);
    EXPECT_EQ((std::vector<std::wstring>{L"10 first  7", L"20 second op 7", L"20 third op 7"}), levelBefore);
    EXPECT_EQ(levelBefore, Annotations(*next, levelAgain));
    EXPECT_EQ((std::vector<std::wstring>{L"5 flow note op 7"}), Annotations(*next, flowAgain));

    // New inserts go after what is there, and the next run has both; the item
    // this run never declared keeps its record in the file.
    ASSERT_EQ(S_OK, Insert(levelAgain, BASE + 20, {L"fourth"}));
    // Stopped and destroyed before the third historian starts over the same journal.
    next->Stop();
    next.reset();
    COpcHdaHistorian third{TestHost::Slots()};
    ASSERT_TRUE(third.Start());
    EXPECT_EQ((std::vector<std::wstring>{L"10 first  7", L"20 second op 7", L"20 third op 7", L"20 fourth op 7"}),
              Annotations(third, third.CreateItem(L"Level", 1)));
    EXPECT_EQ(1u, third.CreateItem(L"Gone", 3)->GetAnnotationCount());
    third.Stop();
}

TEST_F(AnnotationJournalTest, ATornLastRecordLosesOnlyItselfAndLaterInsertsAreKept)
{
    COpcHdaItem* item = Declare(L"Level");
    ASSERT_EQ(S_OK, Insert(item, BASE + 1, {L"kept"}));
    ASSERT_EQ(S_OK, Insert(item, BASE + 2, {L"torn"}));
    historian.Stop();
    const std::string bytes = ReadBytes(config.JournalPath());
    // The file can be rewritten only after the stop above. Dropping five bytes cuts into the
    // second record and leaves the first whole.
    WriteBytes(config.JournalPath(), bytes.substr(0, bytes.size() - 5));

    {
        COpcHdaHistorian next{TestHost::Slots()};
        ASSERT_TRUE(next.Start());
        EXPECT_TRUE(next.GetAnnotationJournal()->GetLoadReport().tornTail);
        COpcHdaItem* again = next.CreateItem(L"Level", 1);
        EXPECT_EQ((std::vector<std::wstring>{L"1 kept op 7"}), Annotations(next, again));
        ASSERT_EQ(S_OK, Insert(again, BASE + 3, {L"after the tear"}));
        next.Stop();
    }
    COpcHdaHistorian third{TestHost::Slots()};
    ASSERT_TRUE(third.Start());
    // The leftover of the torn record is still in the file, but a whole record now follows it. The
    // same damage is therefore counted as 1 damaged stretch and no longer as a torn tail.
    EXPECT_EQ(1u, third.GetAnnotationJournal()->GetLoadReport().damaged);
    EXPECT_FALSE(third.GetAnnotationJournal()->GetLoadReport().tornTail);
    EXPECT_EQ((std::vector<std::wstring>{L"1 kept op 7", L"3 after the tear op 7"}),
              Annotations(third, third.CreateItem(L"Level", 1)));
    third.Stop();
}

TEST_F(AnnotationJournalTest, AnInsertTheJournalCannotTakeFailsAndKeepsNothing)
{
    COpcHdaItem* item = Declare(L"Level");
    // A journal that cannot be written: a folder stands where the file would be.
    ASSERT_TRUE(::CreateDirectoryW(config.JournalPath().c_str(), nullptr));
    const LONG storedBefore = COpcHdaItem::GetStoredAnnotationCount();

    // Two texts in one insert, so the checks below also show that a failed write leaves neither of
    // them behind, in the item or in the shared count.
    const HRESULT refused = Insert(item, BASE, {L"not on disk", L"neither"});
    EXPECT_TRUE(FAILED(refused));
    // Only the facility is compared: the refusal must be a Win32 error passed on as an HRESULT,
    // whichever error code the system picks for a folder in the file's place.
    EXPECT_EQ(HRESULT_FACILITY(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)), HRESULT_FACILITY(refused)) << std::hex
                                                                                                       << refused;
    EXPECT_EQ(0u, item->GetAnnotationCount());
    EXPECT_EQ(storedBefore, COpcHdaItem::GetStoredAnnotationCount());
    HRESULT read = S_OK;
    EXPECT_TRUE(Annotations(historian, item, &read).empty());
    EXPECT_EQ(OPC_S_NODATA, read);

    // Writable again: the next insert is kept, on disk as in memory.
    config.RemoveJournal();
    // The same running historian accepts this insert without a restart, so one refused write does
    // not shut the journal for good.
    EXPECT_EQ(S_OK, Insert(item, BASE, {L"on disk"}));
    EXPECT_EQ(1u, item->GetAnnotationCount());
    EXPECT_FALSE(ReadBytes(config.JournalPath()).empty());
}

// ---- a host that keeps annotations itself -------------------------------------------------------

struct HostAnnotations
{
    // The handler is a plain function without an argument for its host object, so it finds the
    // host through this static pointer. The pointer does not own the host and must be set whenever
    // the handler is installed.
    static HostAnnotations*& Current()
    {
        static HostAnnotations* current = nullptr;
        return current;
    }

    std::vector<std::pair<DWORD, OpcHdaAnnotationRecord>> stored;
    std::vector<OpcHdaAnnotation> served;  // what a read hands over, whatever the range
    // Returned once the handler has done its work, so a failing answer still leaves inserts in
    // stored and served annotations already delivered.
    HRESULT answer = S_OK;
    HRESULT sinkAnswer = S_OK;

    // One callback serves both operations. An insert arrives with equal start and end and no sink;
    // a read passes each served annotation to the sink along with the caller's context.
    static HRESULT OPCHDA_CALL Handler(DWORD handle, DWORD operation, ULONGLONG start, ULONGLONG end,
                                       const OpcHdaAnnotation* annotations, DWORD count, OpcHdaAnnotationSink sink,
                                       void* context)
    {
        HostAnnotations* host = Current();
        if (operation == OPCHDA_HOST_INSERTANNOTATIONS)
        {
            EXPECT_EQ(start, end);
            EXPECT_EQ(nullptr, sink);
            for (DWORD i = 0; i < count; ++i)
            {
                EXPECT_EQ(start, Ticks(annotations[i].timestamp));
                // Text and user are copied into strings, so the record outlives the caller's
                // buffers; both pointers must be non-null here. The made-at time kept is the one
                // Record sets, not the one handed over.
                host->stored.push_back({handle, Record(L"", start, annotations[i].text, annotations[i].user)});
            }
            return host->answer;
        }
        EXPECT_EQ(static_cast<DWORD>(OPCHDA_HOST_READANNOTATIONS), operation);
        EXPECT_LE(start, end);
        for (const OpcHdaAnnotation& annotation : host->served)
        {
            // The sink's last answer is kept for the test to inspect, and a failure ends the
            // delivery at once.
            host->sinkAnswer = sink(context, &annotation);
            if (FAILED(host->sinkAnswer)) return host->sinkAnswer;
        }
        return host->answer;
    }
};

class AnnotationHandlerTest : public AnnotationJournalTest
{
protected:
    void SetUp() override
    {
        AnnotationJournalTest::SetUp();
        // The host pointer is set before the handler is installed, and TearDown undoes the two in
        // reverse, so the handler cannot be called while the pointer is null.
        HostAnnotations::Current() = &keeper;
        TestHost::SetAnnotationHandler(&HostAnnotations::Handler);
    }
    void TearDown() override
    {
        TestHost::SetAnnotationHandler(nullptr);
        HostAnnotations::Current() = nullptr;
        AnnotationJournalTest::TearDown();
    }

    // Only the pointers are kept, so the strings must stay alive until the last read that serves
    // them. A null user is passed on as it is.
    void Serve(ULONGLONG t, const WCHAR* text, const WCHAR* user = L"host")
    {
        OpcHdaAnnotation annotation{ToFileTime(t), ToFileTime(t + 7), text, user};
        keeper.served.push_back(annotation);
    }

    HostAnnotations keeper;
};

TEST_F(AnnotationHandlerTest, InsertsGoToTheHostAndNotToTheStoreOrTheJournal)
{
    COpcHdaItem* item = Declare(L"Level", 42);
    ASSERT_EQ(S_OK, Insert(item, BASE + 3, {L"one", L"two"}));
    ASSERT_EQ(2u, keeper.stored.size());
    EXPECT_EQ(42u, keeper.stored[0].first);
    EXPECT_EQ(L"two", keeper.stored[1].second.text);
    EXPECT_EQ(L"op", keeper.stored[1].second.user);
    EXPECT_EQ(0u, item->GetAnnotationCount());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(config.JournalPath().c_str()));

    // The host's answer is the item's; the store's bounds still guard what is passed on.
    keeper.answer = E_ACCESSDENIED;
    EXPECT_EQ(E_ACCESSDENIED, Insert(item, BASE, {L"refused"}));
    const std::wstring tooLong(OPCHDA_MAX_ANNOTATION_TEXT + 1, L'x');
    EXPECT_EQ(OPC_E_MAXEXCEEDED, Insert(item, BASE, {tooLong.c_str()}));
    // Two from the first insert and one from the refused one, which the handler stores before
    // answering. The text that was too long never reached the host.
    EXPECT_EQ(3u, keeper.stored.size());
}

TEST_F(AnnotationHandlerTest, ReadsAnswerWithTheHostsAnnotationsInTimeOrder)
{
    COpcHdaItem* item = Declare(L"Level", 42);
    Serve(BASE + 30, L"thirty");
    Serve(BASE + 10, L"ten a");
    Serve(BASE + 99, L"outside the range");
    Serve(BASE + 10, L"ten b", nullptr);

    HRESULT read = E_FAIL;
    // The handler ignores the range, so it is the historian that drops BASE + 99 and sorts the
    // rest. Equal times keep the order served when read forward, so backward "ten b" comes before
    // "ten a".
    EXPECT_EQ((std::vector<std::wstring>{L"30 thirty host 7", L"10 ten b  7", L"10 ten a host 7"}),
              Annotations(historian, item, &read, BASE + 40, BASE + 10));  // backward
    EXPECT_EQ(S_OK, read);
    // The times come from the host too, once per annotation: both at BASE + 10 are listed, and
    // BASE + 30 lies past the end.
    EXPECT_EQ((std::vector<LONGLONG>{static_cast<LONGLONG>(BASE + 10), static_cast<LONGLONG>(BASE + 10)}),
              item->GetAnnotationTimes(BASE, BASE + 20));
}

TEST_F(AnnotationHandlerTest, AHostsFailureOrAnswerPastTheBoundsFailsTheItem)
{
    COpcHdaItem* item = Declare(L"Level", 42);
    HRESULT read = S_OK;

    keeper.answer = E_FAIL;
    Serve(BASE, L"served before the failure");
    // The annotation delivered before the failure is discarded: a failing host yields no partial
    // answer.
    EXPECT_TRUE(Annotations(historian, item, &read).empty());
    EXPECT_EQ(E_FAIL, read);

    keeper.answer = S_OK;
    const std::wstring tooLong(OPCHDA_MAX_ANNOTATION_TEXT + 1, L'x');
    // The annotation served earlier is still in the list, so the sink accepts that one first and
    // refuses this one, and the whole read fails.
    Serve(BASE, tooLong.c_str());
    EXPECT_TRUE(Annotations(historian, item, &read).empty());
    EXPECT_EQ(OPC_E_MAXEXCEEDED, read);
    EXPECT_EQ(OPC_E_MAXEXCEEDED, keeper.sinkAnswer) << "the sink tells the host to stop";

    keeper.served.clear();
    EXPECT_TRUE(Annotations(historian, item, &read).empty());
    EXPECT_EQ(OPC_S_NODATA, read);
}

} // namespace
