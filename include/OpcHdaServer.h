/*
 * OpcHdaServer.h
 *
 * The host interface of opchda.dll: a host program that keeps historical data
 * links against this DLL, declares its attributes and items, registers the
 * handlers through which the library asks it for data, and then hands a thread
 * to the library, which from then on serves OPC HDA clients through COM.
 *
 * Plain C, cdecl, 32-bit. Strings are null-terminated UTF-16 that the library
 * only reads. Times are FILETIME values (100-ns ticks since 1601-01-01 UTC)
 * carried as unsigned 64-bit numbers.
 *
 * Calling order (a call out of this order does nothing, or returns null or a
 * failure code):
 *   1. OpcHdaRegisterValuesHandler / OpcHdaRegisterAttributesHandler /
 *      OpcHdaRegisterUpdateHandler / OpcHdaRegisterAnnotationHandler and
 *      OpcHdaSetProcessedFixedMode: any time,
 *      before or after OpcHdaInitialize; a new handler serves the next request.
 *   2. OpcHdaCreateAttribute for every attribute: before or after
 *      OpcHdaInitialize, but before step 5.
 *   3. OpcHdaInitialize: reads the configuration file and starts the
 *      historian. A non-zero result means the library cannot serve; it has
 *      said why on standard error, and the host should exit with that code.
 *   4. OpcHdaCreateItem for every item (OpcHdaDeleteItem withdraws one from
 *      browsing): only after OpcHdaInitialize, which creates what holds them.
 *   5. OpcHdaStart (blocks until the server shuts down; return its result
 *      from main) or OpcHdaStartThreaded. An installer may call
 *      OpcHdaRegister or OpcHdaUnregister instead and exit.
 *
 * Exit codes: the lifecycle exports return 0 (S_OK) or an HRESULT, meant as
 * the process's exit code. The command-line switches -regserver, -service and
 * -unregserver return their registration's result through OpcHdaStart. A
 * configuration file that is missing, not well-formed, not a <Configuration>
 * document or without a whole SelfRegInfo section gives OPCHDA_E_CONFIGURATION
 * from OpcHdaInitialize and every later lifecycle call, after one line on
 * standard error naming the file and what is wrong (as a service: the
 * Application event log and the service's stopped status). A lifecycle call
 * before OpcHdaInitialize, a second start or a call after the run has ended
 * gives E_UNEXPECTED. Hosts written when these exports returned nothing keep
 * working: under cdecl the result is simply not read.
 */
#ifndef OPCHDASERVER_H
#define OPCHDASERVER_H

#include <stddef.h>
#include <windows.h>
#include <oaidl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's own sources define OPCHDA_EXPORTS; programs that link the
 * library's static core instead of the DLL define OPCHDA_STATIC. */
#if defined(OPCHDA_EXPORTS) || defined(OPCHDA_STATIC)
#define OPCHDA_API
#else
#define OPCHDA_API __declspec(dllimport)
#endif

#define OPCHDA_CALL __cdecl

/* ---- records ------------------------------------------------------------ */

/*
 * One record of a handler's answer, 32 bytes.
 *   values handler:     tag = quality word (OPC quality in the low 16 bits,
 *                       OPC HDA flags in the high 16), timestamp = time of the value
 *   attributes handler: tag = attribute ID, timestamp = time from which the
 *                       attribute value holds
 * The library copies each value; it frees the array but does not clear the
 * VARIANTs inside it, which stay the host's.
 */
typedef struct OpcHdaRecord
{
    DWORD    tag;
    DWORD    reserved;
    FILETIME timestamp;
    VARIANT  value;
} OpcHdaRecord;

/* Compile-time layout checks (C and C++ alike). */
typedef char OpcHdaRecordSizeIs32[(sizeof(OpcHdaRecord) == 32) ? 1 : -1];
typedef char OpcHdaRecordTimestampAt8[(offsetof(OpcHdaRecord, timestamp) == 8) ? 1 : -1];
typedef char OpcHdaRecordValueAt16[(offsetof(OpcHdaRecord, value) == 16) ? 1 : -1];

/* ---- handler protocol --------------------------------------------------- */

/*
 * The allocator the library passes to every handler call. Returns an array of
 * count records and sets *countVariable to count, or returns null: for a
 * negative count, for a second allocation in the same call, for 2^27 records
 * or more, and when memory runs out. A count of 0 gives a valid empty array.
 * The handler may lower *countVariable afterwards to return fewer records; it
 * must never raise it.
 */
typedef OpcHdaRecord* (OPCHDA_CALL *OpcHdaRecordAllocator)(LONG count, LONG* countVariable);

/*
 * Values handler: the raw values of one item between start and end (start may
 * be later than end for a read in reverse order), in ascending time order.
 * A time of 0 means the client left that end open: serve from the earliest or
 * up to the latest value the host keeps, as the other end requires.
 * Returns null or the array the allocator handed out in this call; the library
 * frees it. Records earlier than one already delivered are ignored.
 */
typedef OpcHdaRecord* (OPCHDA_CALL *OpcHdaValuesHandler)(DWORD hostItemHandle,
                                                         ULONGLONG start,
                                                         ULONGLONG end,
                                                         OpcHdaRecordAllocator allocator,
                                                         LONG* countVariable);

/* Attributes handler: the attribute values of one item, same protocol. */
typedef OpcHdaRecord* (OPCHDA_CALL *OpcHdaAttributesHandler)(DWORD hostItemHandle,
                                                             ULONGLONG start,
                                                             ULONGLONG end,
                                                             OpcHdaRecordAllocator allocator,
                                                             LONG* countVariable);

/* Edit kinds of the update handler: 1..4 equal OPCHDA_INSERT..OPCHDA_DELETE. */
#define OPCHDA_HOST_INSERT        1
#define OPCHDA_HOST_REPLACE       2
#define OPCHDA_HOST_INSERTREPLACE 3
#define OPCHDA_HOST_DELETE        4
#define OPCHDA_HOST_DELETERAW     5

/*
 * Update handler (optional): one value update or deletion a client asked for.
 * For inserts and replaces, timestampOrStart is the value's time and end is 0;
 * for a delete at a time, value is null and quality 0; for a raw delete of
 * [start, end], value is null and quality 0. The HRESULT is passed on to the
 * client as the item's code. Without an update handler every update and
 * delete fails with E_NOTIMPL.
 */
typedef HRESULT (OPCHDA_CALL *OpcHdaUpdateHandler)(DWORD hostItemHandle,
                                                   DWORD editKind,
                                                   ULONGLONG timestampOrStart,
                                                   ULONGLONG end,
                                                   const VARIANT* value,
                                                   DWORD quality);

/* Operations of the annotation handler. */
#define OPCHDA_HOST_READANNOTATIONS   1
#define OPCHDA_HOST_INSERTANNOTATIONS 2

/* One annotation: the time it is about, when it was made, its text and the
 * user who made it (null or empty: none). The strings belong to whoever
 * passes the annotation and are valid for that call only. */
typedef struct OpcHdaAnnotation
{
    FILETIME     timestamp;
    FILETIME     annotationTime;
    const WCHAR* text;
    const WCHAR* user;
} OpcHdaAnnotation;

/* Hands one annotation of a read to the library, which copies it. S_OK to go
 * on; a failure (OPC_E_MAXEXCEEDED past 10000 annotations or for a text of
 * more than 1024 or a user of more than 256 characters, E_OUTOFMEMORY) means
 * the read has failed with that code: stop and return. */
typedef HRESULT (OPCHDA_CALL *OpcHdaAnnotationSink)(void* readContext, const OpcHdaAnnotation* annotation);

/*
 * Annotation handler (optional): the host keeps the annotations clients make,
 * and its answers are what clients see. Without one the library keeps them in
 * a journal file beside the configuration file.
 *   OPCHDA_HOST_INSERTANNOTATIONS: store the count annotations (all stamped
 *     start, which equals end) of one client request for the item, all or
 *     none; the HRESULT is the item's code for the client. sink is null.
 *   OPCHDA_HOST_READANNOTATIONS: call sink(readContext, ...) for every
 *     annotation of the item stamped within [start, end] (start <= end, both
 *     inclusive), then return S_OK or the item's failure; annotations is null
 *     and count 0. The library puts them in time order (equal times keep the
 *     order given) and in the direction the client asked for.
 */
typedef HRESULT (OPCHDA_CALL *OpcHdaAnnotationHandler)(DWORD hostItemHandle,
                                                       DWORD operation,
                                                       ULONGLONG start,
                                                       ULONGLONG end,
                                                       const OpcHdaAnnotation* annotations,
                                                       DWORD count,
                                                       OpcHdaAnnotationSink sink,
                                                       void* readContext);

/* An item the library created; opaque to the host. */
typedef struct OpcHdaItemObject* OpcHdaItemRef;

/* ---- exports ------------------------------------------------------------ */

/* The configuration file beside the executable cannot name the server
 * (ERROR_BAD_CONFIGURATION as an HRESULT). */
#define OPCHDA_E_CONFIGURATION ((HRESULT)0x8007064AL)

/* Creates the server module and the historian: 0 when the library can serve,
 * otherwise the failure (already reported on standard error). A second call
 * changes nothing and returns the first one's result. */
OPCHDA_API int OPCHDA_CALL OpcHdaInitialize(void);

/* Writes or removes the server's registry entries: S_OK, SELFREG_E_CLASS for a
 * registration that failed (and left nothing behind), or the initialisation's
 * failure. */
OPCHDA_API HRESULT OPCHDA_CALL OpcHdaRegister(void);
OPCHDA_API HRESULT OPCHDA_CALL OpcHdaUnregister(void);

/* Replace the handler; null removes it. */
OPCHDA_API void OPCHDA_CALL OpcHdaRegisterValuesHandler(OpcHdaValuesHandler handler);
OPCHDA_API void OPCHDA_CALL OpcHdaRegisterAttributesHandler(OpcHdaAttributesHandler handler);
OPCHDA_API void OPCHDA_CALL OpcHdaRegisterUpdateHandler(OpcHdaUpdateHandler handler);
OPCHDA_API void OPCHDA_CALL OpcHdaRegisterAnnotationHandler(OpcHdaAnnotationHandler handler);

/* Processed reads in fixed mode; only the low byte counts (non-zero = on). */
OPCHDA_API void OPCHDA_CALL OpcHdaSetProcessedFixedMode(int flag);

/* Declares an attribute the host serves; may be called before OpcHdaInitialize. */
OPCHDA_API void OPCHDA_CALL OpcHdaCreateAttribute(DWORD attributeId,
                                                  VARTYPE dataType,
                                                  const WCHAR* name,
                                                  const WCHAR* description);

/* Declares an item; null when the library is not initialised. */
OPCHDA_API OpcHdaItemRef OPCHDA_CALL OpcHdaCreateItem(const WCHAR* itemId, DWORD hostItemHandle);

/* Withdraws an item (and the items below its path) from browsing. */
OPCHDA_API void OPCHDA_CALL OpcHdaDeleteItem(const WCHAR* itemId);

/* Runs the server in the calling thread until it shuts down, or performs the
 * command line's switch; returns the process's exit code: 0 after a normal
 * shutdown, the registration's HRESULT for a switch, the initialisation's
 * failure, or E_UNEXPECTED when no start is allowed now. */
OPCHDA_API int OPCHDA_CALL OpcHdaStart(void);

/* Runs the server in a new thread; the caller owns and closes the handle, and
 * the thread's exit code is what OpcHdaStart would return. Null when the
 * thread cannot be created or the server cannot run. */
OPCHDA_API HANDLE OPCHDA_CALL OpcHdaStartThreaded(void);

#ifdef __cplusplus
}
#endif

#endif /* OPCHDASERVER_H */
