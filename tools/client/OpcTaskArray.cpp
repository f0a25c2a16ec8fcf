/*
 * Releases the memory that the OPC HDA result structures own. Each overload frees the inner arrays
 * of one structure and then resets it, while the structure itself stays with its holder, such as
 * COpcTaskArray, which calls the overload per element before freeing its own block.
 */
#include "OpcTaskArray.h"

namespace
{
    template <class T>
    void FreeArray(T* values, DWORD count)
    {
        // Elements go first: their strings or VARIANT contents can be reached only through this
        // array.
        if (values == nullptr) return;
        for (DWORD i = 0; i < count; ++i) OpcReleaseContents(values[i]);
        CoTaskMemFree(values);
    }
}

void OpcReleaseContents(OPCHDA_ITEM& item)
{
    CoTaskMemFree(item.pftTimeStamps);
    CoTaskMemFree(item.pdwQualities);
    FreeArray(item.pvDataValues, item.dwCount);
    // With pointers and counts back at zero, a second release finds nothing to free.
    item = OPCHDA_ITEM();
}

void OpcReleaseContents(OPCHDA_ATTRIBUTE& attribute)
{
    CoTaskMemFree(attribute.ftTimeStamps);
    FreeArray(attribute.vAttributeValues, attribute.dwNumValues);
    attribute = OPCHDA_ATTRIBUTE();
}

void OpcReleaseContents(OPCHDA_ANNOTATION& annotation)
{
    CoTaskMemFree(annotation.ftTimeStamps);
    CoTaskMemFree(annotation.ftAnnotationTime);
    FreeArray(annotation.szAnnotation, annotation.dwNumValues);
    FreeArray(annotation.szUser, annotation.dwNumValues);
    annotation = OPCHDA_ANNOTATION();
}

void OpcReleaseContents(OPCHDA_MODIFIEDITEM& item)
{
    CoTaskMemFree(item.pftTimeStamps);
    CoTaskMemFree(item.pdwQualities);
    FreeArray(item.pvDataValues, item.dwCount);
    CoTaskMemFree(item.pftModificationTime);
    CoTaskMemFree(item.pEditType);
    FreeArray(item.szUser, item.dwCount);
    item = OPCHDA_MODIFIEDITEM();
}
