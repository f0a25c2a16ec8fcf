// The exports are called here from the static core, not through the DLL.
#define OPCHDA_STATIC

#include "api/OpcHdaHostHandlers.h"

#include "OpcHdaServer.h"

#include <gtest/gtest.h>

// The registration exports fill the handler slots the exports' host reads.

namespace {

// The tests compare only the handlers' addresses, so a body has to do no more than fit the
// signature.
OpcHdaRecord* OPCHDA_CALL ValuesHandler(DWORD, ULONGLONG, ULONGLONG, OpcHdaRecordAllocator, LONG*)
{
    return nullptr;
}

OpcHdaRecord* OPCHDA_CALL AttributesHandler(DWORD, ULONGLONG, ULONGLONG, OpcHdaRecordAllocator, LONG*)
{
    return nullptr;
}

} // namespace

TEST(HostHandlers, FixedModeKeepsOnlyTheLowByte)
{
    // Nonzero is not enough to switch the mode on: 256 is 0x100 and 0x7F00 also ends in a zero
    // byte, so both mean off. 0x101 leaves 1 and -1 leaves 0xFF, so both mean on.
    const struct { int flag; bool on; } cases[] = {{1, true}, {0, false}, {256, false}, {0x101, true}, {-1, true}, {0x7F00, false}};
    for (const auto& c : cases)
    {
        OpcHdaSetProcessedFixedMode(c.flag);
        EXPECT_EQ(c.on, IsProcessedFixedMode()) << c.flag;
    }
    // The setting outlasts this test, so it is switched off again for the ones that follow.
    OpcHdaSetProcessedFixedMode(0);
}

namespace {

HRESULT OPCHDA_CALL AcceptUpdates(DWORD, DWORD, ULONGLONG, ULONGLONG, const VARIANT*, DWORD)
{
    return S_OK;
}

HRESULT OPCHDA_CALL KeepAnnotations(DWORD, DWORD, ULONGLONG, ULONGLONG, const OpcHdaAnnotation*, DWORD,
                                    OpcHdaAnnotationSink, void*)
{
    return S_OK;
}

} // namespace

TEST(HostHandlers, RegistrationReplacesAndRemovesTheHandler)
{
    OpcHdaRegisterValuesHandler(ValuesHandler);
    OpcHdaRegisterAttributesHandler(AttributesHandler);
    OpcHdaRegisterUpdateHandler(AcceptUpdates);
    OpcHdaRegisterAnnotationHandler(KeepAnnotations);
    // All four are registered before the first check, so a registration that wrote into another's
    // slot would show. The values and attributes handlers share a signature, and the compiler
    // would not notice those two being swapped.
    EXPECT_EQ(&ValuesHandler, GetValuesHandler());
    EXPECT_EQ(&AttributesHandler, GetAttributesHandler());
    EXPECT_EQ(&AcceptUpdates, GetUpdateHandler());
    EXPECT_EQ(&KeepAnnotations, GetAnnotationHandler());

    // Null empties a slot, which also leaves nothing registered for later tests.
    OpcHdaRegisterValuesHandler(nullptr);
    OpcHdaRegisterAttributesHandler(nullptr);
    OpcHdaRegisterUpdateHandler(nullptr);
    OpcHdaRegisterAnnotationHandler(nullptr);
    EXPECT_EQ(nullptr, GetValuesHandler());
    EXPECT_EQ(nullptr, GetAttributesHandler());
    EXPECT_EQ(nullptr, GetUpdateHandler());
    EXPECT_EQ(nullptr, GetAnnotationHandler());
}
