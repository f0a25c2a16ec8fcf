/*
 * Holds the simulated plant as one constant table and hands its rows to the library and to the
 * request handlers. A row's position, counted from 1, is the host item handle: DeclareItems passes
 * it to the library, and Find turns it back into the item when a request arrives. Attributes are
 * declared from a second table, in a separate step that the host runs before it initialises the
 * library, whereas the items follow after. Nothing here changes once built.
 */
#include "OpcDemoCatalogue.h"

#include "OpcHdaDefs.h"
#include "OpcHdaServer.h"

#include <iterator>
#include <vector>

namespace
{
    using Shape = COpcDemoItem::Shape;
    using Disturbance = COpcDemoItem::Disturbance;

    // Both are in seconds, the unit of the periods and disturbance offsets in the table, not in
    // FILETIME ticks. The power meter's stretch therefore becomes 7200 to 7800 of an 86400-second
    // cycle; as the history begins at midnight UTC, its 02:00 is UTC as well, not local time.
    const ULONGLONG kHour = 3600;
    const ULONGLONG kDay = 86400;

    // A cycle of 0 makes COpcDemoItem::DisturbanceAt return null before it would divide by the
    // cycle, so these items have neither gaps nor bad quality.
    const Disturbance kSteady = {0, 0, 0, false, 0};

    // clang-format off
    const COpcDemoItem::Definition kPlant[] = {
        // item ID                          shape          sample  offset  ampl.  period  ripple  r.period
        {L"Plant_Area1_Temperature",        Shape::Wave,      10,   60.0,   8.0,   3600,   1.5,    377,
         L"Reactor 1 jacket temperature", L"degC", 0.0, 90.0, kSteady},
        {L"Plant_Area1_Pressure",           Shape::Wave,      10,    4.2,   0.6,   1800,   0.05,    61,
         L"Reactor 1 head pressure", L"bar", 0.0, 6.0,
         // The pressure transmitter drops out for four minutes every hour.
         {kHour, 20 * 60, 24 * 60, false, OPC_QUALITY_SENSOR_FAILURE}},
        {L"Plant_Area1_Level",              Shape::Wave,      30,   50.0,  30.0,   7200,   0.8,    45,
         L"Reactor 1 fill level", L"%", 0.0, 100.0,
         // The level archive has a hole of seven minutes every hour.
         {kHour, 40 * 60, 47 * 60, true, 0}},
        {L"Plant_Area1_Pump1_Running",      Shape::Switch,    60,   0.8,   0.0,   1800,   0.0,     1,
         L"Feed pump 1 running", L"", 0.0, 1.0, kSteady},
        {L"Plant_Area1_Pump1_Starts",       Shape::Counter,   60,   0.0,   0.0,   1800,   0.0,     1,
         L"Feed pump 1 starts since commissioning", L"starts", 0.0, 1000000.0, kSteady},
        {L"Plant_Area2_Flow",               Shape::Wave,      10,  120.0,  15.0,    900,   5.0,     97,
         L"Cooling water flow", L"m3/h", 0.0, 200.0,
         // The flow meter runs outside its calibrated range for five minutes every hour.
         {kHour, 5 * 60, 10 * 60, false, OPC_QUALITY_SUB_NORMAL}},
        {L"Plant_Area2_Temperature",        Shape::Wave,      10,   35.0,   3.0,   5400,   0.3,    131,
         L"Cooling water return temperature", L"degC", 0.0, 50.0, kSteady},
        {L"Plant_Area2_Valve1_Position",    Shape::Steps,     60,   0.0,   0.0,    300,   0.0,      1,
         L"Cooling water control valve position", L"%", 0.0, 100.0,
         // Its position feedback is only the last usable value for a minute every half hour.
         {1800, 0, 60, false, OPC_QUALITY_LAST_USABLE}},
        {L"Plant_Area2_Batch_Recipe",       Shape::Recipe,   600,   0.0,   0.0,   7200,   0.0,      1,
         L"Recipe of the running batch", L"", 0.0, 0.0, kSteady},
        {L"Plant_Area2_Batch_Number",       Shape::Counter,  600,   0.0,   0.0,   7200,   0.0,      1,
         L"Number of the running batch", L"", 0.0, 1000000.0, kSteady},
        {L"Plant_Utilities_Power",          Shape::Wave,      10,  450.0, 120.0,   kDay,  30.0,    600,
         L"Site electrical load", L"kW", 0.0, 800.0,
         // The meter's link fails for ten minutes every night at 02:00.
         {kDay, 2 * kHour, 2 * kHour + 600, false, OPC_QUALITY_COMM_FAILURE}},
        {L"Plant_Utilities_Energy",         Shape::Energy,    60,  450.0, 120.0,   kDay,   0.0,      1,
         L"Site energy meter", L"kWh", 0.0, 1.0e9, kSteady},
    };
    // clang-format on

    struct AttributeDeclaration
    {
        DWORD id;
        // Has to agree with the VARIANT type the attribute handler puts into its records, for
        // example VT_I2 for the data type and VT_R8 for the normal limits.
        VARTYPE dataType;
        const WCHAR* name;
        const WCHAR* description;
    };

    // Declaring an attribute here creates no values for it: records come from AttributeHistory in
    // the handlers, so a new attribute with values needs an entry in both places.
    const AttributeDeclaration kAttributes[] = {
        {OPCHDA_DATA_TYPE, VT_I2, OPCHDA_ATTRNAME_DATA_TYPE, L"Variant type of the item's values"},
        {OPCHDA_DESCRIPTION, VT_BSTR, OPCHDA_ATTRNAME_DESCRIPTION, L"What the item measures"},
        {OPCHDA_ENG_UNITS, VT_BSTR, OPCHDA_ATTRNAME_ENG_UNITS, L"Engineering units of the values"},
        {OPCHDA_STEPPED, VT_BOOL, OPCHDA_ATTRNAME_STEPPED, L"Values hold until the next one (no interpolation)"},
        {OPCHDA_ARCHIVING, VT_BOOL, OPCHDA_ATTRNAME_ARCHIVING, L"The item is being archived"},
        {OPCHDA_DERIVE_EQUATION, VT_BSTR, OPCHDA_ATTRNAME_DERIVE_EQUATION, L"Equation the values are derived with"},
        {OPCHDA_NODE_NAME, VT_BSTR, OPCHDA_ATTRNAME_NODE_NAME, L"Machine the data come from"},
        {OPCHDA_PROCESS_NAME, VT_BSTR, OPCHDA_ATTRNAME_PROCESS_NAME, L"Process the data come from"},
        {OPCHDA_SOURCE_NAME, VT_BSTR, OPCHDA_ATTRNAME_SOURCE_NAME, L"Name of the data source"},
        {OPCHDA_SOURCE_TYPE, VT_BSTR, OPCHDA_ATTRNAME_SOURCE_TYPE, L"Kind of data source"},
        {OPCHDA_NORMAL_MAXIMUM, VT_R8, OPCHDA_ATTRNAME_NORMAL_MAXIMUM, L"Upper end of the normal range"},
        {OPCHDA_NORMAL_MINIMUM, VT_R8, OPCHDA_ATTRNAME_NORMAL_MINIMUM, L"Lower end of the normal range"},
        {OPCHDA_ITEMID, VT_BSTR, OPCHDA_ATTRNAME_ITEMID, L"Item ID"},
        {OPCHDA_MAX_TIME_INT, VT_CY, OPCHDA_ATTRNAME_MAX_TIME_INT, L"Longest time between two archived values"},
        {OPCHDA_MIN_TIME_INT, VT_CY, OPCHDA_ATTRNAME_MIN_TIME_INT, L"Shortest time between two archived values"},
        {OPCHDA_EXCEPTION_DEV, VT_R8, OPCHDA_ATTRNAME_EXCEPTION_DEV, L"Change needed before a value is archived"},
        {OPCHDA_EXCEPTION_DEV_TYPE, VT_I2, OPCHDA_ATTRNAME_EXCEPTION_DEV_TYPE, L"How the exception deviation is measured"},
        {OPCHDA_HIGH_ENTRY_LIMIT, VT_R8, OPCHDA_ATTRNAME_HIGH_ENTRY_LIMIT, L"Highest value that can be entered"},
        {OPCHDA_LOW_ENTRY_LIMIT, VT_R8, OPCHDA_ATTRNAME_LOW_ENTRY_LIMIT, L"Lowest value that can be entered"},
    };

    // Built once from the table; the items only read their definitions.
    const std::vector<COpcDemoItem>& Items()
    {
        // A local static is built on the first call, after which the const vector never
        // reallocates. The pointers that Find returns therefore stay valid until the process
        // exits.
        static const std::vector<COpcDemoItem> items(std::begin(kPlant), std::end(kPlant));
        return items;
    }
}

size_t COpcDemoCatalogue::Count()
{
    // Counts the table rather than the vector, so asking for the size doesn't build the items. The
    // two agree because the vector is made from the whole table.
    return ARRAYSIZE(kPlant);
}

const COpcDemoItem* COpcDemoCatalogue::Find(DWORD hostItemHandle)
{
    // Zero has to be turned away before the subtraction below, where it would wrap to a huge
    // index. With twelve rows, handle 1 is Plant_Area1_Temperature, handle 12 is
    // Plant_Utilities_Energy, and 13 gives null. Inserting a row in the middle shifts the handles
    // of the rows after it.
    if (hostItemHandle == 0 || hostItemHandle > Count()) return nullptr;
    return &Items()[hostItemHandle - 1];
}

void COpcDemoCatalogue::DeclareAttributes()
{
    for (const AttributeDeclaration& attribute : kAttributes)
        OpcHdaCreateAttribute(attribute.id, attribute.dataType, attribute.name, attribute.description);
}

bool COpcDemoCatalogue::DeclareItems()
{
    bool declared = true;
    // Find can't return null here, since the loop stays within 1 to Count(). The create call
    // stands to the left of && so that it runs even after an earlier failure: the remaining items
    // are still declared.
    for (DWORD handle = 1; handle <= Count(); ++handle)
        declared = (OpcHdaCreateItem(Find(handle)->ItemId(), handle) != nullptr) && declared;
    // A single refused item is enough to make this false, even when the others were accepted.
    return declared;
}
