// The context's own reading of an answer (the receive steps it runs itself), against exact bytes
// from a loopback server: what it accepts, what it refuses, and how it reads a fault.
#include <gtest/gtest.h>

#include <string>

#include "api/zelcomms.h"
#include "comms_fixtures.h"

namespace {

using zeltest::CannedResponse;

struct Outcome {
    int32_t result = -1;
    int32_t lastError = -1;
    std::string text;
};

// Opens a context, sends one request (its connect call answered first) and closes it.
Outcome sendOne(const CannedResponse &answer) {
    zeltest::LoopbackServer server;
    server.enqueue(commstest::connectAnswer());
    server.enqueue(answer);
    server.setDefault(commstest::disconnectAnswer());
    zelCommsContext *ctx = nullptr;
    Outcome out;
    const std::string target = commstest::targetFor(server.url("/activation"));
    if (zelCommsOpenContext(target.c_str(), &ctx, nullptr, nullptr) != ZEL_COMMS_OPENED) {
        zelCommsCloseContext(ctx);
        return out;
    }
    const char *slot = nullptr;
    out.result = zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, "x", &slot, 0);
    out.lastError = zelCommsGetLastError(ctx);
    out.text = slot != nullptr ? slot : "";
    zelCommsCloseContext(ctx);
    return out;
}

const std::string kResponse =
    "<zel2:zelRequestResponse><responseData>done</responseData></zel2:zelRequestResponse>";

// The envelope must end as it began: an answer whose body or envelope is not closed is refused,
// also when everything before the end was a complete response.
TEST(AnswerReading, AnAnswerWithoutItsClosingTagsIsRefused) {
    const std::string whole = zeltest::soap11Envelope(kResponse);
    const struct {
        const char *name;
        std::string envelope;
        bool accepted;
    } cases[] = {
        {"whole", whole, true},
        {"without </Envelope>", whole.substr(0, whole.rfind("</SOAP-ENV:Envelope>")), false},
        {"without </Body></Envelope>", whole.substr(0, whole.rfind("</SOAP-ENV:Body>")), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = sendOne(commstest::answer(c.envelope));
        if (c.accepted) {
            EXPECT_EQ(o.result, ZEL_COMMS_RESPONSE_RECEIVED) << o.text;
            EXPECT_EQ(o.text, "done");
        } else {
            EXPECT_EQ(o.result, ZEL_COMMS_FAILED) << o.text;
            EXPECT_NE(o.lastError, ZEL_COMMS_ERR_NONE);
            EXPECT_NE(o.text, "done");
        }
    }
}

// A fault is read as it stands: its texts are not taken from elsewhere by reference, so a
// fault string that refers to another element shows nothing of that element.
TEST(AnswerReading, AFaultIsReadWithoutFollowingReferences) {
    const std::string body =
        "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode>"
        "<faultstring href=\"#elsewhere\"/></SOAP-ENV:Fault>"
        "<text id=\"elsewhere\" xsi:type=\"xsd:string\">taken by reference</text>";
    const Outcome o = sendOne(commstest::answer(zeltest::soap11Envelope(body), 500));
    EXPECT_EQ(o.result, ZEL_COMMS_FAILED);
    EXPECT_EQ(o.lastError, ZEL_COMMS_ERR_REQUEST) << o.text;
    EXPECT_NE(o.text.find("SOAP-ENV:Server"), std::string::npos) << o.text;
    EXPECT_EQ(o.text.find("taken by reference"), std::string::npos) << o.text;
}

} // namespace
