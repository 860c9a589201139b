// Whole exchanges against the local activation service, checked through its
// request log.
#include <gtest/gtest.h>

#include "activation_service.h"
#include "comms_fixtures.h"

using commstest::Change;
using commstest::Recorder;
using zeltest::ActivationService;

namespace {

// The operation names of the log, in order.
std::vector<std::string> operations(const ActivationService &service) {
    // Cuts each line at its first blank: "zelConnect timeout=10" gives "zelConnect". A line
    // without a blank is taken whole, as substr limits the length itself.
    std::vector<std::string> ops;
    for (const std::string &line : service.logLines())
        ops.push_back(line.substr(0, line.find(' ')));
    return ops;
}

// Opens a context on construction and closes it on destruction. The recorder points to the slot,
// and the callback gets the recorder's address, so the object must stay where it is while the
// context is open. The tests declare it after the service, so that it is destroyed first and its
// disconnect still finds the service running.
struct Context {
    explicit Context(const std::string &target) {
        recorder.slot = &slot;
        result = zelCommsOpenContext(target.c_str(), &ctx, &Recorder::callback, &recorder);
    }
    ~Context() {
        if (ctx)
            zelCommsCloseContext(ctx);
    }
    // Lets a test check the result and then read the disconnect in the log. Clearing the pointer
    // keeps the destructor from closing a second time.
    int32_t close() {
        const int32_t r = zelCommsCloseContext(ctx);
        ctx = nullptr;
        return r;
    }
    Recorder recorder;
    const char *slot = nullptr;
    zelCommsContext *ctx = nullptr;
    int32_t result = -1;
};

TEST(Service, EachRequestTypeReachesItsOperation) {
    ActivationService service;
    Context c(service.targetDescription());
    ASSERT_EQ(c.result, 6);
    // Indexed by request type, so the order matters.
    const char *names[] = {"zelActivateRequest", "zelReturnRequest", "zelRepairRequest",
                           "zelRequest"};
    for (int32_t type = 0; type < 4; ++type) {
        SCOPED_TRACE(names[type]);
        const std::string request = "type " + std::to_string(type);
        // The blocking argument alternates 0, 1, 0, 1 with the type. Type 1 is therefore logged as
        // "zelReturnRequest handle=1001 block=1 data=type%201".
        EXPECT_EQ(zelCommsSendRequest(c.ctx, type, request.c_str(), &c.slot, type % 2), 11);
        EXPECT_EQ(std::string(c.slot), "echo:" + request);
        const auto lines = service.logLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), std::string(names[type]) +
                                    " handle=1001 block=" + std::to_string(type % 2) +
                                    " data=type%20" + std::to_string(type));
    }
    // Closed before the log is compared, because closing is what adds the zelDisconnect line.
    EXPECT_EQ(c.close(), 1);
    EXPECT_EQ(operations(service),
              (std::vector<std::string>{"zelConnect", "zelActivateRequest", "zelReturnRequest",
                                        "zelRepairRequest", "zelRequest", "zelDisconnect"}));
    EXPECT_EQ(service.logLines().front(), "zelConnect timeout=10");
    EXPECT_EQ(service.logLines().back(), "zelDisconnect handle=1001");
}

TEST(Service, ARequestAnsweredLaterIsFetchedByPolls) {
    ActivationService service;
    Context c(service.targetDescription("<PollInterval>2</PollInterval>"));
    ASSERT_EQ(c.result, 6);
    EXPECT_EQ(zelCommsGetPollInterval(c.ctx), 2);
    // The service holds the answer back for three fetches: the send returns 8, the fetches return
    // 9, 10 and 11, and only the last fills the slot. Poll and receive alike are logged as
    // zelReceiveDataRequest.
    EXPECT_EQ(zelCommsSendRequest(c.ctx, 0, "!polls=3;reply=the%20answer", &c.slot, 0), 8);
    EXPECT_EQ(zelCommsPollForResponse(c.ctx), 9);
    EXPECT_EQ(zelCommsReceiveResponse(c.ctx), 10);
    EXPECT_EQ(zelCommsPollForResponse(c.ctx), 11);
    EXPECT_STREQ(c.slot, "the answer");
    EXPECT_STREQ(zelCommsGetRecvData(c.ctx), "the answer");
    // Each pair starts where the one before ended. The open reports one change, the send two, the
    // poll and the receive one each, and the last poll two, as it goes from 10 back to 9 before
    // reaching 11.
    EXPECT_EQ(c.recorder.calls,
              (std::vector<Change>{{2, 6}, {6, 7}, {7, 8}, {8, 9}, {9, 10}, {10, 9}, {9, 11}}));
    EXPECT_EQ(c.close(), 1);
    EXPECT_EQ(operations(service),
              (std::vector<std::string>{"zelConnect", "zelActivateRequest", "zelReceiveDataRequest",
                                        "zelReceiveDataRequest", "zelReceiveDataRequest",
                                        "zelDisconnect"}));
}

TEST(Service, AFaultReachesTheTextSlotAndTheFaultDocument) {
    ActivationService service;
    Context c(service.targetDescription());
    ASSERT_EQ(c.result, 6);
    EXPECT_EQ(zelCommsSendRequest(c.ctx, 3,
                                  "!fault=SOAP-ENV:Client;string=no%20%3Cway%3E%20%26%20back",
                                  &c.slot, 0),
              0);
    EXPECT_EQ(zelCommsGetLastError(c.ctx), 32);
    // The request's percent codes decode to "no <way> & back". The slot holds that as plain text,
    // while the document below has it escaped.
    EXPECT_EQ(std::string(c.slot), commstest::faultText11("SOAP-ENV:Client", "no <way> & back"));
    const std::string doc = zelCommsGetFault(c.ctx);
    EXPECT_NE(doc.find("<FaultId>32</FaultId><FaultCode>SOAP-ENV:Client</FaultCode>"
                       "<FaultString>no &lt;way&gt; &amp; back</FaultString></ZelFault>"),
              std::string::npos)
        << doc;
}

TEST(Service, Soap12FaultWithoutSubcode) {
    ActivationService service({"--soap12"});
    Context c(service.targetDescription());
    ASSERT_EQ(c.result, 6);
    EXPECT_EQ(
        zelCommsSendRequest(c.ctx, 3, "!polls=1;fault=SOAP-ENV:Server;string=later", &c.slot, 0),
        8);
    // The send succeeded and the fault came with the fetch, so the error is 31 here and not the 32
    // of a fault that answers the request itself.
    EXPECT_EQ(zelCommsPollForResponse(c.ctx), 0);
    EXPECT_EQ(zelCommsGetLastError(c.ctx), 31);
    const std::string doc = zelCommsGetFault(c.ctx);
    EXPECT_NE(doc.find("<FaultId>31</FaultId><FaultCode>"), std::string::npos) << doc;
    EXPECT_NE(doc.find("[no subcode]</FaultCode><FaultString>later</FaultString>"),
              std::string::npos)
        << doc;
}

TEST(Service, FailingConnectAndDisconnect) {
    {
        ActivationService service({"--fail-connect"});
        Context c(service.targetDescription());
        EXPECT_EQ(zelCommsSendRequest(c.ctx, 3, "a", &c.slot, 0), 0);
        EXPECT_EQ(zelCommsGetLastError(c.ctx), 34);
        EXPECT_EQ(zelCommsSendRequest(c.ctx, 3, "a", &c.slot, 0), 0);
        EXPECT_EQ(c.close(), 1);
        // The second send tries to connect again, hence two entries. No connection was ever made,
        // so closing logs no disconnect and still returns 1.
        EXPECT_EQ(operations(service), (std::vector<std::string>{"zelConnect", "zelConnect"}));
    }
    {
        ActivationService service({"--fail-disconnect"});
        Context c(service.targetDescription());
        EXPECT_EQ(zelCommsSendRequest(c.ctx, 3, "a", &c.slot, 0), 11);
        // Drops the changes of the open and the send, so that only what closing reports remains.
        c.recorder.clear();
        EXPECT_EQ(c.close(), 1);
        EXPECT_EQ(c.recorder.calls, (std::vector<Change>{{11, 0}}));
        ASSERT_EQ(c.recorder.slotSeen.size(), 1u);
        // The failed disconnect shows only in the callback, which finds the fault text already in
        // the slot; the close itself returns 1.
        EXPECT_NE(c.recorder.slotSeen[0].find(" fault "), std::string::npos);
        EXPECT_EQ(operations(service),
                  (std::vector<std::string>{"zelConnect", "zelRequest", "zelDisconnect"}));
    }
}

} // namespace
