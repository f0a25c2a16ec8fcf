#pragma once

// What a callback hands the client lives only for the call: the proxy frees
// its arrays when the call returns. These copies give the client arrays of its
// own, task-allocated like every result a synchronous call returns, so one
// owner (COpcTaskArray) frees both. A copy that cannot get memory throws
// std::bad_alloc; none comes out short.

#include "foundation/OpcTaskArray.h"
#include "opchda.h"

namespace OpcCallbackCopies
{
    // Deep copies of count elements (null for none); the target is replaced.
    void Copy(COpcTaskArray<OPCHDA_ITEM>& target, const OPCHDA_ITEM* source, DWORD count);
    void Copy(COpcTaskArray<OPCHDA_MODIFIEDITEM>& target, const OPCHDA_MODIFIEDITEM* source, DWORD count);
    void Copy(COpcTaskArray<OPCHDA_ATTRIBUTE>& target, const OPCHDA_ATTRIBUTE* source, DWORD count);
    void Copy(COpcTaskArray<OPCHDA_ANNOTATION>& target, const OPCHDA_ANNOTATION* source, DWORD count);
    void Copy(COpcTaskArray<HRESULT>& target, const HRESULT* source, DWORD count);
    void Copy(COpcTaskArray<OPCHANDLE>& target, const OPCHANDLE* source, DWORD count);

    // One item into a zeroed element of an array the caller owns.
    void CopyInto(OPCHDA_ITEM& target, const OPCHDA_ITEM& source);

    // Moves the values of a later chunk of a continued read behind those of
    // the first; the chunk is left empty.
    void Append(OPCHDA_ITEM& target, OPCHDA_ITEM& chunk);
    void Append(OPCHDA_MODIFIEDITEM& target, OPCHDA_MODIFIEDITEM& chunk);
}
