/*
 * Decides whether history requests go out synchronously or asynchronously, and implements the
 * synchronous way. Create returns one of two objects behind the same interface, so callers need
 * not know which they hold. The synchronous one keeps only a reference to the session: each call
 * asks the session for the matching server interface and passes arguments, results and HRESULT
 * through unchanged.
 */
#include "OpcHistoryCalls.h"

#include "OpcAsyncHistoryCalls.h"
#include "OpcClientSession.h"

namespace
{
    using Edit = COpcClientRequest::Edit;

    // The synchronous interfaces' calls as they are.
    class COpcSyncHistoryCalls : public IOpcHistoryCalls
    {
    public:
        // Only the reference is stored, so the session must outlive this object.
        explicit COpcSyncHistoryCalls(COpcClientSession& session) : m_session(session) {}

        // start and end are in/out: the server may write the resolved times back into them. By
        // COM's rules the arrays returned in values and errors become the caller's to free.
        HRESULT ReadRaw(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD maxValues, BOOL bounds, DWORD count,
                        OPCHANDLE* handles, OPCHDA_ITEM** values, HRESULT** errors) override
        {
            return m_session.SyncRead()->ReadRaw(start, end, maxValues, bounds, count, handles, values, errors);
        }
        // handles and aggregates run in parallel, so count is the length of both.
        HRESULT ReadProcessed(OPCHDA_TIME* start, OPCHDA_TIME* end, FILETIME interval, DWORD count,
                              OPCHANDLE* handles, DWORD* aggregates, OPCHDA_ITEM** values, HRESULT** errors) override
        {
            return m_session.SyncRead()->ReadProcessed(start, end, interval, count, handles, aggregates, values,
                                                       errors);
        }
        // The two counts are independent: each item is read at each time, so 3 times and 2 handles
        // ask for 6 values.
        HRESULT ReadAtTime(DWORD timeCount, FILETIME* times, DWORD count, OPCHANDLE* handles, OPCHDA_ITEM** values,
                           HRESULT** errors) override
        {
            return m_session.SyncRead()->ReadAtTime(timeCount, times, count, handles, values, errors);
        }
        HRESULT ReadModified(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD maxValues, DWORD count, OPCHANDLE* handles,
                             OPCHDA_MODIFIEDITEM** values, HRESULT** errors) override
        {
            return m_session.SyncRead()->ReadModified(start, end, maxValues, count, handles, values, errors);
        }
        // Takes a single item; count is the number of attribute ids, and so of the results and
        // errors.
        HRESULT ReadAttribute(OPCHDA_TIME* start, OPCHDA_TIME* end, OPCHANDLE handle, DWORD count, DWORD* ids,
                              OPCHDA_ATTRIBUTE** values, HRESULT** errors) override
        {
            return m_session.SyncRead()->ReadAttribute(start, end, handle, count, ids, values, errors);
        }
        HRESULT ReadAnnotations(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD count, OPCHANDLE* handles,
                                OPCHDA_ANNOTATION** annotations, HRESULT** errors) override
        {
            return m_session.SyncAnnotations()->Read(start, end, count, handles, annotations, errors);
        }
        // handles, times and annotations are parallel arrays of count entries.
        HRESULT InsertAnnotations(DWORD count, OPCHANDLE* handles, FILETIME* times, OPCHDA_ANNOTATION* annotations,
                                  HRESULT** errors) override
        {
            return m_session.SyncAnnotations()->Insert(count, handles, times, annotations, errors);
        }
        HRESULT Write(Edit edit, DWORD count, OPCHANDLE* handles, FILETIME* times, VARIANT* values, DWORD* qualities,
                      HRESULT** errors) override
        {
            // The pointer is borrowed from the session, so it is not released here.
            IOPCHDA_SyncUpdate* update = m_session.SyncUpdate();
            switch (edit)
            {
            case Edit::Insert:  return update->Insert(count, handles, times, values, qualities, errors);
            case Edit::Replace: return update->Replace(count, handles, times, values, qualities, errors);
            // Every Edit other than Insert and Replace ends up here, so a newly added kind needs
            // its own case.
            default:            return update->InsertReplace(count, handles, times, values, qualities, errors);
            }
        }
        // One time range applies to all the handles, whereas DeleteAtTime pairs each handle with a
        // time of its own.
        HRESULT DeleteRaw(OPCHDA_TIME* start, OPCHDA_TIME* end, DWORD count, OPCHANDLE* handles,
                          HRESULT** errors) override
        {
            return m_session.SyncUpdate()->DeleteRaw(start, end, count, handles, errors);
        }
        // Entry i deletes the value of handles[i] at times[i], so removing two times of one item
        // takes its handle twice.
        HRESULT DeleteAtTime(DWORD count, OPCHANDLE* handles, FILETIME* times, HRESULT** errors) override
        {
            return m_session.SyncUpdate()->DeleteAtTime(count, handles, times, errors);
        }

    private:
        COpcClientSession& m_session;
    };
}

// waitMilliseconds matters only when async is true; a synchronous call blocks until the server
// returns.
std::unique_ptr<IOpcHistoryCalls> IOpcHistoryCalls::Create(COpcClientSession& session, bool async,
                                                           DWORD waitMilliseconds)
{
    if (async) return std::make_unique<COpcAsyncHistoryCalls>(session, waitMilliseconds);
    // This class inherits the default Timeline, which is empty.
    return std::make_unique<COpcSyncHistoryCalls>(session);
}
