#pragma once

#include "opchda.h"

class COpcHdaItem;

// COpcHdaItemHandle
//
// One item handle a client obtained from its server object: the client's own
// handle for the item and the historian's item behind it. Items live as long
// as the historian, which outlives every server object, so the pointer never
// dangles while the handle is open.
class COpcHdaItemHandle
{
public:
    COpcHdaItemHandle(OPCHANDLE clientHandle, COpcHdaItem* item) : m_clientHandle(clientHandle), m_item(item) {}

    COpcHdaItemHandle(const COpcHdaItemHandle&) = delete;
    COpcHdaItemHandle& operator=(const COpcHdaItemHandle&) = delete;

    OPCHANDLE GetClientHandle() const { return m_clientHandle; }
    COpcHdaItem* GetItem() const { return m_item; }

private:
    OPCHANDLE m_clientHandle;
    COpcHdaItem* m_item;
};
