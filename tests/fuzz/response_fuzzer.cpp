// The response path: one exchange through the public functions (open, send,
// polls or receives, fault document, a second send, close) against the
// in-process server, which answers each HTTP request with fuzzer-chosen bytes.
//
// Input: one flag byte, then the answers (zelfuzz::frameAnswer), separated by
// zelfuzz::kSeparator. Flag byte: bits 0-1 request type, bit 2 block, bits 3-4 the number of polls
// (or receives, with bit 5), bit 6 a second send, bit 7 a callback that
// cancels the change to 11.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/zelcomms.h"
#include "comms/soap_comms.h"
#include "fuzz_server.h"
#include "fuzz_support.h"
#include "transport/plugin_internal.h"

namespace {

struct Recorder {
    bool cancelAt11 = false;
    int32_t status = ZEL_COMMS_CREATED; // what the callback was last told
    int calls = 0;
};

int32_t onStatus(void *user, int32_t oldStatus, int32_t newStatus) {
    auto *r = static_cast<Recorder *>(user);
    ++r->calls;
    r->status = newStatus;
    (void)oldStatus;
    return r->cancelAt11 && newStatus == ZEL_COMMS_RESPONSE_RECEIVED ? 1 : 0;
}

// Short client time-outs: an answer that stops half-way ends the call at once.
void shortTimeouts(SOAP_comms *ctx) {
    using namespace zel::transport;
    TransportState *state = findState(ctx);
    FUZZ_CHECK(state != nullptr);
    const std::uint32_t ms = 1000;
    state->client->setOption(state->sessionHandle, inet::kOptionReceiveTimeout, &ms, sizeof ms);
    state->client->setOption(state->sessionHandle, inet::kOptionSendTimeout, &ms, sizeof ms);
}

void checkFailed(zelCommsContext *ctx, const char *slot, int32_t expectedError) {
    FUZZ_CHECK(zelCommsGetStatus(ctx) == ZEL_COMMS_FAILED);
    FUZZ_CHECK(zelCommsGetLastError(ctx) == expectedError);
    FUZZ_CHECK(slot == ctx->currentFaultText().c_str());
    FUZZ_CHECK(zelCommsGetRecvData(ctx) == nullptr);
    const char *fault = zelCommsGetFault(ctx);
    FUZZ_CHECK(fault != nullptr);
    const std::string doc(fault);
    FUZZ_CHECK(doc.find("<FaultId>" + std::to_string(expectedError) + "</FaultId><FaultCode>") !=
               std::string::npos);
    FUZZ_CHECK(doc.size() >= 11 && doc.compare(doc.size() - 11, 11, "</ZelFault>") == 0);
}

void checkResponse(zelCommsContext *ctx, const char *slot) {
    FUZZ_CHECK(slot == ctx->responseText().c_str());
    FUZZ_CHECK(!ctx->responseText().empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const bool ready = [] {
        // Requests go to the server directly, never through a proxy.
        for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                 "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
        return true;
    }();
    (void)ready;
    if (size == 0)
        return 0;
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const unsigned flags = static_cast<unsigned char>(input[0]);
    std::vector<zelfuzz::Answer> script;
    for (std::string_view piece : zelfuzz::split(input.substr(1), zelfuzz::kSeparator))
        script.push_back(zelfuzz::frameAnswer(piece));

    zelfuzz::FuzzServer &server = zelfuzz::FuzzServer::instance();
    server.reset(std::move(script));

    Recorder recorder;
    recorder.cancelAt11 = (flags & 0x80) != 0;
    const std::string target = "<Target><URI>" + server.url("/activation") +
                               "</URI><Timeout>2</Timeout><PollInterval>1</PollInterval></Target>";
    zelCommsContext *ctx = nullptr;
    FUZZ_CHECK(zelCommsOpenContext(target.c_str(), &ctx, onStatus, &recorder) == ZEL_COMMS_OPENED);
    shortTimeouts(ctx);

    const char *slot = nullptr;
    const int32_t type = static_cast<int32_t>(flags & 3);
    const int32_t sent = zelCommsSendRequest(ctx, type, "request", &slot, (flags & 4) ? 1 : 0);
    switch (sent) {
    case ZEL_COMMS_RESPONSE_RECEIVED:
        checkResponse(ctx, slot);
        FUZZ_CHECK(zelCommsGetStatus(ctx) == ZEL_COMMS_RESPONSE_RECEIVED);
        break;
    case ZEL_COMMS_AWAITING_RESPONSE:
        FUZZ_CHECK(zelCommsGetStatus(ctx) == ZEL_COMMS_AWAITING_RESPONSE);
        FUZZ_CHECK(slot == nullptr);
        break;
    case ZEL_COMMS_CANCELLED:
        FUZZ_CHECK(zelCommsGetStatus(ctx) == ZEL_COMMS_CANCELLED);
        FUZZ_CHECK(recorder.cancelAt11);
        checkResponse(ctx, slot);
        break;
    case ZEL_COMMS_FAILED:
        checkFailed(ctx, slot,
                    ctx->isConnected() ? ZEL_COMMS_ERR_REQUEST : ZEL_COMMS_ERR_CONNECTION);
        break;
    default:
        zelfuzz::failed("a documented result of zelCommsSendRequest", __FILE__, __LINE__);
    }

    const int polls = static_cast<int>((flags >> 3) & 3);
    const bool receive = (flags & 0x20) != 0;
    for (int i = 0; i < polls && ctx->isConnected(); ++i) {
        const int32_t r = receive ? zelCommsReceiveResponse(ctx) : zelCommsPollForResponse(ctx);
        if (r == ZEL_COMMS_FAILED) {
            checkFailed(ctx, slot, ZEL_COMMS_ERR_RECEIVE);
            break;
        }
        if (r == ZEL_COMMS_RESPONSE_RECEIVED || r == ZEL_COMMS_CANCELLED) {
            FUZZ_CHECK(r == ZEL_COMMS_RESPONSE_RECEIVED || recorder.cancelAt11);
            checkResponse(ctx, slot);
            break;
        }
        FUZZ_CHECK(r == (receive ? ZEL_COMMS_NO_RESPONSE : ZEL_COMMS_POLLING));
        FUZZ_CHECK(zelCommsGetStatus(ctx) == ZEL_COMMS_NO_RESPONSE);
    }
    if (flags & 0x40) {
        const int32_t again = zelCommsSendRequest(ctx, 3, "again", &slot, 0);
        FUZZ_CHECK(again == ZEL_COMMS_RESPONSE_RECEIVED || again == ZEL_COMMS_AWAITING_RESPONSE ||
                   again == ZEL_COMMS_CANCELLED || again == ZEL_COMMS_FAILED);
        if (again == ZEL_COMMS_FAILED)
            checkFailed(ctx, slot,
                        ctx->isConnected() ? ZEL_COMMS_ERR_REQUEST : ZEL_COMMS_ERR_CONNECTION);
    }
    // The callback saw every change; a cancelled change is not told.
    FUZZ_CHECK(zelCommsGetStatus(ctx) == recorder.status ||
               zelCommsGetStatus(ctx) == ZEL_COMMS_CANCELLED);

    FUZZ_CHECK(zelCommsCloseContext(ctx) == ZEL_COMMS_CLOSED);
    return 0;
}
