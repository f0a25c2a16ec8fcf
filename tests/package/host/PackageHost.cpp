// A small host built from the installed package alone: a flow with 30 s of bad
// quality every five minutes, and a valve position that steps every two
// minutes. Values lie every 10 s and follow from the time alone, so any range
// can be served and a test knows what to expect. Built with
// PACKAGE_HOST_EDITABLE it also takes edits from clients and lays them over the
// computed history; they are kept in <exe name>.edits beside the executable,
// since COM starts a new server process for a client that comes later. It
// keeps the annotations clients make itself too, in <exe name>.notes, through
// an annotation handler (the read-only build leaves them to the library).
#include "OpcHdaServer.h"
#include "OpcHdaDefs.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <map>
#include <utility>
#include <vector>

namespace
{
    const ULONGLONG kStep = 10 * 10000000ULL;  // 10 s
    const ULONGLONG kDay = 86400 * 10000000ULL;
    const LONG kMostPerCall = 20000;
    enum : DWORD { kFlow = 1, kValve = 2 };

    ULONGLONG Now()
    {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    }

    FILETIME FileTime(ULONGLONG ticks)
    {
        FILETIME time;
        time.dwLowDateTime = static_cast<DWORD>(ticks);
        time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
        return time;
    }

    void Value(DWORD item, ULONGLONG time, OpcHdaRecord& record)
    {
        const ULONGLONG step = time / kStep;
        record.timestamp = FileTime(time);
        VariantInit(&record.value);
        record.value.vt = VT_R8;
        if (item == kFlow)
        {
            const bool bad = step % 30 >= 12 && step % 30 < 15;
            record.tag = OPCHDA_RAW | (bad ? OPC_QUALITY_BAD : OPC_QUALITY_GOOD);
            record.value.dblVal = 50 + 10 * std::sin(static_cast<double>(step % 60) * 6.283185307179586 / 60);
        }
        else
        {
            static const double positions[] = {0, 25, 50, 100};
            record.tag = OPCHDA_RAW | OPC_QUALITY_GOOD;
            record.value.dblVal = positions[(step / 12) % 4];
        }
    }

    // What clients wrote over the computed history: a value, or its deletion.
    struct Edit
    {
        bool deleted;
        double value;
        DWORD quality;
    };
    std::map<std::pair<DWORD, ULONGLONG>, Edit> g_edits;  // handler calls never overlap: no lock

    std::wstring EditsFile()
    {
        WCHAR path[MAX_PATH] = {};
        const std::wstring exe(path, GetModuleFileNameW(nullptr, path, MAX_PATH));
        return exe.substr(0, exe.find_last_of(L'.')) + L".edits";
    }

    void LoadEdits()
    {
        FILE* file = _wfopen(EditsFile().c_str(), L"r");
        if (file == nullptr) return;  // nothing edited yet
        unsigned long item = 0, quality = 0;
        unsigned long long time = 0;
        int deleted = 0;
        double value = 0;
        while (std::fscanf(file, "%lu %llu %d %lf %lu", &item, &time, &deleted, &value, &quality) == 5)
            g_edits[{item, time}] = {deleted != 0, value, quality};
        std::fclose(file);
    }

    bool SaveEdits()
    {
        FILE* file = _wfopen(EditsFile().c_str(), L"w");
        if (file == nullptr) return false;
        for (const auto& edit : g_edits)
            std::fprintf(file, "%lu %llu %d %.17g %lu\n", static_cast<unsigned long>(edit.first.first),
                         static_cast<unsigned long long>(edit.first.second), edit.second.deleted ? 1 : 0,
                         edit.second.value, static_cast<unsigned long>(edit.second.quality));
        return std::fclose(file) == 0;
    }

    bool Exists(DWORD item, ULONGLONG time)
    {
        const auto edit = g_edits.find({item, time});
        return edit != g_edits.end() ? !edit->second.deleted : time % kStep == 0;
    }

    OpcHdaRecord Computed(DWORD item, ULONGLONG time)
    {
        OpcHdaRecord record = {};
        Value(item, time, record);
        return record;
    }

    // The computed values from..to (both on the 10 s grid) with the edits laid over them, in time order.
    std::vector<OpcHdaRecord> History(DWORD item, ULONGLONG from, ULONGLONG to)
    {
        std::vector<OpcHdaRecord> history;
        auto edit = g_edits.lower_bound({item, from});
        const auto last = g_edits.upper_bound({item, to});
        auto addEdit = [&] {
            if (edit->second.deleted) return;
            OpcHdaRecord record = Computed(item, edit->first.second);
            record.tag = edit->second.quality;
            record.value.dblVal = edit->second.value;
            history.push_back(record);
        };
        for (ULONGLONG time = from; time <= to && static_cast<LONG>(history.size()) < kMostPerCall; time += kStep)
        {
            for (; edit != last && edit->first.second < time; ++edit) addEdit();  // inserted between the grid
            if (edit != last && edit->first.second == time) addEdit(), ++edit;   // a grid value edited
            else history.push_back(Computed(item, time));
        }
        for (; edit != last; ++edit) addEdit();
        return history;
    }

    OpcHdaRecord* OPCHDA_CALL Values(DWORD item, ULONGLONG start, ULONGLONG end, OpcHdaRecordAllocator allocate,
                                     LONG* count)
    {
        // Open ends reach a day back or up to now; one value beyond each end feeds the bounds.
        ULONGLONG from = start < end ? start : end;
        ULONGLONG to = start < end ? end : start;
        if (start == 0 && end == 0)
        {
            to = Now();
            from = to - kDay;
        }
        else if (start == 0 || end == 0)
        {
            const ULONGLONG known = start != 0 ? start : end;
            from = start == 0 ? known - kDay : known;
            to = start == 0 ? known : (Now() > known ? Now() : known);
        }
        const std::vector<OpcHdaRecord> history = History(item, from / kStep * kStep - kStep, to / kStep * kStep + kStep);
        OpcHdaRecord* records = allocate(static_cast<LONG>(history.size()), count);
        if (records == nullptr) return nullptr;
        for (size_t i = 0; i < history.size(); ++i) records[i] = history[i];
        return records;
    }

    // Inserts need a free time, replaces and deletes an existing value; the
    // library passes the code on to the client for that item.
    HRESULT ApplyEdit(DWORD item, DWORD kind, ULONGLONG time, ULONGLONG end, const VARIANT* value, DWORD quality)
    {
        if (kind == OPCHDA_HOST_DELETERAW)
        {
            const ULONGLONG from = time < end ? time : end, to = time < end ? end : time;
            if ((to - from) / kStep > 100000) return OPC_E_MAXEXCEEDED;  // a test host keeps its edits small
            for (auto edit = g_edits.lower_bound({item, from}); edit != g_edits.upper_bound({item, to}); ++edit)
                edit->second.deleted = true;
            for (ULONGLONG at = (from + kStep - 1) / kStep * kStep; at <= to; at += kStep) g_edits[{item, at}] = {true, 0, 0};
            return S_OK;
        }
        const bool exists = Exists(item, time);
        if (kind == OPCHDA_HOST_INSERT && exists) return OPC_E_DATAEXISTS;
        if ((kind == OPCHDA_HOST_REPLACE || kind == OPCHDA_HOST_DELETE) && !exists) return OPC_E_NODATAEXISTS;
        if (kind == OPCHDA_HOST_DELETE)
        {
            g_edits[{item, time}] = {true, 0, 0};
            return S_OK;
        }
        VARIANT number;
        VariantInit(&number);
        if (value == nullptr || FAILED(VariantChangeType(&number, const_cast<VARIANT*>(value), 0, VT_R8)))
            return OPC_E_BADTYPE;  // this host keeps numbers only
        g_edits[{item, time}] = {false, number.dblVal, quality};
        return S_OK;
    }

    HRESULT OPCHDA_CALL Update(DWORD item, DWORD kind, ULONGLONG time, ULONGLONG end, const VARIANT* value, DWORD quality)
    {
        const HRESULT result = ApplyEdit(item, kind, time, end, value, quality);
        return FAILED(result) || SaveEdits() ? result : E_FAIL;
    }

    // The annotations clients made, one line each: item, time, entry time, user
    // and text, tab-separated, in UTF-8 (a test host: no tabs or line breaks).
    struct Note
    {
        DWORD item;
        ULONGLONG time;
        ULONGLONG entered;
        std::wstring user;
        std::wstring text;
    };
    std::vector<Note> g_notes;

    std::wstring NotesFile()
    {
        const std::wstring edits = EditsFile();
        return edits.substr(0, edits.size() - 6) + L".notes";
    }

    std::string Utf8(const std::wstring& text)
    {
        std::string utf8(text.size() * 3 + 1, '\0');
        utf8.resize(static_cast<size_t>(WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &utf8[0],
                                                            static_cast<int>(utf8.size()), nullptr, nullptr) - 1));
        return utf8;
    }

    std::wstring Wide(const std::string& utf8)
    {
        std::wstring text(utf8.size() + 1, L'\0');
        text.resize(static_cast<size_t>(
            MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &text[0], static_cast<int>(text.size())) - 1));
        return text;
    }

    void LoadNotes()
    {
        FILE* file = _wfopen(NotesFile().c_str(), L"rb");
        if (file == nullptr) return;  // none made yet
        char line[4096];
        while (std::fgets(line, sizeof(line), file) != nullptr)
        {
            unsigned long item = 0;
            unsigned long long time = 0, entered = 0;
            int fields = 0;
            if (std::sscanf(line, "%lu %llu %llu\t%n", &item, &time, &entered, &fields) < 3 || fields == 0) continue;
            std::string rest(line + fields);
            rest.erase(rest.find_last_not_of("\r\n") + 1);
            const size_t tab = rest.find('\t');
            if (tab == std::string::npos) continue;
            g_notes.push_back({item, time, entered, Wide(rest.substr(0, tab)), Wide(rest.substr(tab + 1))});
        }
        std::fclose(file);
    }

    HRESULT AppendNotes(const std::vector<Note>& notes)
    {
        FILE* file = _wfopen(NotesFile().c_str(), L"ab");
        if (file == nullptr) return E_ACCESSDENIED;
        for (const Note& note : notes)
            std::fprintf(file, "%lu %llu %llu\t%s\t%s\n", static_cast<unsigned long>(note.item),
                         static_cast<unsigned long long>(note.time), static_cast<unsigned long long>(note.entered),
                         Utf8(note.user).c_str(), Utf8(note.text).c_str());
        return std::fclose(file) == 0 ? S_OK : E_FAIL;
    }

    ULONGLONG Ticks(const FILETIME& time) { return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime; }

    HRESULT OPCHDA_CALL Annotations(DWORD item, DWORD operation, ULONGLONG start, ULONGLONG end,
                                    const OpcHdaAnnotation* annotations, DWORD count, OpcHdaAnnotationSink sink,
                                    void* context)
    {
        if (operation == OPCHDA_HOST_INSERTANNOTATIONS)
        {
            std::vector<Note> notes;
            for (DWORD i = 0; i < count; ++i)
                notes.push_back({item, start, Ticks(annotations[i].annotationTime),
                                 annotations[i].user ? annotations[i].user : L"",
                                 annotations[i].text ? annotations[i].text : L""});
            const HRESULT saved = AppendNotes(notes);
            if (SUCCEEDED(saved)) g_notes.insert(g_notes.end(), notes.begin(), notes.end());
            return saved;
        }
        for (const Note& note : g_notes)
        {
            if (note.item != item || note.time < start || note.time > end) continue;
            const std::wstring text = L"[kept by the host] " + note.text;
            const OpcHdaAnnotation annotation = {FileTime(note.time), FileTime(note.entered), text.c_str(),
                                                 note.user.c_str()};
            const HRESULT taken = sink(context, &annotation);
            if (FAILED(taken)) return taken;
        }
        return S_OK;
    }

    OpcHdaRecord* OPCHDA_CALL Attributes(DWORD item, ULONGLONG, ULONGLONG, OpcHdaRecordAllocator allocate, LONG* count)
    {
        OpcHdaRecord* records = allocate(2, count);
        if (records == nullptr) return nullptr;
        const FILETIME since = FileTime(125911584000000000ULL);  // 2000-01-01
        records[0].tag = OPCHDA_ENG_UNITS;
        records[0].timestamp = since;
        VariantInit(&records[0].value);
        records[0].value.vt = VT_BSTR;
        // The strings stay the host's: the library copies them and never frees them.
        static const BSTR flowUnits = SysAllocString(L"m3/h");
        static const BSTR valveUnits = SysAllocString(L"%");
        records[0].value.bstrVal = item == kFlow ? flowUnits : valveUnits;
        records[1].tag = OPCHDA_STEPPED;
        records[1].timestamp = since;
        VariantInit(&records[1].value);
        records[1].value.vt = VT_BOOL;
        records[1].value.boolVal = item == kValve ? VARIANT_TRUE : VARIANT_FALSE;
        return records;
    }
}

int main()
{
    if (const int failed = OpcHdaInitialize()) return failed;  // the configuration file names what is wrong
    OpcHdaCreateAttribute(OPCHDA_ITEMID, VT_BSTR, OPCHDA_ATTRNAME_ITEMID, L"Item ID");
    OpcHdaCreateAttribute(OPCHDA_ENG_UNITS, VT_BSTR, OPCHDA_ATTRNAME_ENG_UNITS, L"Units");
    OpcHdaCreateAttribute(OPCHDA_STEPPED, VT_BOOL, OPCHDA_ATTRNAME_STEPPED, L"Stepped");
    OpcHdaRegisterValuesHandler(Values);
    OpcHdaRegisterAttributesHandler(Attributes);
#ifdef PACKAGE_HOST_EDITABLE
    LoadEdits();
    LoadNotes();
    OpcHdaRegisterUpdateHandler(Update);
    OpcHdaRegisterAnnotationHandler(Annotations);
#endif
    if (!OpcHdaCreateItem(L"Line1_Flow", kFlow) || !OpcHdaCreateItem(L"Line1_Valve", kValve)) return 1;
    return OpcHdaStart();  // -regserver, -unregserver, or serve until the last client leaves
}
