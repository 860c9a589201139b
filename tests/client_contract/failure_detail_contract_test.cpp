// Connection-level failures say where they happened: the phase, the peer (server or proxy, host
// and port), the system's error where there is one, and which time-out expired with its value.
// One table of failure classes, run against the build's client, with the fault detail's exact
// text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contract_support.h"
#include "loopback_server.h"

namespace {

using zel::transport::ClientOptions;
using zelcontract::ClientId;
using zelcontract::ClientKind;
using zeltest::CannedResponse;
using zeltest::LoopbackServer;

// The content of an element of the fault document, or "(none)".
std::string element(const std::string &document, const std::string &name) {
    const std::size_t start = document.find("<" + name + ">");
    const std::size_t end = document.find("</" + name + ">");
    if (start == std::string::npos || end == std::string::npos)
        return "(none)";
    return document.substr(start + name.size() + 2, end - start - name.size() - 2);
}

std::string filled(std::string text, const std::string &key, const std::string &value) {
    for (std::size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

struct Call {
    std::string uri;
    std::string extra; // more of the target description
    ClientOptions options;
    std::string server; // "{server}" in the detail
    std::string proxy;  // "{proxy}" in the detail
};

struct DetailCase {
    const char *name;
    // Starts what the case needs on the server (a loopback server owned by the test) and says
    // where the call goes.
    std::function<Call(LoopbackServer &)> setUp;
    std::string detail; // the expected FaultDetail
};

// The system's error of a refused connection, where the client can tell it (WinInet names none).
std::string refusedText(ClientId id) {
    return id == ClientId::WinInet ? "" : ": system error 111 (Connection refused)";
}

class FailureDetailContract : public ::testing::TestWithParam<ClientKind> {
protected:
    void SetUp() override {
        // The detail names a proxy of the system's settings only where one may be in play.
        for (const char *name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            zelcontract::setEnvironment(name, nullptr);
    }
};

INSTANTIATE_TEST_SUITE_P(Clients, FailureDetailContract,
                         ::testing::ValuesIn(zelcontract::clients()),
                         [](const ::testing::TestParamInfo<ClientKind> &i) {
                             return std::string(i.param.name);
                         });

TEST_P(FailureDetailContract, EachFailureClassNamesItsPhasePeerAndCause) {
    const ClientId id = GetParam().id;
    const std::vector<DetailCase> cases = {
        {"Refused",
         [](LoopbackServer &) {
             Call s;
             s.server = "127.0.0.1:" + std::to_string(zeltest::unusedLoopbackPort());
             s.uri = "http://" + s.server + "/activation";
             return s;
         },
         "A connection to the server could not be established (HTTP client error 12029) while "
         "connecting to the server {server}" +
             refusedText(id)},
        {"ProxyRefused",
         [](LoopbackServer &origin) {
             Call s;
             s.server = "127.0.0.1:" + std::to_string(origin.port());
             s.proxy = "127.0.0.1:" + std::to_string(zeltest::unusedLoopbackPort());
             s.uri = "http://" + s.server + "/activation";
             s.extra = zelcontract::proxyDetails(s.proxy.substr(10), "u", "p");
             return s;
         },
         "A connection to the server could not be established (HTTP client error 12029) while "
         "connecting to the proxy {proxy}" +
             refusedText(id)},
        {"NoAnswerWithinTheReceiveTimeOut",
         [](LoopbackServer &origin) {
             CannedResponse never{zeltest::httpResponse(200, "late")};
             never.delayMs = 10000;
             origin.setDefault(never);
             Call s;
             s.server = "127.0.0.1:" + std::to_string(origin.port());
             s.uri = "http://" + s.server + "/activation";
             s.options.receiveTimeoutMs = 1000;
             return s;
         },
         "The operation timed out (HTTP client error 12002) while waiting for the answer of the "
         "server {server}: no byte arrived within the receive time-out of 1 s"},
        {"BodyBelowTheMinimumRate",
         [](LoopbackServer &origin) {
             CannedResponse trickle{zeltest::httpResponse(200, std::string(400, 't'))};
             trickle.trickleFrom = zeltest::httpHead(trickle.bytes).size();
             trickle.trickleBytes = 1;
             trickle.trickleIntervalMs = 200;
             origin.setDefault(trickle);
             Call s;
             s.server = "127.0.0.1:" + std::to_string(origin.port());
             s.uri = "http://" + s.server + "/activation";
             s.options.receiveTimeoutMs = 2000;
             return s;
         },
         "The operation timed out (HTTP client error 12002) while reading the answer of the "
         "server {server}: fewer than 1024 bytes a second over 2 s"},
        {"CutMidBody",
         [](LoopbackServer &origin) {
             const std::string whole = zeltest::httpResponse(
                 200, zeltest::soap11Envelope("<zel2:zelConnectResponse><connectionHandle>7"
                                              "</connectionHandle></zel2:zelConnectResponse>"));
             CannedResponse cut{whole};
             cut.closeAfterBytes = zeltest::httpHead(whole).size() + 40;
             origin.setDefault(cut);
             Call s;
             s.server = "127.0.0.1:" + std::to_string(origin.port());
             s.uri = "http://" + s.server + "/activation";
             return s;
         },
         "The connection to the server was ended abnormally (HTTP client error 12030) while "
         "reading the answer of the server {server}: 40 of {length} announced bytes of the body "
         "arrived"},
    };
    for (const DetailCase &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer origin;
        Call s = c.setUp(origin);
        auto client = zelcontract::makeClient(GetParam(), s.options);
        const zelcontract::Result r =
            zelcontract::sendOnce(zelcontract::target(s.uri, s.extra), "x", client);
        EXPECT_EQ(r.sendResult, 0);
        std::string expected = filled(filled(c.detail, "{server}", s.server), "{proxy}", s.proxy);
        expected = filled(
            expected, "{length}",
            std::to_string(
                zeltest::httpBody(
                    zeltest::httpResponse(200, zeltest::soap11Envelope("<zel2:zelConnectResponse>"
                                                                       "<connectionHandle>7"
                                                                       "</connectionHandle></"
                                                                       "zel2:zelConnectResponse>")))
                    .size()));
        EXPECT_EQ(element(r.fault, "FaultDetail"), expected) << r.fault;
    }
}

} // namespace
