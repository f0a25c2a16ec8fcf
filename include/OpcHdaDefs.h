// Constants of the OPC HDA 1.20 and OPC Common standards that the interface
// definitions (opchda.h, opccomn.h) do not carry: result codes, quality bits
// and flags, asynchronous capability bits, attribute IDs and the names of
// attributes, aggregates and the server category. Every value is fixed by the
// standards.
#pragma once

#include <windows.h>

// ---------------------------------------------------------------------------
// Result codes. All use FACILITY_ITF. The OPC HDA codes live in 0x1000-0x10FF;
// their success codes carry severity 01, the common OPC success codes 00.
// OPC_W_NOFILTER has bit 31 set: FAILED() is true for it despite its name.
// ---------------------------------------------------------------------------
#ifndef OPC_HRESULT
#define OPC_HRESULT(value) ((HRESULT)(value##L))
#endif

// OPC HDA codes.
#ifndef OPC_E_MAXEXCEEDED
#define OPC_E_MAXEXCEEDED               OPC_HRESULT(0xC0041001)
// The group's #ifndef tests only OPC_E_MAXEXCEEDED, so a header that defines that name first must
// bring the whole group with it. OPC_HRESULT pastes the L suffix on (0x40041002 becomes
// 0x40041002L), so its argument has to be a bare literal, not another macro. Bit 31 is clear here,
// so SUCCEEDED() holds, and a caller that cares about an empty answer must compare the code
// itself.
#define OPC_S_NODATA                    OPC_HRESULT(0x40041002)
#define OPC_S_MOREDATA                  OPC_HRESULT(0x40041003)
#define OPC_E_INVALIDAGGREGATE          OPC_HRESULT(0xC0041004)
#define OPC_S_CURRENTVALUE              OPC_HRESULT(0x40041005)
#define OPC_S_EXTRADATA                 OPC_HRESULT(0x40041006)
#define OPC_W_NOFILTER                  OPC_HRESULT(0x80041007)
#define OPC_E_UNKNOWNATTRID             OPC_HRESULT(0xC0041008)
#define OPC_E_NOT_AVAIL                 OPC_HRESULT(0xC0041009)
#define OPC_E_INVALIDDATATYPE           OPC_HRESULT(0xC004100A)
#define OPC_E_DATAEXISTS                OPC_HRESULT(0xC004100B)
#define OPC_E_INVALIDATTRID             OPC_HRESULT(0xC004100C)
#define OPC_E_NODATAEXISTS              OPC_HRESULT(0xC004100D)
// Both edit results are successes distinct from S_OK: a test for hr == S_OK would take a completed
// insert or replace for a failure, while SUCCEEDED() accepts it.
#define OPC_S_INSERTED                  OPC_HRESULT(0x4004100E)
#define OPC_S_REPLACED                  OPC_HRESULT(0x4004100F)
#endif

// Common OPC codes.
#ifndef OPC_E_INVALIDHANDLE
#define OPC_E_INVALIDHANDLE             OPC_HRESULT(0xC0040001)
// Compare the whole HRESULT, not its low byte: this code and OPC_E_INVALIDAGGREGATE (0xC0041004)
// both end in 04 and differ only in bit 12.
#define OPC_E_BADTYPE                   OPC_HRESULT(0xC0040004)
#define OPC_E_PUBLIC                    OPC_HRESULT(0xC0040005)
#define OPC_E_BADRIGHTS                 OPC_HRESULT(0xC0040006)
#define OPC_E_UNKNOWNITEMID             OPC_HRESULT(0xC0040007)
#define OPC_E_INVALIDITEMID             OPC_HRESULT(0xC0040008)
#define OPC_E_INVALIDFILTER             OPC_HRESULT(0xC0040009)
#define OPC_E_UNKNOWNPATH               OPC_HRESULT(0xC004000A)
#define OPC_E_RANGE                     OPC_HRESULT(0xC004000B)
#define OPC_E_DUPLICATENAME             OPC_HRESULT(0xC004000C)
// Severity 00 leaves only the facility in the high word: 0x0004000D is FACILITY_ITF (4) with code
// 0x000D. Bit 30, set in the HDA successes, is clear here, so it cannot serve as a general test
// for an OPC success.
#define OPC_S_UNSUPPORTEDRATE           OPC_HRESULT(0x0004000D)
#define OPC_S_CLAMP                     OPC_HRESULT(0x0004000E)
#define OPC_S_INUSE                     OPC_HRESULT(0x0004000F)
#define OPC_E_INVALIDCONFIGFILE         OPC_HRESULT(0xC0040010)
#define OPC_E_NOTFOUND                  OPC_HRESULT(0xC0040011)
#define OPC_E_INVALID_PID               OPC_HRESULT(0xC0040203)
#endif

// Later additions to the common codes (Data Access, complex data).
#ifndef OPC_E_DEADBANDNOTSET
#define OPC_E_DEADBANDNOTSET            OPC_HRESULT(0xC0040400)
#define OPC_E_DEADBANDNOTSUPPORTED      OPC_HRESULT(0xC0040401)
#define OPC_E_NOBUFFERING               OPC_HRESULT(0xC0040402)
#define OPC_E_INVALIDCONTINUATIONPOINT  OPC_HRESULT(0xC0040403)
// A success between failures: the number follows its neighbours (0x0403, 0x0404, 0x0405) but the
// high word is 0x0004, not 0xC004.
#define OPC_S_DATAQUEUEOVERFLOW         OPC_HRESULT(0x00040404)
#define OPC_E_RATENOTSET                OPC_HRESULT(0xC0040405)
#define OPC_E_NOTSUPPORTED              OPC_HRESULT(0xC0040406)
#define OPCCPX_E_TYPE_CHANGED           OPC_HRESULT(0xC0040407)
#define OPCCPX_E_FILTER_DUPLICATE       OPC_HRESULT(0xC0040408)
#define OPCCPX_E_FILTER_INVALID         OPC_HRESULT(0xC0040409)
#define OPCCPX_E_FILTER_ERROR           OPC_HRESULT(0xC004040A)
#define OPCCPX_S_FILTER_NO_DATA         OPC_HRESULT(0x0004040B)
#endif

// ---------------------------------------------------------------------------
// OPC quality byte (low 16 bits of an HDA quality word): quality in bits 6-7,
// substatus in bits 2-5, limit in bits 0-1.
// ---------------------------------------------------------------------------
#ifndef OPC_QUALITY_MASK
#define OPC_QUALITY_MASK                0xC0
// Quality and substatus together, without the limit. For the byte 0x55, OPC_QUALITY_MASK gives
// 0x40 (uncertain), this mask 0x54 (OPC_QUALITY_EGU_EXCEEDED) and OPC_LIMIT_MASK 0x01 (low).
#define OPC_STATUS_MASK                 0xFC
#define OPC_LIMIT_MASK                  0x03

// Bad is zero, so no bit test finds it: mask with OPC_QUALITY_MASK and compare. It is also what a
// values record reads as when the handler leaves it unfilled, because the allocator zero-fills the
// array.
#define OPC_QUALITY_BAD                 0x00
// This bit is also set in OPC_QUALITY_GOOD (0xC0), so a plain AND with 0x40 would take good values
// for uncertain ones; compare the masked value instead.
#define OPC_QUALITY_UNCERTAIN           0x40
#define OPC_QUALITY_GOOD                0xC0

// Substatuses of bad quality. They step by 4 because the substatus starts at bit 2: 0x20 is
// substatus 8 shifted left by two.
#define OPC_QUALITY_CONFIG_ERROR        0x04
#define OPC_QUALITY_NOT_CONNECTED       0x08
#define OPC_QUALITY_DEVICE_FAILURE      0x0C
#define OPC_QUALITY_SENSOR_FAILURE      0x10
#define OPC_QUALITY_LAST_KNOWN          0x14
#define OPC_QUALITY_COMM_FAILURE        0x18
#define OPC_QUALITY_OUT_OF_SERVICE      0x1C
#define OPC_QUALITY_WAITING_FOR_INITIAL_DATA 0x20

// Substatuses of uncertain quality, with the quality bits already included: 0x44 is 0x40 plus
// substatus 1. The same substatus under bad quality is 0x04, a configuration error, so a substatus
// means nothing without its quality bits.
#define OPC_QUALITY_LAST_USABLE         0x44
#define OPC_QUALITY_SENSOR_CAL          0x50
#define OPC_QUALITY_EGU_EXCEEDED        0x54
#define OPC_QUALITY_SUB_NORMAL          0x58

// Good quality (0xC0) plus substatus 6 (0x18). Comparing a quality byte with OPC_QUALITY_GOOD
// directly would therefore reject it; masking first gives 0xC0.
#define OPC_QUALITY_LOCAL_OVERRIDE      0xD8

// Limits are values of a two-bit field, not independent flags: OPC_LIMIT_CONST is 3, so an AND
// with OPC_LIMIT_LOW or OPC_LIMIT_HIGH is non-zero for it too. Apply OPC_LIMIT_MASK, then compare.
#define OPC_LIMIT_OK                    0x00
#define OPC_LIMIT_LOW                   0x01
#define OPC_LIMIT_HIGH                  0x02
#define OPC_LIMIT_CONST                 0x03
#endif

// ---------------------------------------------------------------------------
// OPC HDA quality flags (high 16 bits of an HDA quality word).
// ---------------------------------------------------------------------------
#ifndef OPCHDA_EXTRADATA
#define OPCHDA_EXTRADATA                0x00010000
// Each flag is a bit of its own above the quality byte, so both fit in one word: OPCHDA_RAW with
// OPC_QUALITY_GOOD is 0x000400C0. Code that wants only the quality must mask the flags away before
// comparing.
#define OPCHDA_INTERPOLATED             0x00020000
#define OPCHDA_RAW                      0x00040000
#define OPCHDA_CALCULATED               0x00080000
#define OPCHDA_NOBOUND                  0x00100000
// With no quality bits set the word is 0x00200000, whose low part reads as OPC_QUALITY_BAD; only
// the flag tells missing data from a bad value.
#define OPCHDA_NODATA                   0x00200000
#define OPCHDA_DATALOST                 0x00400000
#define OPCHDA_CONVERSION               0x00800000
// This flag lies in the top byte, so a mask of 0x00FF0000 would lose it; the flag mask has to
// cover the high 16 bits.
#define OPCHDA_PARTIAL                  0x01000000
#endif

// ---------------------------------------------------------------------------
// Capability bits of the asynchronous edits, beside the synchronous ones of
// OPCHDA_UPDATECAPABILITIES and OPCHDA_ANNOTATIONCAPABILITIES in opchda.h.
// ---------------------------------------------------------------------------
#ifndef OPCHDA_ASYNCINSERTCAP
#define OPCHDA_ASYNCINSERTCAP           0x00000020
// Each asynchronous edit bit is its synchronous counterpart shifted left by five: replace is 0x02
// there and 0x40 here. Both kinds can thus be reported in one capability word.
#define OPCHDA_ASYNCREPLACECAP          0x00000040
#define OPCHDA_ASYNCINSERTREPLACECAP    0x00000080
#define OPCHDA_ASYNCDELETERAWCAP        0x00000100
#define OPCHDA_ASYNCDELETEATTIMECAP     0x00000200
#endif
#ifndef OPCHDA_ASYNCREADANNOTATIONCAP
// Annotation capabilities form a separate word, where the shift is two: read is 0x01 synchronous
// and 0x04 asynchronous. In the update word 0x04 means something else, so the two sets must not be
// mixed.
#define OPCHDA_ASYNCREADANNOTATIONCAP   0x00000004
#define OPCHDA_ASYNCINSERTANNOTATIONCAP 0x00000008
#endif

// ---------------------------------------------------------------------------
// Standard attribute IDs and names.
// ---------------------------------------------------------------------------
#ifndef OPCHDA_DATA_TYPE
#define OPCHDA_DATA_TYPE                0x01
// Attribute IDs are consecutive numbers, not bits: 0x03 is an attribute of its own, not 0x01 with
// 0x02. An attributes handler puts one in each record's tag; 0, the tag of an unfilled record, is
// none of them.
#define OPCHDA_DESCRIPTION              0x02
#define OPCHDA_ENG_UNITS                0x03
#define OPCHDA_STEPPED                  0x04
#define OPCHDA_ARCHIVING                0x05
#define OPCHDA_DERIVE_EQUATION          0x06
#define OPCHDA_NODE_NAME                0x07
#define OPCHDA_PROCESS_NAME             0x08
#define OPCHDA_SOURCE_NAME              0x09
#define OPCHDA_SOURCE_TYPE              0x0A
#define OPCHDA_NORMAL_MAXIMUM           0x0B
#define OPCHDA_NORMAL_MINIMUM           0x0C
#define OPCHDA_ITEMID                   0x0D
#define OPCHDA_MAX_TIME_INT             0x0E
#define OPCHDA_MIN_TIME_INT             0x0F
#define OPCHDA_EXCEPTION_DEV            0x10
#define OPCHDA_EXCEPTION_DEV_TYPE       0x11
#define OPCHDA_HIGH_ENTRY_LIMIT         0x12
#define OPCHDA_LOW_ENTRY_LIMIT          0x13
#endif

#ifndef OPCHDA_ATTRNAME_DATA_TYPE
// The names run in the order of the IDs, 0x01 to 0x13, but nothing in the code ties the two lists
// together, so a change to one has to be matched by hand in the other.
#define OPCHDA_ATTRNAME_DATA_TYPE           L"Data Type"
#define OPCHDA_ATTRNAME_DESCRIPTION         L"Description"
#define OPCHDA_ATTRNAME_ENG_UNITS           L"Eng Units"
#define OPCHDA_ATTRNAME_STEPPED             L"Stepped"
#define OPCHDA_ATTRNAME_ARCHIVING           L"Archiving"
#define OPCHDA_ATTRNAME_DERIVE_EQUATION     L"Derive Equation"
#define OPCHDA_ATTRNAME_NODE_NAME           L"Node Name"
#define OPCHDA_ATTRNAME_PROCESS_NAME        L"Process Name"
#define OPCHDA_ATTRNAME_SOURCE_NAME         L"Source Name"
#define OPCHDA_ATTRNAME_SOURCE_TYPE         L"Source Type"
#define OPCHDA_ATTRNAME_NORMAL_MAXIMUM      L"Normal Maximum"
#define OPCHDA_ATTRNAME_NORMAL_MINIMUM      L"Normal Minimum"
#define OPCHDA_ATTRNAME_ITEMID              L"ItemID"
#define OPCHDA_ATTRNAME_MAX_TIME_INT        L"Max Time Interval"
#define OPCHDA_ATTRNAME_MIN_TIME_INT        L"Min Time Interval"
#define OPCHDA_ATTRNAME_EXCEPTION_DEV       L"Exception Deviation"
// The text keeps "Dev" where the name above spells out "Deviation", so a display name cannot be
// derived from its macro or made uniform without changing what clients see.
#define OPCHDA_ATTRNAME_EXCEPTION_DEV_TYPE  L"Exception Dev Type"
#define OPCHDA_ATTRNAME_HIGH_ENTRY_LIMIT    L"High Entry Limit"
#define OPCHDA_ATTRNAME_LOW_ENTRY_LIMIT     L"Low Entry Limit"
#endif

// ---------------------------------------------------------------------------
// Standard aggregate names. The IDs are the OPCHDA_AGGREGATE enum of opchda.h.
// ---------------------------------------------------------------------------
#ifndef OPCHDA_AGGRNAME_INTERPOLATIVE
#define OPCHDA_AGGRNAME_INTERPOLATIVE       L"Interpolative"
#define OPCHDA_AGGRNAME_TOTAL               L"Total"
#define OPCHDA_AGGRNAME_AVERAGE             L"Average"
// The benchmark's processed read asks for this aggregate by its ID, OPCHDA_TIMEAVERAGE; the name
// plays no part in the request.
#define OPCHDA_AGGRNAME_TIMEAVERAGE         L"Time Average"
#define OPCHDA_AGGRNAME_COUNT               L"Count"
#define OPCHDA_AGGRNAME_STDEV               L"Standard Deviation"
// "Minimum" is a prefix of this name, as "Maximum" is of its counterpart, so a lookup by name must
// compare whole strings.
#define OPCHDA_AGGRNAME_MINIMUMACTUALTIME   L"Minimum Actual Time"
#define OPCHDA_AGGRNAME_MINIMUM             L"Minimum"
#define OPCHDA_AGGRNAME_MAXIMUMACTUALTIME   L"Maximum Actual Time"
#define OPCHDA_AGGRNAME_MAXIMUM             L"Maximum"
#define OPCHDA_AGGRNAME_START               L"Start"
#define OPCHDA_AGGRNAME_END                 L"End"
#define OPCHDA_AGGRNAME_DELTA               L"Delta"
#define OPCHDA_AGGRNAME_REGSLOPE            L"Regression Line Slope"
#define OPCHDA_AGGRNAME_REGCONST            L"Regression Line Constant"
#define OPCHDA_AGGRNAME_REGDEV              L"Regression Line Error"
#define OPCHDA_AGGRNAME_VARIANCE            L"Variance"
#define OPCHDA_AGGRNAME_RANGE               L"Range"
#define OPCHDA_AGGRNAME_DURATIONGOOD        L"Duration Good"
#define OPCHDA_AGGRNAME_DURATIONBAD         L"Duration Bad"
#define OPCHDA_AGGRNAME_PERCENTGOOD         L"Percent Good"
#define OPCHDA_AGGRNAME_PERCENTBAD          L"Percent Bad"
#define OPCHDA_AGGRNAME_WORSTQUALITY        L"Worst Quality"
#define OPCHDA_AGGRNAME_ANNOTATIONS         L"Annotations"
#endif

// Description of the HDA 1.0 server category (its ID is CATID_OPCHDAServer10).
#ifndef OPC_CATEGORY_DESCRIPTION_HDA10
#define OPC_CATEGORY_DESCRIPTION_HDA10      L"OPC History Data Access Servers Version 1.0"
#endif
