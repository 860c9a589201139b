/*
 * zelcomms: carries opaque request texts to the activation service and brings
 * the response texts back.
 *
 * This header is the whole public interface. It is plain C; every number the
 * library returns or records is one of the constants below, with a fixed value
 * that never changes.
 *
 * Threads: on Linux the library starts no threads and takes no locks. The
 * Windows DLL makes the blocking network calls of a context on a worker thread
 * of that context, which the calling thread waits for (a lock of the context
 * guards the hand-over), so that a call ends at its time bound however the
 * network behaves; a call given up there goes on alone on its worker until the
 * network lets it return, and at most 8 such workers live in a process (past
 * them a new call fails at once, with a detail that names the limit).
 * A context must be used by one thread at a time, with one exception:
 * zelCommsCancelPolling() sets an atomic flag and may be called from any thread
 * (a user interface cancelling a running poll, a signal handler's thread) while
 * a poll runs.
 */
#ifndef ZELCOMMS_H
#define ZELCOMMS_H

#include <stdint.h>

/* The version of this header and of the library it comes with (the build keeps
 * them equal to the project's version). */
#define ZELCOMMS_VERSION_MAJOR 0
#define ZELCOMMS_VERSION_MINOR 1
#define ZELCOMMS_VERSION_PATCH 0
#define ZELCOMMS_VERSION "0.1.0" /**< "MAJOR.MINOR.PATCH" */

#if defined(_WIN32)
#if defined(ZELCOMMS_BUILDING)
#define ZELCOMMS_EXTERN __declspec(dllexport)
#else
#define ZELCOMMS_EXTERN __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define ZELCOMMS_EXTERN __attribute__((visibility("default")))
#else
#define ZELCOMMS_EXTERN
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** An exchange context. Opaque: obtained from zelCommsOpenContext(). */
typedef struct SOAP_comms zelCommsContext;

/**
 * Status callback: told of every status change of a context, synchronously,
 * on the thread of the call that changes the status. It may call the
 * accessors and zelCommsCancelPolling() on the context; it must not call
 * zelCommsSendRequest(), zelCommsPollForResponse(), zelCommsReceiveResponse()
 * or zelCommsCloseContext() on it.
 * @param userData  the pointer given to zelCommsOpenContext(), unchanged
 * @param oldStatus the status before the change
 * @param newStatus the status the change leads to
 * @return 1 to cancel the exchange (the status becomes ZEL_COMMS_CANCELLED
 *         instead, unless the change is to ZEL_COMMS_FAILED); any other value
 *         lets the change stand.
 */
typedef int32_t (*zelCommsStatusCallback)(void *userData, int32_t oldStatus, int32_t newStatus);

/* Status values (zelCommsGetStatus, and what most calls return). */
#define ZEL_COMMS_FAILED 0               /**< an error was recorded */
#define ZEL_COMMS_CREATED 2              /**< seen only as oldStatus of the first change */
#define ZEL_COMMS_CANCELLED 3            /**< the callback answered 1 at a change */
#define ZEL_COMMS_OPENED 6               /**< target description read, context ready */
#define ZEL_COMMS_CONNECTED 7            /**< the connect operation succeeded */
#define ZEL_COMMS_AWAITING_RESPONSE 8    /**< request delivered, response to be fetched */
#define ZEL_COMMS_POLLING 9              /**< a poll is running */
#define ZEL_COMMS_NO_RESPONSE 10         /**< the receive found no response yet */
#define ZEL_COMMS_RESPONSE_RECEIVED 11   /**< response text in the text slot */

/* Error numbers (zelCommsGetLastError). Recording one moves the status to 0;
 * it stays until the next error is recorded. */
#define ZEL_COMMS_ERR_NONE 0        /**< no error since the context was created */
#define ZEL_COMMS_ERR_TARGET 30     /**< target description missing or not readable */
#define ZEL_COMMS_ERR_RECEIVE 31    /**< the receive-data operation failed */
#define ZEL_COMMS_ERR_REQUEST 32    /**< the request operation failed */
#define ZEL_COMMS_ERR_CONNECTION 34 /**< the connect or disconnect operation failed */

/* Results that are returned and never recorded. */
#define ZEL_COMMS_CLOSED 1              /**< zelCommsCloseContext(), always */
#define ZEL_COMMS_ERR_REQUEST_TYPE 33   /**< request type outside 0 to 3 */
#define ZEL_COMMS_ERR_NO_CONTEXT 36     /**< null context (or null out-pointer at open) */

/** Poll interval of a context whose target description names none. */
#define ZEL_COMMS_DEFAULT_POLL_INTERVAL 1

/* Request types (second argument of zelCommsSendRequest). */
#define ZEL_COMMS_REQUEST_ACTIVATE 0 /**< carried by zelActivateRequest */
#define ZEL_COMMS_REQUEST_RETURN 1   /**< carried by zelReturnRequest */
#define ZEL_COMMS_REQUEST_REPAIR 2   /**< carried by zelRepairRequest */
#define ZEL_COMMS_REQUEST_GENERAL 3  /**< carried by zelRequest */

/**
 * Opens a context from an XML target description (URI, Timeout, PollInterval,
 * ProxyDetails with Port, Host, Userid, Passwd). The text is copied.
 * @param targetDescription the target description; may be null (error 30)
 * @param context           out: receives the handle, also when reading failed;
 *                          every handle stored must be closed
 * @param statusCallback    may be null; active from the first change (2 to 6)
 * @param userData          passed back to every callback
 * @return 6 (opened), 3 (callback cancelled the change to 6), 0 (error 30),
 *         36 for a null out-pointer (nothing created, no callback). When the
 *         context cannot be allocated, a null handle is stored and 0 returned.
 */
ZELCOMMS_EXTERN int32_t zelCommsOpenContext(const char *targetDescription,
                                            zelCommsContext **context,
                                            zelCommsStatusCallback statusCallback, void *userData);

/**
 * Disconnects (if the context connected) and destroys the context. A failing
 * disconnect is reported to the callback and the text slot as error 34 before
 * the function returns. Every text handed out by the context ends here.
 * @return 1 always; 36 for a null handle.
 */
ZELCOMMS_EXTERN int32_t zelCommsCloseContext(zelCommsContext *context);

/**
 * Sends one request text: connects once per context, then calls the service
 * operation of the request type.
 * @param requestType one of ZEL_COMMS_REQUEST_*; others give 33 after the
 *                    connect step, with nothing recorded
 * @param requestText the request (UTF-8, copied); null is sent as the empty
 *                    text
 * @param textSlot    address of the caller's variable that receives the
 *                    response text or the fault text from this and every later
 *                    call on the context, until the next send replaces it;
 *                    null for none. The texts written there are owned by the
 *                    context: the response text stays valid until the next
 *                    send, poll or receive; the fault text until the next
 *                    recorded error; neither survives zelCommsCloseContext().
 * @param block       passed to the service unchanged (non-zero is true)
 * @return 11, 8, 3, 0 (error 34 or 32), 33, or 36. Should memory run out
 *         while copying the request, the call fails as the request step (0,
 *         error 32).
 */
ZELCOMMS_EXTERN int32_t zelCommsSendRequest(zelCommsContext *context, int32_t requestType,
                                            const char *requestText, const char **textSlot,
                                            uint8_t block);

/**
 * One poll: the status becomes 9, one receive-data operation runs.
 * @return 11 (response in the text slot), 9 (nothing yet; status is then 10),
 *         0 (error 31), 3 (cancelled during this poll), or 36.
 */
ZELCOMMS_EXTERN int32_t zelCommsPollForResponse(zelCommsContext *context);

/**
 * One receive-data operation without the poll's status 9 and cancel check.
 * @return 11, 10, 0 (error 31), 3, or 36.
 */
ZELCOMMS_EXTERN int32_t zelCommsReceiveResponse(zelCommsContext *context);

/**
 * Asks a running poll to return 3. Each poll clears the flag when it starts,
 * so a flag set between polls has no effect. Safe to call from another thread.
 */
ZELCOMMS_EXTERN void zelCommsCancelPolling(zelCommsContext *context);

/** @return the current status; 36 for a null handle. */
ZELCOMMS_EXTERN int32_t zelCommsGetStatus(zelCommsContext *context);

/** @return the last recorded error number (0 if none); 36 for a null handle. */
ZELCOMMS_EXTERN int32_t zelCommsGetLastError(zelCommsContext *context);

/**
 * Builds the XML fault document describing the failure of a context.
 * @return the document, owned by the context and valid until the next call
 *         that builds one or until the context is closed; null when the status
 *         is not 0 or the handle is null.
 */
ZELCOMMS_EXTERN const char *zelCommsGetFault(zelCommsContext *context);

/** @return the target description's PollInterval (seconds), else 1; 1 for a null handle. */
ZELCOMMS_EXTERN int32_t zelCommsGetPollInterval(zelCommsContext *context);

/**
 * @return the value the registered text slot holds now (owned by the
 *         context, see zelCommsSendRequest); null when the status is 0, no
 *         text slot is registered, or the handle is null.
 */
ZELCOMMS_EXTERN const char *zelCommsGetRecvData(zelCommsContext *context);

#ifdef __cplusplus
}
#endif

#endif /* ZELCOMMS_H */
