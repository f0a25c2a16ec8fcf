/*
 * Holds the declared attributes in one vector and takes the object's lock for each access to it.
 * Entries go in through Add and come out as copies, so no caller keeps a reference into the vector
 * while another thread makes it grow.
 */
#include "historian/OpcHdaAttributeCatalogue.h"

#include "foundation/OpcTaskArray.h"
#include "foundation/OpcSharedString.h"

#include <new>

COpcHdaAttributeCatalogue& COpcHdaAttributeCatalogue::Instance()
{
    // Built on the first call, so a declaration made during static initialisation already finds
    // the list.
    static COpcHdaAttributeCatalogue catalogue;
    return catalogue;
}

void COpcHdaAttributeCatalogue::Add(DWORD id, VARTYPE dataType, const WCHAR* name, const WCHAR* description)
{
    // Both texts are copied before the lock is taken: a failing copy leaves the list untouched,
    // and other threads don't wait for it.
    const COpcSharedString nameCopy(name);
    const COpcSharedString descriptionCopy(description);
    COpcLock lock(*this);
    m_entries.push_back(OpcHdaAttributeInfo{id, dataType, nameCopy, descriptionCopy});
}

bool COpcHdaAttributeCatalogue::Lookup(DWORD id, OpcHdaAttributeInfo& info) const
{
    COpcLock lock(*this);
    for (const OpcHdaAttributeInfo& entry : m_entries)
    {
        if (entry.id == id)
        {
            info = entry;
            return true;
        }
    }
    return false;
}

DWORD COpcHdaAttributeCatalogue::GetCount() const
{
    COpcLock lock(*this);
    return static_cast<DWORD>(m_entries.size());
}

HRESULT COpcHdaAttributeCatalogue::Copy(DWORD& count, DWORD*& ids, LPWSTR*& names, LPWSTR*& descriptions,
                                        VARTYPE*& dataTypes) const
{
    COpcLock lock(*this);
    count = 0;
    ids = nullptr;
    names = nullptr;
    descriptions = nullptr;
    dataTypes = nullptr;

    const DWORD size = static_cast<DWORD>(m_entries.size());
    if (size == 0)
    {
        return S_OK;
    }

    COpcTaskArray<DWORD> idArray(size);
    COpcTaskArray<LPWSTR> nameArray(size);
    COpcTaskArray<LPWSTR> descriptionArray(size);
    COpcTaskArray<VARTYPE> typeArray(size);

    for (DWORD i = 0; i < size; ++i)
    {
        const OpcHdaAttributeInfo& entry = m_entries[i];
        idArray[i] = entry.id;
        typeArray[i] = entry.dataType;
        nameArray[i] = OpcDuplicateText(entry.name);
        descriptionArray[i] = OpcDuplicateText(entry.description);
    }

    // Assigned after the last text is duplicated, so a std::bad_alloc in the loop leaves the
    // outputs cleared.
    count = size;
    ids = idArray.Detach();
    names = nameArray.Detach();
    descriptions = descriptionArray.Detach();
    dataTypes = typeArray.Detach();
    return S_OK;
}

void COpcHdaAttributeCatalogue::Clear()
{
    COpcLock lock(*this);
    m_entries.clear();
}
