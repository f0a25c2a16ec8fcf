#include "historian/OpcHdaHistorian.h"

#include "historian/OpcHdaHost.h"
#include "foundation/OpcXmlDocument.h"
#include "historian/OpcBrowseElement.h"
#include "historian/OpcHdaAnnotationJournal.h"
#include "historian/OpcHdaAttributeCatalogue.h"
#include "historian/OpcHdaItem.h"
#include "historian/OpcHdaSubscription.h"
#include "foundation/OpcTaskArray.h"
#include "historian/OpcHdaText.h"
#include "processing/OpcHdaTime.h"

#include <cstdio>
#include <new>
#include <string>

namespace
{

// The FileDescription of the first language and code page the resource lists.
COpcSharedString FileDescriptionOf(const void* block)
{
    // Matches the layout of the Translation value: an array of word pairs, language first.
    struct Translation
    {
        WORD language;
        WORD codePage;
    };
    Translation* translations = nullptr;
    UINT size = 0;
    // The size is in bytes here, so a value too short for one whole pair is refused before
    // translations[0] is read.
    if (!::VerQueryValueW(block, L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &size) ||
        translations == nullptr || size < sizeof(Translation))
    {
        return COpcSharedString();
    }

    WCHAR key[64];
    // Each number becomes four hex digits: language 0x0409 with code page 0x04B0 gives the block
    // name 040904b0.
    swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\FileDescription", translations[0].language,
             translations[0].codePage);
    WCHAR* description = nullptr;
    if (!::VerQueryValueW(block, key, reinterpret_cast<void**>(&description), &size) || description == nullptr ||
        size == 0)
    {
        return COpcSharedString();
    }
    // The text lies inside the version block, so it is copied before the caller frees the block.
    // The length is bounded by size in case no terminator is found.
    return COpcSharedString(description, wcsnlen(description, size));
}

} // namespace

COpcHdaHistorian::COpcHdaHistorian(IOpcHdaHost& host)
    : m_host(host),
      m_browseRoot(new COpcBrowseElement()),
      m_state(OPCHDA_DOWN),
      m_majorVersion(0),
      m_minorVersion(0),
      m_buildNumber(0),
      m_revision(0),
      m_startTime(0),
      m_messageThread(*this),
      m_tickThread(*this),
      m_clock(nullptr)
{
}

COpcHdaHistorian::~COpcHdaHistorian()
{
    // Does nothing unless the state is UP; a failed start has already stopped its own workers.
    Stop();
}

// ---- lifecycle ---------------------------------------------------------------------

bool COpcHdaHistorian::Start()
{
    {
        // INDETERMINATE claims the start. The lock is released before the work begins, and a
        // second Start or a Stop arriving meanwhile sees that state and returns at once.
        COpcLock lock(*this);
        if (m_state != OPCHDA_DOWN)
        {
            return false;
        }
        m_state = OPCHDA_INDETERMINATE;
    }

    // Anything thrown on the way (memory running out, say) is a failed start:
    // never a historian left INDETERMINATE with its threads running.
    bool started = false;
    try
    {
        started = RunStart();
    }
    catch (...)
    {
        started = false;
    }
    if (!started)
    {
        // Runs without the lock, since the worker threads take it themselves. When StartWorkers
        // was the step that failed, this is the second stop in a row.
        StopWorkers();
        COpcLock lock(*this);
        m_state = OPCHDA_DOWN;
    }
    return started;
}

bool COpcHdaHistorian::RunStart()
{
    {
        COpcLock lock(*this);
        VersionInfo version = ReadVersionInfo(OpcTextOf(GetExecutablePath()));
        m_vendorInfo = version.vendor;
        m_majorVersion = version.major;
        m_minorVersion = version.minor;
        m_revision = version.revision;
        m_buildNumber = CombineBuildNumber(version.build, version.revision);
    }

    // The worker threads take this lock themselves: start them without it.
    if (!StartWorkers())
    {
        return false;
    }
    // Held until the return, so no other thread sees UP with a start time of 0. The calls below
    // take the same lock again, which works because it is recursive.
    COpcLock lock(*this);
    const COpcSharedString configPath = ConfigPathFor(OpcTextOf(GetExecutablePath()));
    if (!LoadConfig(configPath))
    {
        return false;
    }
    OpenAnnotationJournal(configPath);
    // The result is ignored on purpose: items declared before the start got their nodes in
    // CreateItem, so false is normal here.
    AddItemsToBrowseTree();
    m_state = OPCHDA_UP;
    m_startTime = CurrentHdaTime();
    return true;
}

void COpcHdaHistorian::Stop()
{
    COpcIntegerMap<CPendingRequest> pending;
    COpcIntegerMap<CSubscription> subscriptions;
    {
        COpcLock lock(*this);
        if (m_state != OPCHDA_UP)
        {
            return;
        }
        m_state = OPCHDA_INDETERMINATE;
        RemoveItemsFromBrowseTree();
        pending = TakePendingRequests();
        subscriptions = TakeSubscriptions();
    }

    // Outside the lock: a transaction's relay may be the last hold on a server object.
    pending.clear();
    subscriptions.clear();
    StopWorkers();

    COpcLock lock(*this);
    if (m_journal) m_journal->CloseFile();
    m_state = OPCHDA_DOWN;
    m_startTime = 0;
}

bool COpcHdaHistorian::StartWorkers()
{
    // The chain ends at the first failure, so StopWorkers also calls Stop on workers that were
    // never started.
    if (m_deliveryPool.Start() && m_messageThread.Start() && m_tickThread.Start())
    {
        return true;
    }
    StopWorkers();
    return false;
}

void COpcHdaHistorian::StopWorkers()
{
    m_deliveryPool.Stop();
    m_messageThread.Stop();
    m_tickThread.Stop();
}

bool COpcHdaHistorian::LoadConfig(const COpcSharedString& path)
{
    COpcLock lock(*this);
    COpcXmlDocument document;
    return document.Load(path);
}

bool COpcHdaHistorian::AddItemsToBrowseTree()
{
    // A node that is there already (a repeated ID, or a branch an earlier ID
    // created) or lost to a lack of memory is reported, but never keeps the
    // items after it from browsing.
    COpcLock lock(*this);
    bool allAdded = true;
    for (const COpcSharedString& itemId : m_itemIds)
    {
        COpcHdaItem* item = FindItem(itemId);
        if (item == nullptr) continue;
        try
        {
            allAdded = LinkItemNode(itemId, item) && allAdded;
        }
        catch (const std::bad_alloc&)
        {
            allAdded = false;
        }
    }
    return allAdded;
}

void COpcHdaHistorian::RemoveItemsFromBrowseTree()
{
    COpcLock lock(*this);
    for (const COpcSharedString& itemId : m_itemIds)
    {
        // An ID may have no node left, because it is a repeat or its node went with a subtree
        // removed earlier; the removal then just answers false.
        if (FindItem(itemId) != nullptr)
        {
            RemoveItemFromBrowseTree(itemId);
        }
    }
}

OPCHDA_SERVERSTATUS COpcHdaHistorian::GetState() const
{
    COpcLock lock(*this);
    return m_state;
}

HRESULT COpcHdaHistorian::GetStatus(OPCHDA_SERVERSTATUS* status, FILETIME** currentTime, FILETIME** startTime,
                                    WORD* majorVersion, WORD* minorVersion, WORD* buildNumber,
                                    DWORD* maxReturnValues, LPWSTR* statusString, LPWSTR* vendorInfo)
{
    if (status == nullptr || currentTime == nullptr || startTime == nullptr || majorVersion == nullptr ||
        minorVersion == nullptr || buildNumber == nullptr || maxReturnValues == nullptr ||
        statusString == nullptr || vendorInfo == nullptr)
    {
        return E_INVALIDARG;
    }

    COpcLock lock(*this);
    // The times are owned until handed out, so a text copy that throws last
    // leaves nothing allocated.
    COpcTaskArray<FILETIME> now(1);
    COpcTaskArray<FILETIME> started(1);
    now[0] = UInt64ToFileTime(CurrentHdaTime());
    started[0] = UInt64ToFileTime(m_startTime);
    LPWSTR vendor = OpcDuplicateText(m_vendorInfo);

    *status = m_state;
    *currentTime = now.Detach();
    *startTime = started.Detach();
    *majorVersion = m_majorVersion;
    *minorVersion = m_minorVersion;
    *buildNumber = m_buildNumber;
    *maxReturnValues = MAX_RETURN_VALUES;
    *statusString = nullptr;
    *vendorInfo = vendor;
    return S_OK;
}

// ---- version and configuration ------------------------------------------------------

COpcHdaHistorian::VersionInfo COpcHdaHistorian::ReadVersionInfo(const WCHAR* filePath)
{
    VersionInfo info{0, 0, 0, 0, COpcSharedString()};

    DWORD handle = 0;
    DWORD size = ::GetFileVersionInfoSizeW(filePath, &handle);
    std::vector<BYTE> block(size);
    // The zero size is tested first, so the block is never filled or queried when there is no
    // version resource.
    if (size == 0 || !::GetFileVersionInfoW(filePath, 0, size, block.data()))
    {
        info.vendor = COpcSharedString(L"Unknown");
        return info;
    }

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    if (::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) && fixed != nullptr &&
        fixedSize >= sizeof(VS_FIXEDFILEINFO))
    {
        // Each 32-bit half packs two 16-bit parts, and only the low 8 bits of each are kept: a
        // major version of 300 is reported as 44.
        info.major = HIWORD(fixed->dwFileVersionMS) & 0xFF;
        info.minor = LOWORD(fixed->dwFileVersionMS) & 0xFF;
        info.build = HIWORD(fixed->dwFileVersionLS) & 0xFF;
        info.revision = LOWORD(fixed->dwFileVersionLS) & 0xFF;
    }
    // Stays empty when the resource has no description; "Unknown" is used only when the resource
    // itself cannot be read.
    info.vendor = FileDescriptionOf(block.data());
    return info;
}

WORD COpcHdaHistorian::CombineBuildNumber(WORD build, WORD revision)
{
    // Build 3 with revision 7 gives 307, while revision 0 or 100 gives plain 3. The limits keep
    // the largest result at 255 * 100 + 99 = 25599, well within a WORD.
    if (build < 256 && revision >= 1 && revision <= 99)
    {
        return static_cast<WORD>(build * 100 + revision);
    }
    return build;
}

COpcSharedString COpcHdaHistorian::ConfigPathFor(const WCHAR* executablePath)
{
    std::wstring path = executablePath != nullptr ? executablePath : L"";
    size_t nameStart = path.find_last_of(L"\\/");
    nameStart = (nameStart == std::wstring::npos) ? 0 : nameStart + 1;
    size_t extension = path.find_last_of(L'.');
    // A dot counts as an extension only after the first character of the file name.
    // C:\srv.d\host.exe becomes C:\srv.d\host.config.xml, and C:\srv.d\host keeps its directory
    // intact because its last dot lies before the name.
    if (extension != std::wstring::npos && extension > nameStart)
    {
        path.erase(extension);
    }
    path += L".config.xml";
    return COpcSharedString(path.c_str());
}

COpcSharedString COpcHdaHistorian::GetExecutablePath()
{
    std::vector<WCHAR> buffer(MAX_PATH);
    for (;;)
    {
        DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
        {
            return COpcSharedString();
        }
        // A truncated name is reported with a length equal to the buffer size, so only a smaller
        // length proves the name complete. Otherwise the buffer doubles, from 260 to 520
        // characters and so on.
        if (length < buffer.size())
        {
            return COpcSharedString(buffer.data());
        }
        buffer.resize(buffer.size() * 2);
    }
}

// ---- items -------------------------------------------------------------------------

COpcHdaItem* COpcHdaHistorian::CreateItem(const WCHAR* itemId, DWORD hostHandle)
{
    if (itemId == nullptr || *itemId == L'\0')
    {
        return nullptr;
    }

    COpcLock lock(*this);

    // Memory running out declares nothing and answers null: the host's export
    // must never see an exception, nor a half-declared item.
    COpcSharedString id;
    COpcHdaItem* item = nullptr;
    try
    {
        id = itemId;
        std::unique_ptr<COpcHdaItem> created(new COpcHdaItem(id, hostHandle, this));
        OpcReserveOneMore(m_items);
        OpcReserveOneMore(m_itemIds);
        m_registry[id] = created.get();
        item = created.get();
        m_items.push_back(std::move(created));
        m_itemIds.push_back(id);
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }

    RestoreJournalledAnnotations(*item);

    // A node lost to a lack of memory leaves the item declared and found by
    // ID; the next start adds the missing node.
    try
    {
        LinkItemNode(id, item);
    }
    catch (const std::bad_alloc&)
    {
    }
    return item;
}

void COpcHdaHistorian::RestoreJournalledAnnotations(COpcHdaItem& item)
{
    // Most declarations find nothing waiting: they cost no lookup.
    if (!m_journal || !m_journal->HasRecords()) return;
    try
    {
        item.RestoreAnnotations(m_journal->TakeRecords(OpcTextOf(item.GetItemID())));
    }
    catch (const std::bad_alloc&)
    {
        // The records stay in the journal's file for the next start.
        fprintf(stderr, "opchda: not enough memory to restore the annotations of an item from the journal.\n");
    }
}

void COpcHdaHistorian::OpenAnnotationJournal(const COpcSharedString& configPath)
{
    // The journal object survives Stop, so a restart neither loads it again nor restores the same
    // annotations twice.
    if (m_journal) return;
    m_journal.reset(new COpcHdaAnnotationJournal(COpcHdaAnnotationJournal::PathFor(configPath)));
    m_journal->Load();
    // Items the host declared before the start get theirs now.
    for (const std::unique_ptr<COpcHdaItem>& item : m_items) RestoreJournalledAnnotations(*item);
}

void COpcHdaHistorian::DeleteItem(const WCHAR* itemId)
{
    if (itemId == nullptr)
    {
        return;
    }

    COpcLock lock(*this);
    COpcSharedString id(itemId);
    // A branch that exists only because of a deeper item's ID has no registry entry, so naming it
    // here removes nothing.
    if (FindItem(id) != nullptr)
    {
        RemoveItemFromBrowseTree(id);
    }
}

void COpcHdaHistorian::CreateAttribute(DWORD attributeId, VARTYPE dataType, const WCHAR* name,
                                       const WCHAR* description)
{
    // The host's export has no result: no memory declares nothing, and nothing
    // is thrown into the host.
    try
    {
        COpcHdaAttributeCatalogue::Instance().Add(attributeId, dataType, name, description);
    }
    catch (const std::bad_alloc&)
    {
    }
}

COpcHdaItem* COpcHdaHistorian::FindItem(const COpcSharedString& itemId) const
{
    COpcLock lock(*this);
    auto entry = m_registry.find(itemId);
    // The pointer remains usable after the lock is released, because withdrawing an item removes
    // its node and not the object.
    return entry != m_registry.end() ? entry->second : nullptr;
}

COpcHdaItem** COpcHdaHistorian::LookupItems(DWORD count, const LPCWSTR* itemIds)
{
    if (count == 0 || itemIds == nullptr)
    {
        return nullptr;
    }

    COpcLock lock(*this);
    // Owned until handed out: an ID whose copy throws leaks nothing.
    COpcTaskArray<COpcHdaItem*> items(count);
    for (DWORD i = 0; i < count; ++i)
    {
        if (itemIds[i] != nullptr)
        {
            items[i] = FindItem(COpcSharedString(itemIds[i]));
        }
    }
    return items.Detach();
}

std::vector<COpcSharedString> COpcHdaHistorian::GetItemIDs() const
{
    COpcLock lock(*this);
    // Returns a copy, so the caller can walk the list without the lock while items are being
    // declared.
    return m_itemIds;
}

bool COpcHdaHistorian::AddItemToBrowseTree(const COpcSharedString& itemId)
{
    COpcLock lock(*this);
    return LinkItemNode(itemId, FindItem(itemId));
}

namespace
{
    // An ID without leading, doubled or trailing separators: the ID its node
    // has. Another spelling reaches the same node but names another item.
    bool IsNodeSpelling(const WCHAR* id)
    {
        if (*id == COpcBrowseElement::SEPARATOR) return false;
        for (; *id != L'\0'; ++id)
        {
            if (*id == COpcBrowseElement::SEPARATOR && (id[1] == COpcBrowseElement::SEPARATOR || id[1] == L'\0'))
                return false;
        }
        return true;
    }
}

bool COpcHdaHistorian::LinkItemNode(const COpcSharedString& itemId, COpcHdaItem* item)
{
    COpcBrowseElement* firstAdded = nullptr;
    COpcBrowseElement* node = m_browseRoot->Insert(itemId, &firstAdded);
    if (node == nullptr)
    {
        return false;
    }
    // Only an item declared under the node's own spelling is the node's item;
    // the registry knows which that is.
    if (IsNodeSpelling(OpcTextOf(itemId)))
    {
        node->SetItem(item);
    }
    else if (firstAdded != nullptr)
    {
        node->SetItem(FindItem(node->GetItemID()));
    }
    // Branches created on the way may carry IDs declared before (their nodes
    // withdrawn since): they are linked to those items again.
    if (firstAdded != nullptr && firstAdded != node)
    {
        for (COpcBrowseElement* branch = node->GetParent(); branch != firstAdded->GetParent();
             branch = branch->GetParent())
        {
            branch->SetItem(FindItem(branch->GetItemID()));
        }
    }
    return firstAdded != nullptr;
}

bool COpcHdaHistorian::RemoveItemFromBrowseTree(const COpcSharedString& itemId)
{
    COpcLock lock(*this);
    COpcBrowseElement* node = m_browseRoot->Find(itemId);
    if (node == nullptr)
    {
        return false;
    }
    node->Remove();
    return true;
}

bool COpcHdaHistorian::CanUpdate() const
{
    // The host is asked at each call and the answer is not kept.
    return m_host.Answers(OpcHdaHostCall::Update);
}
