// The exported functions: check the handle, forward to the exchange context,
// and keep every exception inside the library.
#include "api/zelcomms.h"

#include "comms/soap_comms.h"

extern "C" {

ZELCOMMS_EXTERN int32_t zelCommsOpenContext(const char *targetDescription,
                                            zelCommsContext **context,
                                            zelCommsStatusCallback statusCallback, void *userData) {
    if (context == nullptr)
        return ZEL_COMMS_ERR_NO_CONTEXT;
    try {
        SOAP_comms *created = new SOAP_comms(targetDescription, statusCallback, userData);
        *context = created;
        return created->currentStatus();
    } catch (...) {
        // No context could be made (allocation failed): nothing to close.
        *context = nullptr;
        return ZEL_COMMS_FAILED;
    }
}

ZELCOMMS_EXTERN int32_t zelCommsCloseContext(zelCommsContext *context) {
    if (context == nullptr)
        return ZEL_COMMS_ERR_NO_CONTEXT;
    // close() runs while the object is still whole, because it may report a failing disconnect.
    // Its exceptions stop here so that the delete below is reached.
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
        context->useTextSlot(textSlot);
        const int32_t connected = context->connect();
        if (connected != ZEL_COMMS_CONNECTED)
            return connected;
        if (requestType < ZEL_COMMS_REQUEST_ACTIVATE || requestType > ZEL_COMMS_REQUEST_GENERAL)
            return ZEL_COMMS_ERR_REQUEST_TYPE;
        step = ZEL_COMMS_ERR_REQUEST;
        return context->sendRequest(requestType, requestText, block != 0);
    } catch (...) {
        return context->failStep(step);
    }
}

ZELCOMMS_EXTERN int32_t zelCommsPollForResponse(zelCommsContext *context) {
    if (context == nullptr)
        return ZEL_COMMS_ERR_NO_CONTEXT;
    try {
        return context->poll();
    } catch (...) {
        return context->failStep(ZEL_COMMS_ERR_RECEIVE);
    }
}

ZELCOMMS_EXTERN int32_t zelCommsReceiveResponse(zelCommsContext *context) {
    if (context == nullptr)
        return ZEL_COMMS_ERR_NO_CONTEXT;
    try {
        return context->receive();
    } catch (...) {
        return context->failStep(ZEL_COMMS_ERR_RECEIVE);
    }
}

ZELCOMMS_EXTERN void zelCommsCancelPolling(zelCommsContext *context) {
    if (context != nullptr)
        context->requestCancel();
}

ZELCOMMS_EXTERN int32_t zelCommsGetStatus(zelCommsContext *context) {
    return context != nullptr ? context->currentStatus() : ZEL_COMMS_ERR_NO_CONTEXT;
}

ZELCOMMS_EXTERN int32_t zelCommsGetLastError(zelCommsContext *context) {
    return context != nullptr ? context->lastErrorNumber() : ZEL_COMMS_ERR_NO_CONTEXT;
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
    return context != nullptr ? context->pollIntervalSeconds() : ZEL_COMMS_DEFAULT_POLL_INTERVAL;
}

ZELCOMMS_EXTERN const char *zelCommsGetRecvData(zelCommsContext *context) {
    return context != nullptr ? context->recvData() : nullptr;
}

} // extern "C"
