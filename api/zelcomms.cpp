// The exported functions: check the handle, forward to the exchange context,
// and keep every exception inside the library.
#include "api/zelcomms.h"

#include <new>

#include "comms/soap_comms.h"

namespace {

// An exception that escaped an exchange step (exhausted memory, or a C++
// caller's callback that threw): record it as the step's failure so that the
// context stays consistent, and report 0.
int32_t failStep(SOAP_comms *context, int32_t errorNumber) noexcept {
    try {
        try {
            throw;
        } catch (const std::bad_alloc &) {
            context->noteOutOfMemory();
        } catch (...) {
        }
        return context->setError(errorNumber);
    } catch (...) {
        context->lastError = errorNumber;
        context->status = ZEL_COMMS_FAILED;
        return 0;
    }
}

} // namespace

extern "C" {

ZELCOMMS_EXTERN int32_t zelCommsOpenContext(const char *targetDescription,
                                            zelCommsContext **context,
                                            zelCommsStatusCallback statusCallback, void *userData) {
    if (context == nullptr)
        return ZEL_COMMS_ERR_NO_CONTEXT;
    try {
        SOAP_comms *created = new SOAP_comms(targetDescription, statusCallback, userData);
        *context = created;
        return created->status;
    } catch (...) {
        // No context could be made (allocation failed): nothing to close.
        *context = nullptr;
        return ZEL_COMMS_FAILED;
    }
}

ZELCOMMS_EXTERN int32_t zelCommsCloseContext(zelCommsContext *context) {
    if (context == nullptr)
        return ZEL_COMMS_ERR_NO_CONTEXT;
    try {
        context->close();
    } catch (...) {
        // The context goes away all the same.
    }
    delete context;
    return ZEL_COMMS_CLOSED;
}

ZELCOMMS_EXTERN int32_t zelCommsSendRequest(zelCommsContext *context, int32_t requestType,
                                            const char *requestText, const char **textSlot,
                                            uint8_t block) {
    if (context == nullptr)
        return ZEL_COMMS_ERR_NO_CONTEXT;
    int32_t step = ZEL_COMMS_ERR_CONNECTION;
    try {
        context->textSlot = textSlot;
        const int32_t connected = context->connect();
        if (connected != ZEL_COMMS_CONNECTED)
            return connected;
        if (requestType < ZEL_COMMS_REQUEST_ACTIVATE || requestType > ZEL_COMMS_REQUEST_GENERAL)
            return ZEL_COMMS_ERR_REQUEST_TYPE;
        step = ZEL_COMMS_ERR_REQUEST;
        return context->sendRequest(requestType, requestText, block != 0);
    } catch (...) {
        return failStep(context, step);
    }
}

ZELCOMMS_EXTERN int32_t zelCommsPollForResponse(zelCommsContext *context) {
    if (context == nullptr)
        return ZEL_COMMS_ERR_NO_CONTEXT;
    try {
        return context->poll();
    } catch (...) {
        return failStep(context, ZEL_COMMS_ERR_RECEIVE);
    }
}

ZELCOMMS_EXTERN int32_t zelCommsReceiveResponse(zelCommsContext *context) {
    if (context == nullptr)
        return ZEL_COMMS_ERR_NO_CONTEXT;
    try {
        return context->receive();
    } catch (...) {
        return failStep(context, ZEL_COMMS_ERR_RECEIVE);
    }
}

ZELCOMMS_EXTERN void zelCommsCancelPolling(zelCommsContext *context) {
    if (context != nullptr)
        context->cancelRequested = true;
}

ZELCOMMS_EXTERN int32_t zelCommsGetStatus(zelCommsContext *context) {
    return context != nullptr ? context->status : ZEL_COMMS_ERR_NO_CONTEXT;
}

ZELCOMMS_EXTERN int32_t zelCommsGetLastError(zelCommsContext *context) {
    return context != nullptr ? context->lastError : ZEL_COMMS_ERR_NO_CONTEXT;
}

ZELCOMMS_EXTERN const char *zelCommsGetFault(zelCommsContext *context) {
    if (context == nullptr)
        return nullptr;
    try {
        return context->getFault();
    } catch (...) {
        return nullptr; // no memory for the document
    }
}

ZELCOMMS_EXTERN int32_t zelCommsGetPollInterval(zelCommsContext *context) {
    return context != nullptr ? context->pollInterval : ZEL_COMMS_DEFAULT_POLL_INTERVAL;
}

ZELCOMMS_EXTERN const char *zelCommsGetRecvData(zelCommsContext *context) {
    if (context == nullptr || context->status == ZEL_COMMS_FAILED || context->textSlot == nullptr)
        return nullptr;
    return *context->textSlot;
}

} // extern "C"
