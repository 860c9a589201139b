// The target description, through the public functions: open, status, last
// error, poll interval, fault document, close. Opening never sends anything,
// so any text can be tried.
#include <cstring>
#include <string>

#include "api/zelcomms.h"
#include "fuzz_support.h"

namespace {

constexpr char kFaultStart[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ZelFault xmlns=\"";
constexpr char kTargetFault[] =
    "<FaultId>30</FaultId><FaultCode>Target fault</FaultCode><FaultString>";
constexpr char kFaultEnd[] = "</FaultString></ZelFault>";

struct Calls {
    int count = 0;
    int32_t lastOld = -1, lastNew = -1;
    bool cancel = false;
};

int32_t onStatus(void *user, int32_t oldStatus, int32_t newStatus) {
    auto *calls = static_cast<Calls *>(user);
    ++calls->count;
    calls->lastOld = oldStatus;
    calls->lastNew = newStatus;
    return calls->cancel ? 1 : 0;
}

bool endsWith(const std::string &s, const char *suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The text ends at its first NUL, as a C caller's would.
    const std::string text(reinterpret_cast<const char *>(data), size);
    Calls calls;
    // A callback that cancels on every third length, and none on every
    // seventh, so that all three kinds of opening are reached.
    calls.cancel = size % 3 == 0;
    const bool withCallback = size % 7 != 0;

    zelCommsContext *ctx = nullptr;
    const int32_t opened = zelCommsOpenContext(
        text.c_str(), &ctx, withCallback ? onStatus : nullptr, withCallback ? &calls : nullptr);
    FUZZ_CHECK(ctx != nullptr);
    FUZZ_CHECK(opened == ZEL_COMMS_OPENED || opened == ZEL_COMMS_CANCELLED ||
               opened == ZEL_COMMS_FAILED);
    FUZZ_CHECK(zelCommsGetStatus(ctx) == opened);
    if (withCallback) {
        // One change, from 2 to 6 or to 0; a cancelled 6 is not told again.
        FUZZ_CHECK(calls.count == 1);
        FUZZ_CHECK(calls.lastOld == ZEL_COMMS_CREATED);
        FUZZ_CHECK(calls.lastNew ==
                   (opened == ZEL_COMMS_FAILED ? ZEL_COMMS_FAILED : ZEL_COMMS_OPENED));
        FUZZ_CHECK(opened != ZEL_COMMS_CANCELLED || calls.cancel);
    } else {
        FUZZ_CHECK(opened != ZEL_COMMS_CANCELLED);
    }

    const int32_t lastError = zelCommsGetLastError(ctx);
    const int32_t interval = zelCommsGetPollInterval(ctx);
    const char *fault = zelCommsGetFault(ctx);
    FUZZ_CHECK(zelCommsGetRecvData(ctx) == nullptr); // no text slot registered
    if (opened == ZEL_COMMS_FAILED) {
        FUZZ_CHECK(lastError == ZEL_COMMS_ERR_TARGET);
        FUZZ_CHECK(fault != nullptr);
        const std::string doc(fault);
        FUZZ_CHECK(doc.compare(0, std::strlen(kFaultStart), kFaultStart) == 0);
        FUZZ_CHECK(doc.find(kTargetFault) != std::string::npos);
        FUZZ_CHECK(endsWith(doc, kFaultEnd));
        // The same state gives the same document again.
        const char *again = zelCommsGetFault(ctx);
        FUZZ_CHECK(again != nullptr && doc == again);
    } else {
        FUZZ_CHECK(lastError == ZEL_COMMS_ERR_NONE);
        FUZZ_CHECK(fault == nullptr);
        // A readable description has a PollInterval of its own, or the default.
        FUZZ_CHECK(text.find("PollInterval") != std::string::npos ||
                   interval == ZEL_COMMS_DEFAULT_POLL_INTERVAL);
    }
    // Accessors change nothing.
    FUZZ_CHECK(zelCommsGetStatus(ctx) == opened);
    FUZZ_CHECK(zelCommsGetLastError(ctx) == lastError);
    FUZZ_CHECK(zelCommsGetPollInterval(ctx) == interval);

    const int before = calls.count;
    FUZZ_CHECK(zelCommsCloseContext(ctx) == ZEL_COMMS_CLOSED);
    FUZZ_CHECK(calls.count == before); // never connected: no disconnect, no change
    return 0;
}
