/*
 * Gives the client its own task-allocated copies of callback arrays and joins the chunks of a
 * continued read. Copy sends structures through CopyElements to the CopyElement of their type, and
 * codes and handles through CopyPlainArray. Append copies no values: Join moves the elements
 * bytewise into a longer array, and with them the ownership of their texts and variants.
 */
#include "OpcCallbackCopies.h"

#include <cstring>
#include <cwchar>
#include <new>

namespace
{
    // Plain elements (times, qualities, handles, codes) copied byte for byte.
    template <class T>
    T* CopyPlain(const T* source, DWORD count)
    {
        if (source == nullptr) return nullptr;
        T* copy = AllocateZeroedArray<T>(count);
        if (copy != nullptr) std::memcpy(copy, source, count * sizeof(T));
        return copy;
    }

    VARIANT* CopyValues(const VARIANT* source, DWORD count)
    {
        if (source == nullptr || count == 0) return nullptr;
        // The task array owns the copies until Detach, so an exception on a later element frees
        // the earlier ones.
        COpcTaskArray<VARIANT> copy(count);
        for (DWORD i = 0; i < count; ++i)
        {
            // VariantCopy clears its destination first, so that has to be a valid variant already;
            // a zeroed one is VT_EMPTY.
            const HRESULT copied = ::VariantCopy(&copy[i], const_cast<VARIANT*>(&source[i]));
            if (copied == E_OUTOFMEMORY) throw std::bad_alloc();
            // A value COM cannot copy (a broken one) arrives as empty, as its proxy would leave it.
            if (FAILED(copied)) ::VariantInit(&copy[i]);
        }
        return copy.Detach();
    }

    LPWSTR CopyText(LPCWSTR text)
    {
        if (text == nullptr) return nullptr;
        // The extra character is the terminator: "abc" takes 4 characters, 8 bytes.
        const size_t bytes = (std::wcslen(text) + 1) * sizeof(WCHAR);
        auto copy = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
        if (copy == nullptr) throw std::bad_alloc();
        std::memcpy(copy, text, bytes);
        return copy;
    }

    LPWSTR* CopyTexts(LPWSTR const* source, DWORD count)
    {
        if (source == nullptr || count == 0) return nullptr;
        COpcTaskArray<LPWSTR> copy(count);
        // A null text stays null in its place, so the texts keep their positions beside the other
        // arrays.
        for (DWORD i = 0; i < count; ++i) copy[i] = CopyText(source[i]);
        return copy.Detach();
    }

    // Each element's copy fills a zeroed element, so a copy that throws half
    // way leaves what the target array can free.
    void CopyElement(OPCHDA_ITEM& to, const OPCHDA_ITEM& from)
    {
        to.hClient = from.hClient;
        to.haAggregate = from.haAggregate;
        to.pftTimeStamps = CopyPlain(from.pftTimeStamps, from.dwCount);
        to.pdwQualities = CopyPlain(from.pdwQualities, from.dwCount);
        to.dwCount = from.dwCount;
        to.pvDataValues = CopyValues(from.pvDataValues, from.dwCount);
    }

    void CopyElement(OPCHDA_MODIFIEDITEM& to, const OPCHDA_MODIFIEDITEM& from)
    {
        to.hClient = from.hClient;
        to.pftTimeStamps = CopyPlain(from.pftTimeStamps, from.dwCount);
        to.pdwQualities = CopyPlain(from.pdwQualities, from.dwCount);
        to.pftModificationTime = CopyPlain(from.pftModificationTime, from.dwCount);
        to.pEditType = CopyPlain(from.pEditType, from.dwCount);
        // Set before the values and users are copied: if CopyTexts throws, the element already
        // owns its values, and their number is needed to free them.
        to.dwCount = from.dwCount;
        to.pvDataValues = CopyValues(from.pvDataValues, from.dwCount);
        to.szUser = CopyTexts(from.szUser, from.dwCount);
    }

    void CopyElement(OPCHDA_ATTRIBUTE& to, const OPCHDA_ATTRIBUTE& from)
    {
        to.hClient = from.hClient;
        to.dwAttributeID = from.dwAttributeID;
        to.ftTimeStamps = CopyPlain(from.ftTimeStamps, from.dwNumValues);
        to.dwNumValues = from.dwNumValues;
        to.vAttributeValues = CopyValues(from.vAttributeValues, from.dwNumValues);
    }

    void CopyElement(OPCHDA_ANNOTATION& to, const OPCHDA_ANNOTATION& from)
    {
        to.hClient = from.hClient;
        to.ftTimeStamps = CopyPlain(from.ftTimeStamps, from.dwNumValues);
        to.ftAnnotationTime = CopyPlain(from.ftAnnotationTime, from.dwNumValues);
        // The count again precedes the deep copies, because the texts are already owned when the
        // copy of the users can still fail.
        to.dwNumValues = from.dwNumValues;
        to.szAnnotation = CopyTexts(from.szAnnotation, from.dwNumValues);
        to.szUser = CopyTexts(from.szUser, from.dwNumValues);
    }

    template <class T>
    void CopyElements(COpcTaskArray<T>& target, const T* source, DWORD count)
    {
        // The old content goes first, so a null source or a zero count leaves the target empty.
        target.Reset();
        if (source == nullptr || count == 0) return;
        // Filled as a local array and handed over when complete; an exception leaves the target
        // empty rather than half filled.
        COpcTaskArray<T> copy(count);
        for (DWORD i = 0; i < count; ++i) CopyElement(copy[i], source[i]);
        *target.Out() = copy.Detach();
        // Out passes on just the pointer, so the number of elements has to be told separately.
        target.SetCount(count);
    }

    template <class T>
    void CopyPlainArray(COpcTaskArray<T>& target, const T* source, DWORD count)
    {
        target.Reset();
        *target.Out() = CopyPlain(source, count);
        target.SetCount(count);
    }

    // The elements of both arrays, moved into one new array; both old arrays
    // are freed without touching what the elements own (it moved).
    template <class T>
    void Join(T*& target, DWORD targetCount, T*& chunk, DWORD chunkCount)
    {
        // An empty chunk needs no new array: its buffer is freed and the target stays as it is.
        if (chunkCount == 0)
        {
            ::CoTaskMemFree(chunk);
            chunk = nullptr;
            return;
        }
        T* joined = AllocateZeroedArray<T>(targetCount + chunkCount);
        // A side without an array leaves its stretch zeroed, which keeps the arrays of one item in
        // step. With 3 values in the target and 2 in the chunk, the chunk's land at index 3 and 4
        // either way.
        if (target != nullptr) std::memcpy(joined, target, targetCount * sizeof(T));
        if (chunk != nullptr) std::memcpy(joined + targetCount, chunk, chunkCount * sizeof(T));
        ::CoTaskMemFree(target);
        ::CoTaskMemFree(chunk);
        target = joined;
        // The joined array owns the elements now; a pointer left in the chunk would have them
        // freed twice.
        chunk = nullptr;
    }
}

namespace OpcCallbackCopies
{
    void CopyInto(OPCHDA_ITEM& target, const OPCHDA_ITEM& source) { CopyElement(target, source); }

    void Copy(COpcTaskArray<OPCHDA_ITEM>& target, const OPCHDA_ITEM* source, DWORD count) { CopyElements(target, source, count); }
    void Copy(COpcTaskArray<OPCHDA_MODIFIEDITEM>& target, const OPCHDA_MODIFIEDITEM* source, DWORD count)
    {
        CopyElements(target, source, count);
    }
    void Copy(COpcTaskArray<OPCHDA_ATTRIBUTE>& target, const OPCHDA_ATTRIBUTE* source, DWORD count)
    {
        CopyElements(target, source, count);
    }
    void Copy(COpcTaskArray<OPCHDA_ANNOTATION>& target, const OPCHDA_ANNOTATION* source, DWORD count)
    {
        CopyElements(target, source, count);
    }
    void Copy(COpcTaskArray<HRESULT>& target, const HRESULT* source, DWORD count) { CopyPlainArray(target, source, count); }
    void Copy(COpcTaskArray<OPCHANDLE>& target, const OPCHANDLE* source, DWORD count) { CopyPlainArray(target, source, count); }

    // Each array is joined before the count changes; a join that throws has
    // changed nothing of its own array, so both items stay consistent to free.
    void Append(OPCHDA_ITEM& target, OPCHDA_ITEM& chunk)
    {
        Join(target.pftTimeStamps, target.dwCount, chunk.pftTimeStamps, chunk.dwCount);
        Join(target.pdwQualities, target.dwCount, chunk.pdwQualities, chunk.dwCount);
        Join(target.pvDataValues, target.dwCount, chunk.pvDataValues, chunk.dwCount);
        // Raised last, because each Join above needs the old count as the offset for the chunk's
        // elements. The handle and aggregate stay those of the first chunk.
        target.dwCount += chunk.dwCount;
        // Join has cleared the array pointers; this clears the count too, so nothing walks
        // elements that have moved away.
        chunk = OPCHDA_ITEM();
    }

    void Append(OPCHDA_MODIFIEDITEM& target, OPCHDA_MODIFIEDITEM& chunk)
    {
        Join(target.pftTimeStamps, target.dwCount, chunk.pftTimeStamps, chunk.dwCount);
        Join(target.pdwQualities, target.dwCount, chunk.pdwQualities, chunk.dwCount);
        Join(target.pvDataValues, target.dwCount, chunk.pvDataValues, chunk.dwCount);
        Join(target.pftModificationTime, target.dwCount, chunk.pftModificationTime, chunk.dwCount);
        Join(target.pEditType, target.dwCount, chunk.pEditType, chunk.dwCount);
        // The user names move as pointers, so their texts are not allocated again.
        Join(target.szUser, target.dwCount, chunk.szUser, chunk.dwCount);
        target.dwCount += chunk.dwCount;
        chunk = OPCHDA_MODIFIEDITEM();
    }
}
