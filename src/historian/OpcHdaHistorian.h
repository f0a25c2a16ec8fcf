#pragma once

#include "foundation/OpcContainers.h"
#include "foundation/OpcSharedString.h"
#include "foundation/OpcSynchObject.h"
#include "foundation/OpcMessageThread.h"
#include "foundation/OpcThreadPool.h"
#include "foundation/OpcTimerThread.h"
#include "historian/OpcHdaBrowseFilter.h"
#include "historian/OpcHdaTransaction.h"
#include "processing/OpcHdaTime.h"

#include "opchda.h"

#include <memory>
#include <vector>

class COpcBrowseElement;
class COpcHdaAnnotationJournal;
class COpcHdaAttributeValues;
class COpcHdaItem;
class COpcHdaReadTransaction;
class COpcHdaSubscriptionTransaction;
class IOpcHdaHost;

// COpcHdaHistorian
//
// The server's data side, one per process: the items the host declared, the
// browse tree built from their IDs, the status reported to clients and the
// worker objects of the asynchronous requests. Every operation runs under the
// historian's recursive lock, which is also held during every call of a host
// handler, so handler calls never overlap; a read takes it for each host call
// and computes its answer from its own copy in between, so one long read lets
// the others in between its calls. Lock order: the global historian
// user lock, a server object's or a browser's lock, then this lock, then a
// worker object's lock.
class COpcHdaHistorian : public COpcSynchObject, private IOpcThreadMessageTarget, private IOpcTickTarget
{
public:
    static const DWORD MAX_RETURN_VALUES = 10000;

    // The host is the historian's for its whole life.
    explicit COpcHdaHistorian(IOpcHdaHost& host);
    virtual ~COpcHdaHistorian();

    COpcHdaHistorian(const COpcHdaHistorian&) = delete;
    COpcHdaHistorian& operator=(const COpcHdaHistorian&) = delete;

    // ---- lifecycle -------------------------------------------------------------

    // DOWN -> UP: reads the host executable's version resource, starts the
    // worker objects and loads the configuration file beside the executable.
    // False (and DOWN again, nothing left running) when any step fails or throws.
    virtual bool Start();

    // UP -> DOWN: withdraws the items from browsing and stops the worker objects.
    virtual void Stop();

    // True when the file exists and is well-formed XML; nothing is read from it.
    virtual bool LoadConfig(const COpcSharedString& path);

    // Adds every declared item's node; false when one was there already (the
    // others are added all the same).
    virtual bool AddItemsToBrowseTree();
    virtual void RemoveItemsFromBrowseTree();

    OPCHDA_SERVERSTATUS GetState() const;

    IOpcHdaHost& Host() const { return m_host; }

    // Every output is required (E_INVALIDARG otherwise, nothing written). The
    // two times and the vendor text are CoTaskMemAlloc copies for the caller.
    HRESULT GetStatus(OPCHDA_SERVERSTATUS* status, FILETIME** currentTime, FILETIME** startTime,
                      WORD* majorVersion, WORD* minorVersion, WORD* buildNumber, DWORD* maxReturnValues,
                      LPWSTR* statusString, LPWSTR* vendorInfo);

    // ---- version and configuration -------------------------------------------

    struct VersionInfo
    {
        WORD major;
        WORD minor;
        WORD build;
        WORD revision;
        COpcSharedString vendor;
    };

    // The fixed file version (each part reduced to 8 bits) and FileDescription
    // of a file; "Unknown" and 0.0.0.0 when it has no version resource.
    static VersionInfo ReadVersionInfo(const WCHAR* filePath);

    // build x 100 + revision for a revision of 1..99, else build.
    static WORD CombineBuildNumber(WORD build, WORD revision);

    // The executable's directory, its name without the last extension, ".config.xml".
    static COpcSharedString ConfigPathFor(const WCHAR* executablePath);

    // The full file name of the host executable.
    static COpcSharedString GetExecutablePath();

    // ---- items -----------------------------------------------------------------

    // Declares an item. A repeated ID makes the new item the one found by ID;
    // the earlier item stays valid for handles already given out. Null for an
    // empty ID.
    COpcHdaItem* CreateItem(const WCHAR* itemId, DWORD hostHandle);

    // Withdraws the item's node, and every node below it, from browsing. The
    // item itself stays and is still found by ID.
    void DeleteItem(const WCHAR* itemId);

    // Declares an attribute in the process-wide catalogue; possible before any
    // historian exists.
    static void CreateAttribute(DWORD attributeId, VARTYPE dataType, const WCHAR* name, const WCHAR* description);

    // The item registered under the ID, or null.
    COpcHdaItem* FindItem(const COpcSharedString& itemId) const;

    // A CoTaskMemAlloc array of count item pointers, null where an ID is
    // unknown (or null); null for a count of 0. Throws std::bad_alloc.
    COpcHdaItem** LookupItems(DWORD count, const LPCWSTR* itemIds);

    // The declared IDs in declaration order, repeats included.
    std::vector<COpcSharedString> GetItemIDs() const;

    // True when a node was added for the ID (false when it was there already).
    bool AddItemToBrowseTree(const COpcSharedString& itemId);

    // True when a node was found and removed with its subtree.
    bool RemoveItemFromBrowseTree(const COpcSharedString& itemId);

    // ---- browsing (positions are browse paths; empty is the root) --------------

    bool BrowseUp(const COpcSharedString& position, COpcSharedString& newPosition);
    bool BrowseDown(const COpcSharedString& position, const COpcSharedString& relativePath,
                    COpcSharedString& newPosition);
    bool BrowseTo(const COpcSharedString& path, COpcSharedString& newPosition);
    bool GetBrowseItemID(const COpcSharedString& position, const COpcSharedString& relativePath,
                         COpcSharedString& itemId);

    // The names below the position of one browse type (full item IDs for
    // OPCHDA_FLAT) that pass the accepted filters.
    bool Browse(const COpcSharedString& position, OPCHDA_BROWSETYPE type, const COpcHdaBrowseFilterList& filters,
                std::vector<COpcSharedString>& names);

    // One filter per index, each with its own verdict. E_INVALIDARG when the
    // arrays are missing for a non-zero count.
    static HRESULT BuildBrowseFilters(DWORD count, const DWORD* attributeIds, const OPCHDA_OPERATORCODES* operators,
                                      const VARIANT* values, COpcHdaBrowseFilterList& filters);

    // ---- reads and updates of one item (null item: OPC_E_INVALIDHANDLE) ------

    HRESULT ReadRaw(ULONGLONG start, ULONGLONG end, DWORD numValues, bool bounds, DWORD delivered,
                    COpcHdaItem* item, OPCHDA_ITEM& result);
    HRESULT ReadProcessed(ULONGLONG start, ULONGLONG end, LONGLONG resampleInterval, DWORD aggregate,
                          COpcHdaItem* item, OPCHDA_ITEM& result);

    // The processed reads of one request over one range: results[i] and
    // errors[i] for items[i] and aggregates[i] (a null item gets
    // OPC_E_INVALIDHANDLE, an aggregate outside the catalogue
    // OPC_E_INVALIDAGGREGATE). The host is asked once per distinct item, and
    // an item that runs out of memory fails alone. E_OUTOFMEMORY, with nothing
    // read, when the request cannot even be grouped.
    HRESULT ReadProcessed(ULONGLONG start, ULONGLONG end, LONGLONG resampleInterval, DWORD count,
                          COpcHdaItem* const* items, const DWORD* aggregates, OPCHDA_ITEM* results, HRESULT* errors);

    // One value per timestamp, in request order: the raw value there (the first
    // good one of a run, else its first), or the interpolated one, or
    // OPCHDA_NODATA; each from the history around its own time only.
    // OPC_S_NODATA when none has a value; OPC_E_MAXEXCEEDED when the history
    // around a time needs more than a read may ask of the host.
    HRESULT ReadAtTime(DWORD count, const FILETIME* timestamps, COpcHdaItem* item, OPCHDA_ITEM& result);

    // delivered: the values a continuation has passed to the client already.
    HRESULT ReadModified(ULONGLONG start, ULONGLONG end, DWORD numValues, COpcHdaItem* item,
                         OPCHDA_MODIFIEDITEM& result, DWORD delivered = 0);
    // history: from FetchAttributeHistory over the same range, so that the
    // host is asked once for all the IDs of a request; null to ask here.
    HRESULT ReadAttribute(ULONGLONG start, ULONGLONG end, COpcHdaItem* item, DWORD attributeId,
                          OPCHDA_ATTRIBUTE& result, const COpcHdaAttributeValues* history = nullptr);

    // The host's attribute records of the item over the range (null for a null item).
    std::unique_ptr<COpcHdaAttributeValues> FetchAttributeHistory(ULONGLONG start, ULONGLONG end, COpcHdaItem* item);
    HRESULT ReadAnnotations(ULONGLONG start, ULONGLONG end, COpcHdaItem* item, OPCHDA_ANNOTATION& result);
    HRESULT DeleteRaw(ULONGLONG start, ULONGLONG end, COpcHdaItem* item);

    // Batch operations: errors receives a CoTaskMemAlloc array of count codes
    // (a null item gets OPC_E_INVALIDHANDLE); S_FALSE when any code is negative.
    HRESULT InsertAnnotations(DWORD count, COpcHdaItem* const* items, const FILETIME* timestamps,
                              const OPCHDA_ANNOTATION* annotations, HRESULT** errors);

    // kind: OPCHDA_INSERT, OPCHDA_REPLACE, OPCHDA_INSERTREPLACE (values and
    // qualities required) or OPCHDA_DELETE (neither read).
    HRESULT UpdateValues(DWORD kind, DWORD count, COpcHdaItem* const* items, const FILETIME* timestamps,
                         const VARIANT* values, const DWORD* qualities, HRESULT** errors);

    // One item's part of those batches, for requests that run each item on
    // its own (a null item gets OPC_E_INVALIDHANDLE). value may be null for
    // OPCHDA_DELETE, which passes neither value nor quality to the host.
    HRESULT UpdateValue(DWORD kind, ULONGLONG timestamp, const VARIANT* value, DWORD quality, COpcHdaItem* item);
    HRESULT InsertAnnotations(ULONGLONG timestamp, const OPCHDA_ANNOTATION& annotation, COpcHdaItem* item);

    // True when the host takes value updates and deletions.
    bool CanUpdate() const;

    // Where inserted annotations outlive the process (null before the first
    // start): beside the configuration file, read back at start.
    COpcHdaAnnotationJournal* GetAnnotationJournal() const { return m_journal.get(); }

    // ---- asynchronous requests (OpcHdaHistorianPipeline.cpp) ----------------------
    //
    // A request's id is pending from its queueing until its last delivery: a
    // queued transaction waits in the pending map for the message thread,
    // which executes it and hands it to the delivery pool; its delivery
    // completes it. Cancelling a request on its way marks it cancelled, so its
    // delivery (or the continuation it would queue) ends it with
    // OnCancelComplete instead of data. Each operation takes this lock for its
    // map work only; execution takes it for each host call, as the
    // synchronous reads do, and nobody is called back under it.

    // Takes the transaction into the pending map and announces it to the
    // message thread: null when the historian has it. A historian that is not
    // running, an id that is pending already (for a continuation: an id that
    // is no longer on its way, or was cancelled), a full memory or a failed
    // announcement hand the transaction back, with nothing left pending.
    std::unique_ptr<COpcHdaTransaction> QueueTransaction(std::unique_ptr<COpcHdaTransaction> transaction,
                                                         bool continuation);

    // How a delivery ends: it goes to the client, the request was cancelled
    // on its way (OnCancelComplete is due, once), or the id is not on its way
    // (it ended already, or the historian stopped): nothing is delivered.
    enum class Completion
    {
        Deliver,
        Cancelled,
        Unknown
    };

    // Completes the delivery of a request that is on its way; keep leaves the
    // id pending for the continuation that follows the delivery. Only
    // Deliver with keep leaves the id pending.
    Completion CompleteTransaction(DWORD messageId, bool keep);

    // Cancels a pending request: one still waiting is destroyed at once, one
    // on its way is marked cancelled. False when the id is not pending, or was
    // cancelled already.
    bool CancelTransaction(DWORD messageId);

    // Ids pending now, waiting or on their way (for diagnostics and tests).
    size_t GetPendingCount() const;

    // True while the request can still be completed or cancelled: a server
    // object keeps its cancel id listed exactly that long.
    bool IsPending(DWORD messageId) const;

    // ---- subscriptions (OpcHdaHistorianSubscriptions.cpp) -------------------------
    //
    // An advise or playback request stays pending, and in the subscription
    // map, from its dispatch until it is cancelled, its playback ends or the
    // historian stops. Each tick cuts the window due from each subscription,
    // reads it (taking this lock for each host call only) and hands it to the
    // delivery pool; a subscription has one window on its way at most, so its
    // next window is read only after the last one's callback returned.

    // The clock subscriptions read "now" from; null: the process-wide one
    // (CurrentHdaTime).
    void SetClock(OpcHdaClock clock);
    ULONGLONG GetSubscriptionTime() const;

    // The released server handle's entries in the subscription of that id
    // are read no more.
    void DisableSubscriptionEntries(DWORD messageId, OPCHANDLE serverHandle);

    // Subscriptions alive now (for diagnostics and tests).
    size_t GetSubscriptionCount() const;

    // One tick over every subscription, at once (for tests and benchmarks;
    // the tick thread runs the same).
    void RunSubscriptionTick();

    // ---- worker objects ----------------------------------------------------------

    // The delivery pool that hands finished requests back to the server objects.
    COpcThreadPool& GetDeliveryPool() { return m_deliveryPool; }
    COpcMessageThread& GetMessageThread() { return m_messageThread; }
    COpcTimerThread& GetTickThread() { return m_tickThread; }

private:
    // A request's place in the pending map: its transaction while it waits
    // for the message thread (owned here), none while it is on its way.
    struct CPendingRequest
    {
        std::unique_ptr<COpcHdaTransaction> waiting;
        bool cancelled = false;
    };

    // A subscription in the map, and whether its window on its way has been
    // completed by its delivery yet (a cancel before that owes the client
    // OnCancelComplete).
    struct CSubscription
    {
        std::unique_ptr<COpcHdaSubscriptionTransaction> request;
        std::weak_ptr<void> windowOnItsWay;
        DWORD windowEntriesVersion = 0;  // the request's entries when the window was cut
        bool awaitingCompletion = false;
    };

    // Queued requests arrive here on the message thread, subscription ticks on
    // the tick thread.
    void OnThreadMessage(const MSG& message) override;
    void ProcessSubscriptions(ULONGLONG tick, std::vector<DWORD>& ids) override;

    // Under the lock: moves a dispatched advise or playback request into the
    // subscription map and onto the tick's list; false when there was no room.
    bool RegisterSubscription(std::unique_ptr<COpcHdaTransaction>& transaction);

    // One subscription's turn in a tick: cuts the window due, reads it and
    // hands it to the delivery pool.
    void ServeSubscription(DWORD id);
    void ReadSubscriptionWindow(COpcHdaReadTransaction& window);

    // Hands the window read to the delivery pool and moves its subscription
    // on; what comes back is for the caller to destroy outside the lock.
    void DeliverSubscriptionWindow(DWORD id, std::unique_ptr<COpcHdaReadTransaction>& window,
                                   std::unique_ptr<COpcHdaSubscriptionTransaction>& ended);

    // Under the lock: takes a subscription out for a cancel; a window on its
    // way and not yet completed stays pending, marked cancelled.
    std::unique_ptr<COpcHdaSubscriptionTransaction> TakeCancelledSubscription(DWORD id);

    COpcIntegerMap<CSubscription> TakeSubscriptions();

    // Runs a one-shot request on the message thread and hands it to the
    // delivery pool, unless the historian stopped meanwhile.
    void ExecuteTransaction(std::unique_ptr<COpcHdaTransaction> transaction);

    // Takes every pending request out of the map, for Stop to destroy
    // outside the lock (a transaction's relay may end a server object).
    COpcIntegerMap<CPendingRequest> TakePendingRequests();

    // The steps of Start once the state is INDETERMINATE; false at the first
    // that fails (Start then stops the workers and goes DOWN again).
    bool RunStart();

    // Starts the delivery pool, the message thread and the tick thread, in that
    // order; stops whatever started when one fails.
    bool StartWorkers();
    void StopWorkers();

    // Opens the journal beside the configuration file and reads it back, once.
    void OpenAnnotationJournal(const COpcSharedString& configPath);

    // Hands a newly declared item what the journal kept for its ID.
    void RestoreJournalledAnnotations(COpcHdaItem& item);

    // The node a position names (the root for an empty one), or null.
    COpcBrowseElement* NodeAt(const COpcSharedString& position) const;

    // Adds the node for the ID, with every missing one on the way, and keeps
    // each node it touches linked to the item found by the node's ID; false
    // when the node was there already.
    bool LinkItemNode(const COpcSharedString& itemId, COpcHdaItem* item);

    // name: the listed name, of which the item-ID filter sees all but the
    // first skipped characters (a flat listing's names are whole IDs).
    bool PassesFilters(COpcHdaItem& item, const COpcSharedString& name, size_t skipped,
                       const COpcHdaBrowseFilterList& filters) const;

    IOpcHdaHost& m_host;
    std::unique_ptr<COpcBrowseElement> m_browseRoot;
    COpcStringMap<COpcHdaItem*> m_registry;
    std::vector<std::unique_ptr<COpcHdaItem>> m_items;
    OPCHDA_SERVERSTATUS m_state;
    COpcSharedString m_vendorInfo;
    WORD m_majorVersion;
    WORD m_minorVersion;
    WORD m_buildNumber;
    WORD m_revision;
    ULONGLONG m_startTime;
    std::vector<COpcSharedString> m_itemIds;
    COpcThreadPool m_deliveryPool;
    COpcMessageThread m_messageThread;
    COpcTimerThread m_tickThread;
    std::unique_ptr<COpcHdaAnnotationJournal> m_journal;
    COpcIntegerMap<CPendingRequest> m_pending;
    COpcIntegerMap<CSubscription> m_subscriptions;
    OpcHdaClock m_clock;
};
