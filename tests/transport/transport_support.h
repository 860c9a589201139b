// Shared pieces of the transport tests: a proxy in the library's mode with the transport
// registered over a scripted client, and canned response bodies.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "fake_client.h"
#include "soapActivationBindingProxy.h"
#include "transport/plugin.h"
#include "transport/plugin_internal.h"

namespace zeltest {

namespace inet = zel::transport::inet;

// SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING, the mode of the exchange context.
constexpr soap_mode kLibraryMode = SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING;
// The host lies in the reserved .test domain, so it cannot name a real machine, and the port is
// spelled out so that it differs from the HTTP default of 80.
constexpr const char *kEndpoint = "http://service.test:8080/activation";

// Pastes body between the Body tags as it stands. The prefixes SOAP-ENV and zel2 that the response
// helpers below use are declared here, and text holding < or & must come already escaped, or the
// result is no longer well-formed XML.
inline std::string envelope(const std::string &body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope "
           "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:zel2=\"urn:\">"
           "<SOAP-ENV:Body>" +
           body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
}

inline std::string connectResponse(std::uint64_t handle) {
    return envelope("<zel2:zelConnectResponse><connectionHandle>" + std::to_string(handle) +
                    "</connectionHandle></zel2:zelConnectResponse>");
}

inline std::string requestResponse(const std::string &data) {
    return envelope("<zel2:zelRequestResponse><responseData>" + data +
                    "</responseData></zel2:zelRequestResponse>");
}

inline std::string faultResponse(const std::string &text) {
    return envelope("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode><faultstring>" + text +
                    "</faultstring></SOAP-ENV:Fault>");
}

inline FakeResponse ok(const std::string &body, std::uint32_t status = 200) {
    FakeResponse r;
    r.status = status;
    r.body = body;
    return r;
}

// Sets sendError alone; status and body keep whatever FakeResponse starts with.
inline FakeResponse sendFails(std::uint32_t code) {
    FakeResponse r;
    r.sendError = code;
    return r;
}

// The runtime's fault text for its current error.
inline std::string faultText(struct soap *soap) {
    std::ostringstream out;
    soap_stream_fault(soap, out);
    return out.str();
}

// A proxy with the transport registered over a fake client.
class TransportTest : public ::testing::Test {
protected:
    // ASSERT_EQ inside make returns from make only. This wrapper turns such a failure into a
    // return from SetUp as well, and gtest then skips the test body.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(make(kLibraryMode)); }

    void make(soap_mode mode, unsigned long requestFlags = 0) {
        // The old proxy goes while the fixture still holds its fake client, so a test may call
        // make again with another mode or other flags.
        proxy.reset();
        fake = std::make_shared<FakeClient>();
        proxy = std::make_unique<ActivationBindingProxy>(mode);
        proxy->soap_endpoint = kEndpoint;
        ASSERT_EQ(0, zel::transport::registerTransport(proxy.get(), fake, requestFlags));
    }

    zel::transport::TransportState *state() { return zel::transport::findState(proxy.get()); }

    int connectCall(ULONG64 &handle) { return proxy->zelConnect(10, handle); }

    std::shared_ptr<FakeClient> fake;
    // Declared after fake, so it is destroyed before it.
    std::unique_ptr<ActivationBindingProxy> proxy;
};

} // namespace zeltest
