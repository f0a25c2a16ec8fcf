/*
 * Turns each data-callback notification into a plain Callback value that a test thread can read
 * after the caller's arrays are gone. The On... methods gather their arguments, mostly through
 * Record or RecordClients with an overload of CopyOf for each entry type, and all end in Finish,
 * which stores the record, signals arrival and then applies the hold, step, throw or answer a test
 * has set up. The list of calls and the concurrency counters are shared between callback and test
 * threads under one lock. CAdvised connects a sink to a server and disconnects it at scope end, so
 * the sink has to outlive it.
 */
#pragma once

// A client's IOPCHDA_DataCallback for in-process tests of the asynchronous
// interfaces: records every callback (copies of what it carried, since the
// arrays stay the server's), and can hold a callback, answer with a chosen
// result or run a step of the test inside one.

#include "foundation/OpcComPtr.h"
#include "foundation/OpcSynchObject.h"

#include "opchda.h"

#include <ocidl.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace ServerTest
{

// What one OPCHDA_ITEM entry (or a modified or attribute entry) carried.
struct EntryCopy
{
    OPCHANDLE client = 0;
    DWORD aggregate = 0;
    std::vector<ULONGLONG> times;
    std::vector<DWORD> qualities;
    std::vector<double> values;  // VT_R8 values; NaN for any other type
    std::vector<std::wstring> texts;  // an annotation entry's texts
    std::vector<std::wstring> users;  // and who made each
};

// Compares every field, so two reads of the same data match exactly, including the order of their
// values.
inline bool operator==(const EntryCopy& a, const EntryCopy& b)
{
    auto sameValues = [](const std::vector<double>& x, const std::vector<double>& y) {
        if (x.size() != y.size()) return false;
        // NaN stands for a value that wasn't VT_R8 and never equals itself, so two NaNs at the
        // same index are matched by hand. Without this, an entry holding a string value would
        // differ from its own copy.
        for (size_t i = 0; i < x.size(); ++i)
            if (!(x[i] == y[i] || (x[i] != x[i] && y[i] != y[i]))) return false;
        return true;
    };
    return a.client == b.client && a.aggregate == b.aggregate && a.times == b.times &&
           a.qualities == b.qualities && sameValues(a.values, b.values) && a.texts == b.texts &&
           a.users == b.users;
}

inline double ValueOf(const VARIANT& value)
{
    return value.vt == VT_R8 ? value.dblVal : std::numeric_limits<double>::quiet_NaN();
}

inline ULONGLONG TicksOf(const FILETIME& time)
{
    // The high half is widened before the shift, because shifting a 32-bit DWORD by 32 is
    // undefined. High 1 and low 5 give 4294967296 + 5 = 4294967301 ticks of 100 ns.
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The three arrays are read only below dwCount, so an entry with no values may carry null arrays.
inline EntryCopy CopyOf(const OPCHDA_ITEM& item)
{
    EntryCopy copy;
    copy.client = item.hClient;
    copy.aggregate = item.haAggregate;
    for (DWORD i = 0; i < item.dwCount; ++i)
    {
        copy.times.push_back(TicksOf(item.pftTimeStamps[i]));
        copy.qualities.push_back(item.pdwQualities[i]);
        copy.values.push_back(ValueOf(item.pvDataValues[i]));
    }
    return copy;
}

// Copies the values alone: who changed them, when and how is not kept, and aggregate stays 0.
inline EntryCopy CopyOf(const OPCHDA_MODIFIEDITEM& item)
{
    EntryCopy copy;
    copy.client = item.hClient;
    for (DWORD i = 0; i < item.dwCount; ++i)
    {
        copy.times.push_back(TicksOf(item.pftTimeStamps[i]));
        copy.qualities.push_back(item.pdwQualities[i]);
        copy.values.push_back(ValueOf(item.pvDataValues[i]));
    }
    return copy;
}

inline EntryCopy CopyOf(const OPCHDA_ATTRIBUTE& attribute)
{
    EntryCopy copy;
    copy.client = attribute.hClient;
    // The attribute id goes into the aggregate field, so a test reads it from there. Qualities
    // stay empty, as an attribute value has none.
    copy.aggregate = attribute.dwAttributeID;
    for (DWORD i = 0; i < attribute.dwNumValues; ++i)
    {
        copy.times.push_back(TicksOf(attribute.ftTimeStamps[i]));
        copy.values.push_back(ValueOf(attribute.vAttributeValues[i]));
    }
    return copy;
}

inline EntryCopy CopyOf(const OPCHDA_ANNOTATION& annotation)
{
    // Building a wstring from a null pointer is undefined, so a null text or user becomes an empty
    // string and can't be told from one that was sent empty.
    auto text = [](const WCHAR* value) { return value != nullptr ? std::wstring(value) : std::wstring(); };
    EntryCopy copy;
    copy.client = annotation.hClient;
    for (DWORD i = 0; i < annotation.dwNumValues; ++i)
    {
        // This is the time the annotation is attached to, not the time it was made, which isn't
        // copied.
        copy.times.push_back(TicksOf(annotation.ftTimeStamps[i]));
        copy.texts.push_back(text(annotation.szAnnotation[i]));
        copy.users.push_back(text(annotation.szUser[i]));
    }
    return copy;
}

// One callback as the sink received it.
struct Callback
{
    std::string kind;  // "read", "modified", "attribute", "cancel", ...
    DWORD transactionId = 0;
    HRESULT status = S_OK;
    DWORD cancelId = 0;
    OPCHANDLE client = 0;  // the item of an attribute read
    std::vector<EntryCopy> entries;
    std::vector<HRESULT> errors;
    std::vector<OPCHANDLE> clients;  // the items of an update or annotation insert
};

class CAsyncTestSink : public IOPCHDA_DataCallback
{
public:
    // Both events are manual-reset and start unsignalled. Once set they stay set, since nothing
    // here resets them.
    CAsyncTestSink() : m_entered(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
                       m_release(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
    }
    virtual ~CAsyncTestSink()
    {
        ::CloseHandle(m_entered);
        ::CloseHandle(m_release);
    }
    CAsyncTestSink(const CAsyncTestSink&) = delete;
    CAsyncTestSink& operator=(const CAsyncTestSink&) = delete;

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IOPCHDA_DataCallback))
        {
            *out = static_cast<IOPCHDA_DataCallback*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&m_references)); }
    // Reaching zero deletes nothing: the test owns the sink, which can therefore live on the
    // stack. It must not be destroyed while a callback is still inside, because Finish uses the
    // events and the lock.
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(::InterlockedDecrement(&m_references)); }

    STDMETHODIMP OnDataChange(DWORD tx, HRESULT status, DWORD count, OPCHDA_ITEM* items, HRESULT* errors) override
    {
        return Record("datachange", tx, status, 0, count, items, errors);
    }
    STDMETHODIMP OnReadComplete(DWORD tx, HRESULT status, DWORD count, OPCHDA_ITEM* items, HRESULT* errors) override
    {
        return Record("read", tx, status, 0, count, items, errors);
    }
    STDMETHODIMP OnReadModifiedComplete(DWORD tx, HRESULT status, DWORD count, OPCHDA_MODIFIEDITEM* items,
                                        HRESULT* errors) override
    {
        return Record("modified", tx, status, 0, count, items, errors);
    }
    STDMETHODIMP OnReadAttributeComplete(DWORD tx, HRESULT status, OPCHANDLE client, DWORD count,
                                         OPCHDA_ATTRIBUTE* attributes, HRESULT* errors) override
    {
        // The one kind of callback that passes a client handle for the whole call; the others
        // carry handles in their entries or in clients.
        return Record("attribute", tx, status, client, count, attributes, errors);
    }
    STDMETHODIMP OnReadAnnotations(DWORD tx, HRESULT status, DWORD count, OPCHDA_ANNOTATION* annotations,
                                   HRESULT* errors) override
    {
        return Record("annotations", tx, status, 0, count, annotations, errors);
    }
    STDMETHODIMP OnInsertAnnotations(DWORD tx, HRESULT status, DWORD count, OPCHANDLE* clients,
                                     HRESULT* errors) override
    {
        return RecordClients("insertannotations", tx, status, count, clients, errors);
    }
    STDMETHODIMP OnPlayback(DWORD tx, HRESULT status, DWORD count, OPCHDA_ITEM** items, HRESULT* errors) override
    {
        // One pointer per entry.
        Callback callback;
        callback.kind = "playback";
        callback.transactionId = tx;
        callback.status = status;
        for (DWORD i = 0; i < count; ++i)
        {
            // A null entry is skipped but its error is still recorded, so entries can be shorter
            // than errors and their indexes then no longer correspond.
            if (items != nullptr && items[i] != nullptr) callback.entries.push_back(CopyOf(*items[i]));
            callback.errors.push_back(errors[i]);
        }
        return Finish(callback);
    }
    STDMETHODIMP OnUpdateComplete(DWORD tx, HRESULT status, DWORD count, OPCHANDLE* clients,
                                  HRESULT* errors) override
    {
        return RecordClients("update", tx, status, count, clients, errors);
    }
    // The transaction id stays 0, so Finish counts cancels under id 0, and two that run at once
    // register as an overlap.
    STDMETHODIMP OnCancelComplete(DWORD cancelId) override
    {
        Callback callback;
        callback.kind = "cancel";
        callback.cancelId = cancelId;
        return Finish(callback);
    }

    // The next callbacks wait inside the sink until Let is called.
    void Hold() { m_hold = true; }
    // Frees every callback now held, and later ones pass straight through even while the hold is
    // on, because the event stays set.
    void Let() { ::SetEvent(m_release); }
    // True from the first callback onwards: it tells that some callback has been recorded, not
    // that a new one has come in since the last wait.
    bool WaitUntilEntered(DWORD ms = 10000) { return ::WaitForSingleObject(m_entered, ms) == WAIT_OBJECT_0; }

    // Every callback answers with result from the next one on.
    void AnswerWith(HRESULT result) { m_answer = result; }

    // Every callback throws once it has been recorded, as no COM sink may.
    void ThrowFromCallbacks() { m_throw = true; }

    // Runs once, inside the next callback, after it was recorded.
    void DuringNextCallback(std::function<void()> step) { m_step = std::move(step); }

    // Returns a copy taken under the lock, so the caller can walk it while further callbacks are
    // appended.
    std::vector<Callback> Calls() const
    {
        COpcLock lock(m_lock);
        return m_calls;
    }

    // Waits (generously) until count callbacks arrived.
    bool WaitForCalls(size_t count, DWORD ms = 10000) const
    {
        // Polls every 5 ms, 2000 times for the default of 10000. A call counts as soon as it is
        // recorded, so it may still be held or running its step when this returns true.
        for (DWORD waited = 0; waited < ms; waited += 5)
        {
            if (Calls().size() >= count) return true;
            ::Sleep(5);
        }
        return false;
    }

    // The count starts at 0 and the test's own use isn't included, so 0 means that every reference
    // taken through AddRef was given back.
    LONG References() const { return m_references; }
    // Callbacks that started while another of the same transaction id ran.
    LONG Overlaps() const { return m_overlaps; }
    // The most callbacks of any transaction that ran at once.
    LONG MostAtOnce() const
    {
        COpcLock lock(m_lock);
        return m_mostAtOnce;
    }

private:
    // The entry type selects the CopyOf overload. A null entries array records the errors alone,
    // while errors must hold count elements.
    template <class TEntry>
    HRESULT Record(const char* kind, DWORD tx, HRESULT status, OPCHANDLE client, DWORD count, const TEntry* entries,
                   const HRESULT* errors)
    {
        Callback callback;
        callback.kind = kind;
        callback.transactionId = tx;
        callback.status = status;
        callback.client = client;
        for (DWORD i = 0; i < count; ++i)
        {
            if (entries != nullptr) callback.entries.push_back(CopyOf(entries[i]));
            callback.errors.push_back(errors[i]);
        }
        return Finish(callback);
    }

    // For callbacks that name items without data. Both arrays must hold count elements.
    HRESULT RecordClients(const char* kind, DWORD tx, HRESULT status, DWORD count, const OPCHANDLE* clients,
                          const HRESULT* errors)
    {
        Callback callback;
        callback.kind = kind;
        callback.transactionId = tx;
        callback.status = status;
        callback.clients.assign(clients, clients + count);
        callback.errors.assign(errors, errors + count);
        return Finish(callback);
    }

    // The common end of every callback. The lock is dropped while holding or running the step, so
    // other callbacks can enter and be counted, and a step may call Calls without waiting on its
    // own callback.
    HRESULT Finish(const Callback& callback)
    {
        {
            COpcLock lock(m_lock);
            // The old count is tested: the first callback of transaction 7 sees 0, and a second
            // arriving before it leaves sees 1 and is an overlap. A callback triggered by the step
            // on the same id counts too.
            if (m_inside[callback.transactionId]++ > 0) ::InterlockedIncrement(&m_overlaps);
            m_mostAtOnce = (std::max)(m_mostAtOnce, ++m_atOnce);
            m_calls.push_back(callback);
        }
        ::SetEvent(m_entered);
        // The wait is capped at 10 seconds, so a test that never calls Let delays the server's
        // thread but doesn't hang it.
        if (m_hold) ::WaitForSingleObject(m_release, 10000);
        std::function<void()> step;
        // The member is emptied before the step runs, so a callback nested inside it doesn't run
        // it again, and the step can install another one for later.
        std::swap(step, m_step);
        if (step) step();
        {
            COpcLock lock(m_lock);
            --m_inside[callback.transactionId];
            --m_atOnce;
        }
        // Thrown after the counters were taken back down, so a throwing callback doesn't look as
        // if it were still running.
        if (m_throw) throw std::runtime_error("a sink that throws");
        return m_answer;
    }

    mutable COpcSynchObject m_lock;
    std::vector<Callback> m_calls;
    HANDLE m_entered;
    HANDLE m_release;
    bool m_hold = false;
    bool m_throw = false;
    HRESULT m_answer = S_OK;
    std::function<void()> m_step;
    LONG volatile m_references = 0;
    std::map<DWORD, int> m_inside;  // callbacks running, per transaction id
    LONG volatile m_overlaps = 0;
    LONG m_atOnce = 0;  // callbacks running now
    LONG m_mostAtOnce = 0;
};

// Advises a sink on a server object's data-callback point for the life of the scope.
class CAdvised
{
public:
    // Failure is reported through result, which keeps E_FAIL when the server has no connection
    // point container or no point for this interface. Otherwise it holds what Advise returned.
    CAdvised(IUnknown* server, IOPCHDA_DataCallback* sink)
    {
        COpcComPtr<IConnectionPointContainer> container;
        if (FAILED(server->QueryInterface(IID_IConnectionPointContainer,
                                          reinterpret_cast<void**>(container.ReleaseAndGetAddressOf()))))
            return;
        container->FindConnectionPoint(IID_IOPCHDA_DataCallback, m_point.ReleaseAndGetAddressOf());
        if (m_point) result = m_point->Advise(sink, &m_cookie);
    }
    ~CAdvised() { Unadvise(); }
    CAdvised(const CAdvised&) = delete;
    CAdvised& operator=(const CAdvised&) = delete;

    void Unadvise()
    {
        // A zero cookie means there is no connection to end. Clearing the cookie and the point
        // makes a second call harmless, so a test can disconnect early and leave the destructor
        // nothing to do.
        if (m_point && m_cookie != 0) m_point->Unadvise(m_cookie);
        m_cookie = 0;
        m_point.Reset();
    }

    HRESULT result = E_FAIL;

private:
    COpcComPtr<IConnectionPoint> m_point;
    DWORD m_cookie = 0;
};

} // namespace ServerTest
