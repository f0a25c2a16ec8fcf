#pragma once

#include <objbase.h>

#include <cstddef>

class COpcComObject;
class COpcCPContainer;

// One row of a class's interface table: the IID and how to reach that
// interface from the object. A class lists its rows in the order in which
// QueryInterface compares them; the first row's interface is the identity.
struct OpcInterfaceEntry
{
    const IID* iid;
    IUnknown* (*resolve)(COpcComObject* object);
};

// Builds the table row for interface TInterface of class TClass.
template <class TClass, class TInterface>
constexpr OpcInterfaceEntry OpcInterfaceOf(const IID& iid)
{
    return { &iid, [](COpcComObject* object) -> IUnknown* {
                 return static_cast<TInterface*>(static_cast<TClass*>(object));
             } };
}

// Reference-counted base of the library's COM objects. The count starts at 1
// (the creator's reference) and changes only by interlocked operations, so any
// RPC thread may add or drop references at any time.
class COpcComObject
{
public:
    COpcComObject(const COpcComObject&) = delete;
    COpcComObject& operator=(const COpcComObject&) = delete;

    virtual ~COpcComObject() = default;

    // Answers one IID; every class supplies its own (usually from a table).
    virtual HRESULT InternalQueryInterface(REFIID iid, void** out) = 0;

    // Runs once after construction, before the object is handed out.
    virtual HRESULT OnCreate() { return S_OK; }

    // Runs when the count reaches 0; false keeps the object, which then
    // arranges its own deletion.
    virtual bool OnFinalRelease() { return true; }

    ULONG InternalAddRef();
    ULONG InternalRelease();

    // Adds a reference only while the object still has one, for holders of a
    // back pointer that does not count: a released object never comes back.
    bool InternalTryAddRef();

protected:
    COpcComObject() = default;

    // QueryInterface over an interface table: IUnknown gives the first row.
    HRESULT QueryInterfaceFromTable(const OpcInterfaceEntry* table, std::size_t count, REFIID iid, void** out);

    template <std::size_t N>
    HRESULT QueryInterfaceFromTable(const OpcInterfaceEntry (&table)[N], REFIID iid, void** out)
    {
        return QueryInterfaceFromTable(table, N, iid, out);
    }

private:
    volatile LONG m_references = 1;
};

// Tells a connection-point container which object keeps its count; other
// bases need nothing.
void OpcBindContainerOwner(COpcCPContainer* container, COpcComObject* owner);
inline void OpcBindContainerOwner(const void*, COpcComObject*) {}

// Supplies the IUnknown slots of every interface in TBases from one shared
// implementation, so each COM interface of the object forwards to the same
// count and the same InternalQueryInterface.
template <class... TBases>
class COpcComClass : public COpcComObject, public TBases...
{
public:
    COpcComClass() { (OpcBindContainerOwner(static_cast<TBases*>(this), this), ...); }

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override { return InternalQueryInterface(iid, out); }
    STDMETHODIMP_(ULONG) AddRef() override { return InternalAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return InternalRelease(); }
};
