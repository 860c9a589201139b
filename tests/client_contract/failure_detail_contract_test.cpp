// Connection-level failures say where they happened: the phase, the peer (server or proxy, host
// and port), the system's error where there is one, and which time-out expired with its value.
// One table of failure classes, run against the build's client and the scripted fake (which
// reports the facts a client on the wire reports), with the fault detail's exact text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <stdexcept>

#include "api/zelcomms.h"
#include "comms/soap_comms.h"
#include "contract_support.h"
#ifndef _WIN32
#include "loopback_socket.h"
#endif
#include "loopback_server.h"

namespace {

using zel::transport::ClientOptions;
using zelcontract::ClientId;
using zelcontract::ClientKind;
using zeltest::CannedResponse;
using zeltest::LoopbackServer;

std::string filled(std::string text, const std::string &key, const std::string &value) {
    for (std::size_t at = text.find(key); at != std::string::npos;
         at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

struct Call {
    std::shared_ptr<void> keep; // what must live while the call runs
    std::string uri;
    std::string extra;  // more of the target description
    std::string target; // the whole target description, instead of the URI and extra
    ClientOptions options;
    std::string server; // "{server}" in the detail
    std::string proxy;  // "{proxy}" in the detail
};

// A call to the test's origin.
Call toOrigin(const LoopbackServer &origin) {
    Call s;
    s.server = "127.0.0.1:" + std::to_string(origin.port());
    s.uri = "http://" + s.server + "/activation";
    return s;
}

// A server that sends the head at once and the body a byte every 200 ms, to a client with a
// 2 s receive time-out (and so a 2 s window of the minimum rate).
std::function<Call(LoopbackServer &)> trickledBody(const std::string &body) {
    return [body](LoopbackServer &origin) {
        CannedResponse trickle{zeltest::httpResponse(200, body)};
        trickle.trickleFrom = zeltest::httpHead(trickle.bytes).size();
        trickle.trickleBytes = 1;
        trickle.trickleIntervalMs = 200;
        origin.setDefault(trickle);
        Call s = toOrigin(origin);
        s.options.receiveTimeoutMs = 2000;
        return s;
    };
}

using Phase = zel::transport::FailureFacts::Phase;
using Timeout = zel::transport::FailureFacts::Timeout;

// What the scripted fake answers for a failure class: the failed send, or an answer whose read
// fails, with the facts a client on the wire reports for it.
struct FakeFailure {
    std::uint32_t sendError = 0; // the send fails with this code (0: it succeeds)
    std::string body;            // of the answer before its read fails ...
    std::uint32_t readError = 0; // ... with this code
    zel::transport::FailureFacts facts;
};

struct DetailRow {
    const char *name;
    // Starts what the case needs on the server (a loopback server owned by the test) and says
    // where the call goes.
    std::function<Call(LoopbackServer &)> setUp;
    std::string detail; // the expected FaultDetail
    // What the WinInet client gives instead (empty: the same), and another it may give.
    std::string winInetDetail = {};
    std::string winInetOrDetail = {};
    // What keeps the WinInet client under Wine from running the row (null: nothing).
    const char *wineLimit = nullptr;
    // The fake's script for the call's peer.
    std::function<FakeFailure(const Call &)> fake = {};
};

// The facts of a failure in that phase with the call's peer.
zel::transport::FailureFacts factsAt(Phase phase, const Call &s) {
    zel::transport::FailureFacts f;
    f.phase = phase;
    f.server = s.server;
    if (!s.proxy.empty()) {
        f.proxy = s.proxy;
        f.atProxy = true;
    }
    return f;
}

FakeFailure refusedSend(const Call &s) {
    FakeFailure out;
    out.sendError = zel::transport::inet::kErrorCannotConnect;
    out.facts = factsAt(Phase::Connecting, s);
    out.facts.systemError = 111;
    out.facts.systemText = "Connection refused";
    return out;
}

FakeFailure timedOut(Phase phase, Timeout timeout, std::uint32_t ms, const Call &s) {
    FakeFailure out;
    out.sendError = zel::transport::inet::kErrorTimeout;
    out.facts = factsAt(phase, s);
    out.facts.timeout = timeout;
    out.facts.timeoutMs = ms;
    return out;
}

// A read below the minimum rate after the answer's first bytes.
std::function<FakeFailure(const Call &)> slowRead(const std::string &body) {
    return [body](const Call &s) {
        FakeFailure out = timedOut(Phase::Reading, Timeout::MinimumRate, 2000, s);
        out.sendError = 0;
        out.body = body;
        out.readError = zel::transport::inet::kErrorTimeout;
        out.facts.rateBytesPerSecond = 1024;
        return out;
    };
}

const DetailRow kDetailRows[] = {
    {"Refused",
     [](LoopbackServer &) {
         Call s;
         s.server = "127.0.0.1:" + std::to_string(zeltest::unusedLoopbackPort());
         s.uri = "http://" + s.server + "/activation";
         return s;
     },
     "A connection to the server could not be established (HTTP client error 12029) while "
     "connecting to the server {server}: system error 111 (Connection refused)",
     // WinInet names no system error.
     "A connection to the server could not be established (HTTP client error 12029) while "
     "connecting to the server {server}",
     {},
     nullptr,
     refusedSend},
    {"ProxyRefused",
     [](LoopbackServer &origin) {
         Call s = toOrigin(origin);
         s.proxy = "127.0.0.1:" + std::to_string(zeltest::unusedLoopbackPort());
         s.extra = zelcontract::proxyDetails(s.proxy.substr(10), "u", "p");
         return s;
     },
     "A connection to the server could not be established (HTTP client error 12029) while "
     "connecting to the proxy {proxy}: system error 111 (Connection refused)",
     "A connection to the server could not be established (HTTP client error 12029) while "
     "connecting to the proxy {proxy}",
     {},
     nullptr,
     refusedSend},
    {"NoAnswerWithinTheReceiveTimeOut",
     [](LoopbackServer &origin) {
         CannedResponse never{zeltest::httpResponse(200, "late")};
         never.delayMs = 10000;
         origin.setDefault(never);
         Call s = toOrigin(origin);
         s.options.receiveTimeoutMs = 1000;
         return s;
     },
     "The operation timed out (HTTP client error 12002) while waiting for the answer of the "
     "server {server}: no byte arrived within the receive time-out of 1 s",
     {},
     // WinInet shows no byte of the head before the whole head has come: when its watch ends
     // the wait first (the window is the receive time-out), it can say only that.
     "The operation timed out (HTTP client error 12002) while waiting for the answer of the "
     "server {server}: no complete head of the answer arrived within 1 s",
     nullptr,
     [](const Call &s) { return timedOut(Phase::Waiting, Timeout::Receive, 1000, s); }},
    {"BodyBelowTheMinimumRate",
     trickledBody(std::string(400, 't')),
     "The operation timed out (HTTP client error 12002) while reading the answer of the "
     "server {server}: fewer than 1024 bytes a second over 2 s",
     {},
     {},
     nullptr,
     slowRead(std::string(10, 't'))},
    // What the runtime makes of the bytes it had ("<x>": no envelope) does not hide why.
    {"NotAnEnvelopeBelowTheMinimumRate",
     trickledBody("<x>" + std::string(400, 'y')),
     "The operation timed out (HTTP client error 12002) while reading the answer of the "
     "server {server}: fewer than 1024 bytes a second over 2 s",
     {},
     {},
     nullptr,
     slowRead("<x>" + std::string(10, 'y'))},
    {"CutMidBody",
     [](LoopbackServer &origin) {
         const std::string whole = zelcontract::connectAnswer();
         CannedResponse cut{whole};
         cut.closeAfterBytes = zeltest::httpHead(whole).size() + 40;
         origin.setDefault(cut);
         Call s = toOrigin(origin);
         return s;
     },
     "The connection to the server was ended abnormally (HTTP client error 12030) while "
     "reading the answer of the server {server}: 40 of {length} announced bytes of the body "
     "arrived",
     {},
     {},
     nullptr,
     [](const Call &s) {
         const std::string body = zeltest::httpBody(zelcontract::connectAnswer());
         FakeFailure out;
         out.body = body.substr(0, 40);
         out.readError = zel::transport::inet::kErrorConnectionAborted;
         out.facts = factsAt(Phase::Reading, s);
         out.facts.bytesRead = 40;
         out.facts.bytesAnnounced = body.size();
         return out;
     }},
    {"ConnectTimeOut",
     [](LoopbackServer &) {
         Call s;
#ifdef _WIN32
         // Only the fake runs the row here: nothing connects.
         s.server = "127.0.0.1:" + std::to_string(zeltest::unusedLoopbackPort());
#else
         auto queue = std::make_shared<zeltest::FullListenQueue>();
         s.keep = queue;
         s.server = "127.0.0.1:" + std::to_string(queue->port());
#endif
         s.target =
             "<Target><URI>http://" + s.server + "/activation</URI><Timeout>1</Timeout></Target>";
         return s;
     },
     "The operation timed out (HTTP client error 12002) while connecting to the server "
     "{server}: the connect time-out of 1 s expired",
     {},
     {},
     // With the listen backlog full (SYNs dropped) a connect under Wine ended with 12029 after
     // 134.6 s, the kernel's SYN retries, whatever the connect time-out option said on the
     // session, the connection or the request; the client sets it on each.
     "Wine has no working connect time-out (a dropped SYN takes the system's 130 s)",
     [](const Call &s) { return timedOut(Phase::Connecting, Timeout::Connect, 1000, s); }},
    {"HeaderLineTooLong",
     [](LoopbackServer &origin) {
         origin.setDefault({"HTTP/1.1 200 OK\r\nX-Long: " + std::string(1 << 20, 'h') +
                            "\r\nContent-Length: 0\r\n\r\n"});
         Call s = toOrigin(origin);
         return s;
     },
     "The server's response could not be parsed (HTTP client error 12152) while reading the "
     "answer of the server {server}: a line of the answer's head is longer than the client "
     "takes (102400 bytes)",
     // WinInet takes the long line: the answer is an empty one.
     "HTTP 200 OK from the server {server} with an empty body",
     {},
     nullptr,
     [](const Call &s) {
         FakeFailure out;
         out.sendError = zel::transport::inet::kErrorHttpInvalidServerResponse;
         out.facts = factsAt(Phase::Reading, s);
         out.facts.headLineLimit = 102400;
         return out;
     }},
};

// The detail names a proxy of the system's settings only where one may be in play.
void forgetSystemProxies() {
    for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        zelcontract::setEnvironment(name, nullptr);
}

class FailureClassContract : public zelcontract::ContractTable<DetailRow> {
protected:
    void SetUp() override { forgetSystemProxies(); }
};

// The fake over a script of the failure: every send meets it.
std::shared_ptr<zeltest::FakeClient> scriptedFailure(const FakeFailure &f) {
    auto fake = zelcontract::makeFake();
    zeltest::FakeResponse response;
    response.sendError = f.sendError;
    response.body = f.body;
    if (f.readError != 0) {
        response.readErrorAtRead = f.body.empty() ? 1 : 2;
        response.readError = f.readError;
    }
    response.factsKnown = true;
    response.facts = f.facts;
    fake->setDefaultResponse(response);
    return fake;
}

TEST_P(FailureClassContract, EachFailureClassNamesItsPhasePeerAndCause) {
    const DetailRow &c = row();
    const bool winInet = kind().id == ClientId::WinInet;
    ZEL_CLIENT_LIMIT(winInet && c.wineLimit != nullptr, c.wineLimit);
    LoopbackServer origin;
    Call s = c.setUp(origin);
    std::shared_ptr<zel::transport::Client> over =
        zelcontract::isFake(kind()) ? scriptedFailure(c.fake(s)) : client(s.options);
    const auto start = std::chrono::steady_clock::now();
    const zelcontract::Result r = zelcontract::sendOnce(
        s.target.empty() ? zelcontract::target(s.uri, s.extra) : s.target, "x", over);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.sendResult, 0);
    EXPECT_EQ(ZEL_COMMS_ERR_CONNECTION, r.lastError);
    EXPECT_LT(seconds, 10.0);
    auto fill = [&](const std::string &text) {
        return filled(filled(filled(text, "{server}", s.server), "{proxy}", s.proxy), "{length}",
                      std::to_string(zeltest::httpBody(zelcontract::connectAnswer()).size()));
    };
    const std::string detail = zeltest::elementText(r.fault, "FaultDetail");
    const std::string expected = winInet && !c.winInetDetail.empty() ? c.winInetDetail : c.detail;
    if (!winInet || c.winInetOrDetail.empty() || detail != fill(c.winInetOrDetail)) {
        EXPECT_EQ(detail, fill(expected)) << r.fault << "\n" << r.text;
    }
    // The fault text names the client's code that the detail names, and a failed send is the
    // runtime's HTTP error.
    const std::size_t code = detail.find("(HTTP client error ");
    if (code != std::string::npos) {
        EXPECT_NE(std::string::npos, r.text.find(detail.substr(code, 25))) << r.text;
        if (c.fake(s).sendError != 0) {
            EXPECT_NE(std::string::npos, r.text.find("An HTTP processing error occurred"))
                << r.text;
        }
    }
}

ZEL_CONTRACT_TABLE(Failures, FailureClassContract, kDetailRows);

class FailureDetailContract : public ::testing::TestWithParam<ClientKind> {
protected:
    void SetUp() override { forgetSystemProxies(); }
};

INSTANTIATE_TEST_SUITE_P(Clients, FailureDetailContract,
                         ::testing::ValuesIn(zelcontract::clients()),
                         [](const ::testing::TestParamInfo<ClientKind> &i) {
                             return std::string(i.param.name);
                         });

// With no descriptor left for its socket, the call says so instead of "could not connect"
// alone. The context is open (its session holds what it needs) before the descriptors run out.
TEST_P(FailureDetailContract, NoDescriptorLeftIsNamed) {
    if (zelcontract::isFake(GetParam())) {
        Call s;
        s.server = "127.0.0.1:4000";
        FakeFailure f = refusedSend(s);
        f.facts.systemError = 24;
        f.facts.systemText = "Too many open files";
        const zelcontract::Result r = zelcontract::sendOnce(
            zelcontract::target("http://" + s.server + "/activation"), "x", scriptedFailure(f));
        EXPECT_EQ(0, r.sendResult);
        EXPECT_EQ("A connection to the server could not be established (HTTP client error 12029) "
                  "while connecting to the server 127.0.0.1:4000: system error 24 (Too many open "
                  "files)",
                  zeltest::elementText(r.fault, "FaultDetail"))
            << r.fault;
        return;
    }
#ifdef _WIN32
    ZEL_CLIENT_LIMIT(GetParam().id == ClientId::WinInet,
                     "the Windows build has no limit on a process's descriptors to use up");
#else
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' runtime checks a pointer's memory through a pipe of its own, which it
    // cannot open here either, and then reports every checked access as invalid.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    LoopbackServer origin;
    origin.setDefault({zelcontract::connectAnswer()});
    const std::string server = "127.0.0.1:" + std::to_string(origin.port());
    zelCommsContext *ctx =
        new SOAP_comms(zelcontract::target("http://" + server + "/activation").c_str(), nullptr,
                       nullptr, zelcontract::makeClient(GetParam()));
    rlimit before{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &before));
    std::vector<int> held;
    for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY)) {
        held.push_back(fd);
        if (held.size() == 1) {
            // Few descriptors above those in use: the rest are taken quickly.
            rlimit low = before;
            low.rlim_cur = static_cast<rlim_t>(fd) + 16;
            ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
        }
    }
    const char *slot = nullptr;
    const std::int32_t result = zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, "x", &slot, 0);
    const std::string fault = zelCommsGetFault(ctx) != nullptr ? zelCommsGetFault(ctx) : "";
    for (int fd : held)
        ::close(fd);
    setrlimit(RLIMIT_NOFILE, &before);
    zelCommsCloseContext(ctx);
    EXPECT_EQ(0, result);
    EXPECT_EQ("A connection to the server could not be established (HTTP client error 12029) "
              "while connecting to the server " +
                  server + ": system error 24 (Too many open files)",
              zeltest::elementText(fault, "FaultDetail"))
        << fault;
#endif
}

} // namespace
