// The contract of an HTTP client under the transport, shown once for every client: the bytes a
// SOAP call puts on the wire and its kept connection, when a request is sent again, redirects,
// the minimum transfer rate, proxy credentials, certificate failures, cut answers and a
// proxy's refusal. Cases go through the library (a context over the client under test) where
// the library's outcome is the behaviour, and through the client's interface where a detail of
// the client is. The scripted fake runs the cases whose outcome the transport decides from what
// a client reports; the others name why it cannot.
#include "contract_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "api/zelcomms.h"
#include "comms/soap_comms.h"
#include "loopback_server.h"
#include "transport/client.h"
#include "transport/http_text.h"
#include "transport/rate_watch.h"

namespace {

using namespace zelcontract;
using zel::transport::ClientOptions;
using zeltest::CannedResponse;
using zeltest::httpHeader;
using zeltest::httpResponse;
using zeltest::LoopbackServer;
namespace inet = zel::transport::inet;

using Clock = std::chrono::steady_clock;

// What the runtime makes of a failed send (the client's code stays in the detail).
const char kHttpErrorText[] = "An HTTP processing error occurred";

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class ClientContract : public ::testing::TestWithParam<ClientKind> {
protected:
    const ClientKind &kind() const { return GetParam(); }
    std::shared_ptr<zel::transport::Client> client(ClientOptions options = {}) const {
        return makeClient(kind(), std::move(options));
    }
};

INSTANTIATE_TEST_SUITE_P(Clients, ClientContract, ::testing::ValuesIn(clients()),
                         [](const ::testing::TestParamInfo<ClientKind> &i) {
                             return std::string(i.param.name);
                         });

// One request through the client's interface, as the transport opens it.
struct Direct {
    std::shared_ptr<zel::transport::Client> client;
    zel::transport::Handle session = nullptr;

    struct Outcome {
        bool sent = false;
        std::uint32_t error = 0; // after a failed send or read
        std::uint32_t status = 0;
        std::string body;
        std::string location; // after a refused redirect
    };

    Direct(std::shared_ptr<zel::transport::Client> c, std::uint32_t accessType = 0,
           const char *proxy = nullptr, const std::string &user = "",
           const std::string &password = "")
        : client(std::move(c)) {
        session = client->openSession("gSOAP", accessType, proxy, nullptr, 0);
        EXPECT_NE(session, nullptr);
        if (!user.empty()) {
            client->setOption(session, inet::kOptionProxyUsername, user.c_str(),
                              static_cast<std::uint32_t>(user.size()));
            client->setOption(session, inet::kOptionProxyPassword, password.c_str(),
                              static_cast<std::uint32_t>(password.size()));
        }
    }
    ~Direct() {
        if (session != nullptr)
            client->closeHandle(session);
    }

    Outcome post(const std::string &url, const std::string &body,
                 const std::vector<std::string> &headers = {}) {
        Outcome out;
        zel::transport::UrlParts parts;
        EXPECT_TRUE(client->crackUrl(url.c_str(), parts)) << url;
        zel::transport::Handle c =
            client->connect(session, parts.host, parts.port, "", "", inet::kServiceHttp, 0, 1);
        std::uint32_t flags = inet::kFlagKeepConnection;
        if (parts.scheme == inet::kSchemeHttps)
            flags |= inet::kFlagSecure;
        zel::transport::Handle r =
            client->openRequest(c, "POST", parts.path, "HTTP/1.1", nullptr, nullptr, flags, 1);
        for (const std::string &h : headers) {
            const std::string line = h + "\r\n";
            client->addRequestHeaders(r, line.c_str(), static_cast<std::uint32_t>(line.size()),
                                      inet::kAddReqFlagAddIfNew);
        }
        out.sent = client->sendRequest(r, nullptr, 0, body.data(),
                                       static_cast<std::uint32_t>(body.size()));
        if (!out.sent)
            out.error = client->lastError();
        std::uint32_t length = 4;
        client->queryInfo(r, inet::kQueryStatusCodeNumber, &out.status, &length, nullptr);
        if (!out.sent && out.error == inet::kErrorHttpRedirectFailed) {
            char location[512] = {};
            length = sizeof location;
            if (client->queryInfo(r, inet::kQueryLocation, location, &length, nullptr))
                out.location = location;
        }
        char buf[65536];
        for (std::uint32_t n = 0; out.sent;) {
            if (!client->readFile(r, buf, sizeof buf, &n)) {
                out.sent = false;
                out.error = client->lastError();
                break;
            }
            if (n == 0)
                break;
            out.body.append(buf, n);
        }
        client->closeHandle(r);
        client->closeHandle(c);
        return out;
    }
};

// A patterned body of that size.
std::string patterned(std::size_t size) {
    std::string s(size, 'b');
    for (std::size_t i = 0; i < s.size(); i += 97)
        s[i] = static_cast<char>('a' + (i / 97) % 26);
    return s;
}

// --- 1. The bytes of a SOAP call, and its kept connection -----------------------------------

// What each client writes before the body: the same fields, in the client's own order.
std::string expectedHead(ClientId id, const std::string &host, const std::string &action,
                         std::size_t length) {
    const std::string soapAction = "SOAPAction: \"urn:#" + action + "\"\r\n";
    const std::string contentLength = "Content-Length: " + std::to_string(length) + "\r\n";
    if (id == ClientId::WinInet)
        return "POST /activation HTTP/1.1\r\n"
               "Host: " +
               host +
               "\r\n"
               "User-Agent: gSOAP/2.8\r\n"
               "Content-Type: text/xml; charset=utf-8\r\n" +
               contentLength + soapAction +
               "Cache-Control: no-cache\r\nConnection: Keep-Alive\r\n\r\n";
    return "POST /activation HTTP/1.1\r\n"
           "Host: " +
           host +
           "\r\n"
           "User-Agent: gSOAP/2.8\r\n"
           "Content-Type: text/xml; charset=utf-8\r\n"
           "Connection: keep-alive\r\n" +
           soapAction + contentLength + "\r\n";
}

TEST_P(ClientContract, ASoapCallPutsItsExactBytesOnTheWire) {
    ZEL_CLIENT_LIMIT(isFake(kind()), fakeHasNoWire("the bytes a server received"));
    LoopbackServer server;
    server.enqueue(
        {httpResponse(200, zeltest::readDataFile("soap/connect_zero_timeout.response"))});
    server.enqueue({soapAnswer("on the wire")});
    server.setDefault({httpResponse(200, zeltest::readDataFile("soap/disconnect.response"))});
    const std::string t =
        "<Target><URI>" + server.url("/activation") + "</URI><Timeout>0</Timeout></Target>";
    const Result r = sendOnce(t, "hello world", client());
    EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, r.status) << r.text;
    EXPECT_EQ("on the wire", r.text);

    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(3u, requests.size());
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const std::string body = zeltest::readDataFile("soap/connect_zero_timeout.request");
    EXPECT_EQ(expectedHead(kind().id, host, "zelConnect", body.size()) + body, requests[0]);
    const char *actions[] = {"zelConnect", "zelRequest", "zelDisconnect"};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(actions[i]);
        const std::string sent = zeltest::httpBody(requests[i]);
        EXPECT_EQ(expectedHead(kind().id, host, actions[i], sent.size()),
                  zeltest::httpHead(requests[i]));
    }
    EXPECT_NE(std::string::npos,
              zeltest::httpBody(requests[1]).find("<requestData>hello world</requestData>"));
}

TEST_P(ClientContract, CallsOnOneContextShareOneConnection) {
    ZEL_CLIENT_LIMIT(isFake(kind()), fakeHasNoWire("the connections a server accepted"));
    LoopbackServer server;
    server.enqueue({connectAnswer()});
    server.setDefault({soapAnswer("again")});
    zelCommsContext *ctx =
        new SOAP_comms(target(server.url("/activation")).c_str(), nullptr, nullptr, client());
    const char *slot = nullptr;
    for (const char *text : {"one", "two"})
        EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED,
                  zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, text, &slot, 0))
            << text << ": " << (slot != nullptr ? slot : "");
    zelCommsCloseContext(ctx);
    EXPECT_EQ(4u, server.requestCount()); // connect, two requests, disconnect
    EXPECT_EQ(1u, server.connectionCount());
}

// --- 2. When a request is sent again ------------------------------------------------------

// A server that closes a kept connection right after its answer, without saying so: the next
// call goes out on a new connection and is answered, through the library and through the
// client itself.
TEST_P(ClientContract, AConnectionClosedAfterItsAnswerIsReplacedForTheNextCall) {
    ZEL_CLIENT_LIMIT(isFake(kind()), fakeHasNoWire("a kept connection that a server ends"));
    {
        SCOPED_TRACE("through the library");
        LoopbackServer server;
        CannedResponse first{connectAnswer()};
        first.closeAfter = true;
        server.enqueue(first);
        server.setDefault({soapAnswer("second")});
        zelCommsContext *ctx =
            new SOAP_comms(target(server.url("/activation")).c_str(), nullptr, nullptr, client());
        const char *slot = nullptr;
        EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED,
                  zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, "one", &slot, 0));
        sleepMs(300);
        EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED,
                  zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, "two", &slot, 0));
        EXPECT_STREQ("second", slot);
        EXPECT_EQ(2u, server.connectionCount());
        zelCommsCloseContext(ctx);
    }
    {
        SCOPED_TRACE("through the client");
        LoopbackServer server;
        CannedResponse answer{httpResponse(200, "ok")};
        answer.closeAfter = true;
        server.setDefault(answer);
        Direct direct(client());
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const Direct::Outcome out = direct.post(server.url("/"), "x");
            ASSERT_TRUE(out.sent) << out.error;
            EXPECT_EQ("ok", out.body);
        }
        EXPECT_EQ(3u, server.connectionCount());
    }
}

struct ResendRow {
    const char *name;
    bool reused;             // the broken answer comes on a kept connection (else a new one)
    bool reset;              // RST instead of FIN
    std::size_t answerBytes; // response bytes written before the connection ends
    bool resent;             // the request goes once more on a new connection and succeeds
};

const ResendRow kResendRows[] = {
    {"KeptConnectionClosedBeforeAnswering", true, false, 0, true},
    {"KeptConnectionResetBeforeAnswering", true, true, 0, true},
    {"KeptConnectionClosedAfterPartOfTheAnswer", true, false, 20, false},
    {"KeptConnectionResetAfterPartOfTheAnswer", true, true, 20, false},
    {"NewConnectionClosedBeforeAnswering", false, false, 0, false},
    {"NewConnectionResetBeforeAnswering", false, true, 0, false},
};

using ResendContract = ContractTable<ResendRow>;

TEST_P(ResendContract, AnUnansweredRequestOnAKeptConnectionIsSentOnceMore) {
    ZEL_CLIENT_LIMIT(isFake(kind()), fakeHasNoWire("a kept connection that a server ends"));
    const ResendRow &c = row();
    LoopbackServer server;
    if (c.reused)
        server.enqueue({connectAnswer()});
    CannedResponse broken;
    broken.bytes = c.answerBytes > 0 ? soapAnswer("never whole") : std::string();
    broken.closeAfterBytes = c.answerBytes;
    broken.closeAfter = true;
    broken.reset = c.reset;
    server.enqueue(broken);
    server.setDefault({c.reused ? soapAnswer("sent again") : connectAnswer()});
    zelCommsContext *ctx =
        new SOAP_comms(target(server.url("/activation")).c_str(), nullptr, nullptr, client());
    const char *slot = nullptr;
    const std::int32_t result =
        zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, "once or twice", &slot, 0);
    const std::string text = slot != nullptr ? slot : "";
    const std::int32_t lastError = zelCommsGetLastError(ctx);
    const std::vector<std::string> requests = server.requests();
    const std::size_t connections = server.connectionCount();
    zelCommsCloseContext(ctx);

    // The request that met the broken connection: the first (zelConnect) or the second.
    const std::size_t broke = c.reused ? 1 : 0;
    if (c.resent) {
        EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, result) << text;
        EXPECT_EQ("sent again", text);
        ASSERT_EQ(broke + 2, requests.size());
        EXPECT_EQ(requests[broke], requests[broke + 1]);
        EXPECT_EQ(2u, connections);
    } else {
        EXPECT_EQ(ZEL_COMMS_FAILED, result);
        EXPECT_EQ(c.reused ? ZEL_COMMS_ERR_REQUEST : ZEL_COMMS_ERR_CONNECTION, lastError);
        EXPECT_TRUE(namesClientError(text, inet::kErrorConnectionAborted) ||
                    namesClientError(text, inet::kErrorConnectionReset))
            << text;
        EXPECT_EQ(broke + 1, requests.size()); // not sent again
    }
}

ZEL_CONTRACT_TABLE(Delivery, ResendContract, kResendRows);

// --- 3. Redirects of the POST -------------------------------------------------------------

struct RedirectRow {
    const char *name;
    int status;
    std::size_t bodySize; // below and above what goes out with the head
};

const RedirectRow kRedirectRows[] = {
    {"MovedPermanently", 301, 200},
    {"Found", 302, 200},
    {"SeeOther", 303, 200},
    {"TemporaryRedirect", 307, 200},
    {"PermanentRedirect", 308, 200},
    {"MovedPermanentlyLargeBody", 301, 200 * 1024},
    {"FoundLargeBody", 302, 200 * 1024},
    {"SeeOtherLargeBody", 303, 200 * 1024},
    {"TemporaryRedirectLargeBody", 307, 200 * 1024},
    {"PermanentRedirectLargeBody", 308, 200 * 1024},
};

using RedirectContract = ContractTable<RedirectRow>;

// The same request (verb, headers, body) goes to the new location, or (303, which would turn
// the POST into a GET without its body) the send fails and names the redirect.
TEST_P(RedirectContract, ThePostIsSentAgainWithItsBodyOrTheSendFails) {
    ZEL_CLIENT_LIMIT(isFake(kind()), fakeHasNoWire("a redirect that the client follows"));
    const RedirectRow &c = row();
    LoopbackServer server;
    server.enqueue({httpResponse(c.status, "moved\n", "text/plain", "Location: /new")});
    server.enqueue({httpResponse(200, "arrived")});
    const std::string body = patterned(c.bodySize);
    Direct direct(client());
    const Direct::Outcome out =
        direct.post(server.url("/old"), body,
                    {"Host: 127.0.0.1:" + std::to_string(server.port()),
                     "Content-Type: text/xml; charset=utf-8", "SOAPAction: \"urn:#zelRequest\""});
    const std::vector<std::string> requests = server.requests();
    if (c.status == 303) {
        EXPECT_FALSE(out.sent);
        EXPECT_EQ(inet::kErrorHttpRedirectFailed, out.error);
        EXPECT_EQ(303u, out.status);
        EXPECT_EQ("/new", out.location);
        EXPECT_EQ(1u, requests.size()); // nothing went to the new location
    } else {
        ASSERT_TRUE(out.sent) << out.error;
        EXPECT_EQ(200u, out.status);
        EXPECT_EQ("arrived", out.body);
        ASSERT_EQ(2u, requests.size());
        // Byte for byte the first request, but for the path.
        std::string expected = requests[0];
        ASSERT_EQ(0u, expected.rfind("POST /old HTTP/1.1\r\n", 0)) << expected.substr(0, 200);
        expected.replace(0, 9, "POST /new");
        EXPECT_TRUE(requests[1] == expected) << zeltest::httpHead(requests[1]) << "\n---\n"
                                             << zeltest::httpHead(expected);
        EXPECT_EQ(body, zeltest::httpBody(requests[1]));
    }
}

ZEL_CONTRACT_TABLE(Statuses, RedirectContract, kRedirectRows);

TEST_P(ClientContract, ASeeOtherFailsTheCallNamingTheRedirect) {
    LoopbackServer server;
    server.setDefault({httpResponse(303, "", "", "Location: " + server.url("/moved"))});
    std::shared_ptr<zel::transport::Client> over = client();
    std::shared_ptr<zeltest::FakeClient> fake;
    if (isFake(kind())) {
        // The client refuses the redirect and keeps its status and Location.
        fake = makeFake();
        zeltest::FakeResponse seeOther;
        seeOther.sendError = inet::kErrorHttpRedirectFailed;
        seeOther.status = 303;
        seeOther.location = server.url("/moved");
        fake->setDefaultResponse(seeOther);
        over = fake;
    }
    const Result r = sendOnce(target(server.url("/activation")), "x", over);
    EXPECT_EQ(ZEL_COMMS_FAILED, r.sendResult);
    EXPECT_EQ(ZEL_COMMS_ERR_CONNECTION, r.lastError);
    const std::string detail = "The redirect failed: status 303, Location " + server.url("/moved") +
                               " (HTTP client error 12156)";
    EXPECT_NE(std::string::npos, r.text.find(detail)) << r.text;
    EXPECT_NE(std::string::npos, r.fault.find(detail)) << r.fault;
    EXPECT_NE(std::string::npos, r.text.find(kHttpErrorText)) << r.text;
    EXPECT_EQ(1u, fake ? fake->calls("sendRequest").size() : server.requestCount());
}

TEST_P(ClientContract, TooManyRedirectsFailTheSend) {
    ZEL_CLIENT_LIMIT(isFake(kind()), fakeHasNoWire("redirects that the client follows"));
    LoopbackServer server;
    server.setDefault({httpResponse(307, "", "", "Location: /again")});
    Direct direct(client());
    const Direct::Outcome out = direct.post(server.url("/loop"), "x");
    EXPECT_FALSE(out.sent);
    EXPECT_EQ(inet::kErrorHttpRedirectFailed, out.error);
    EXPECT_EQ(static_cast<std::size_t>(zel::transport::kMaxRedirects) + 1, server.requestCount());
}

TEST_P(ClientContract, ARedirectFromHttpsToHttpIsRefused) {
    ZEL_CLIENT_LIMIT(isFake(kind()), fakeHasNoWire("a TLS handshake and a redirect the client "
                                                   "refuses"));
    ZEL_NEEDS_PEERS();
    Peers &peers = Peers::get();
    const std::string url = "https://127.0.0.1:" + peers.portText("tls_redirect_down") + "/";
    const std::size_t before = peers.recorded("plain").size();
    Direct direct(client());
    const Direct::Outcome out = direct.post(url, "x");
    EXPECT_FALSE(out.sent);
    EXPECT_EQ(inet::kErrorHttpsToHttpOnRedir, out.error);
    sleepMs(200);
    EXPECT_EQ(before, peers.recorded("plain").size());
    EXPECT_FALSE(peers.recorded("redirector").empty()); // the redirect itself was answered
}

// --- 4. The minimum rate over the default window ------------------------------------------

struct TrickleRow {
    const char *name;
    bool headAtOnce; // only the body trickles
};

const TrickleRow kTrickleRows[] = {{"TrickledHead", false}, {"TrickledBody", true}};

using MinimumRateContract = ContractTable<TrickleRow>;

// One byte every 300 ms, never idle as long as any wait of a client (1 s): with a receive
// time-out of 3 s and no window of its own, the window is the time-out, and the call ends with
// the time-out code soon after the first window, long before the answer would be whole.
TEST_P(MinimumRateContract, ATrickleEndsTheCallWithTheTimeOutCodeWithinTheWindow) {
    const TrickleRow &c = row();
    LoopbackServer server(90);
    CannedResponse trickle{connectAnswer()};
    trickle.trickleBytes = 1;
    trickle.trickleIntervalMs = 300;
    trickle.trickleFrom = c.headAtOnce ? zeltest::httpHead(trickle.bytes).size() : 0;
    server.setDefault(trickle);
    ClientOptions options;
    options.receiveTimeoutMs = 3000;
    std::shared_ptr<zel::transport::Client> over;
    if (isFake(kind())) {
        // The client reports each wait and its bytes, a byte every 300 ms (the time counted,
        // not waited); the rate watch of its receive time-out decides.
        zeltest::FakeResponse answer = fakeAnswer(connectAnswer());
        answer.rate = zel::transport::RateWatch::forTimeout(options, options.receiveTimeoutMs);
        answer.factsKnown = true;
        answer.known.server = "127.0.0.1:" + std::to_string(server.port());
        if (c.headAtOnce) {
            answer.pieces.assign(answer.body.size(), 1);
            answer.readMs.assign(answer.body.size(), 300);
        } else {
            answer.headBytes = 10;
            answer.headMs = 3000;
        }
        auto fake = makeFake();
        fake->setDefaultResponse(answer);
        over = fake;
    } else {
        over = client(options);
    }
    const auto start = Clock::now();
    const Result r = sendOnce(target(server.url("/activation")), "x", over);
    const double took = secondsSince(start);
    EXPECT_EQ(ZEL_COMMS_FAILED, r.sendResult);
    EXPECT_EQ(ZEL_COMMS_ERR_CONNECTION, r.lastError);
    EXPECT_TRUE(namesClientError(r.text, inet::kErrorTimeout)) << r.text;
    // Within the first window and some slack, before a second window would end (at 6 s): a
    // client that cannot see a head's bytes must end the wait when the first window has gone
    // by without the bytes the rate asks for, not a window later.
    EXPECT_LT(took, 3.0 + 2.0) << r.text;
    // The rate ended it, not an idle time-out: bytes kept coming. A client that cannot see a
    // head's bytes while they come names the head that did not arrive in time.
    EXPECT_TRUE(
        r.text.find("fewer than 1024 bytes a second over 3 s") != std::string::npos ||
        (!c.headAtOnce &&
         r.text.find("no complete head of the answer arrived within 3 s") != std::string::npos))
        << r.text;
}

ZEL_CONTRACT_TABLE(Trickles, MinimumRateContract, kTrickleRows);

// The bytes of the head count while they come, also those of a line not yet whole: a head of
// one long line at twice the rate, longer than the window, is read, not cut off as too slow.
TEST_P(ClientContract, AHeadThatComesAboveTheRateIsRead) {
    ZEL_CLIENT_LIMIT(isFake(kind()), fakeHasNoWire("a server that trickles its answer"));
    ZEL_CLIENT_LIMIT(kind().id == ClientId::WinInet,
                     "WinInet shows no byte of a head before the whole head has come: a head "
                     "that takes longer than the rate's window ends as one that did not arrive");
    LoopbackServer server;
    const std::string answer = connectAnswer();
    CannedResponse slow{answer.substr(0, answer.find("\r\n") + 2) + "X-Pad: " +
                        std::string(6000, 'p') + "\r\n" + answer.substr(answer.find("\r\n") + 2)};
    slow.trickleBytes = 205; // 2050 bytes a second
    slow.trickleIntervalMs = 100;
    server.enqueue(slow);
    server.setDefault({soapAnswer("after a slow head")});
    ClientOptions options;
    options.receiveTimeoutMs = 10000;
    options.rateWindowMs = 1000;
    const auto start = Clock::now();
    const Result r = sendOnce(target(server.url("/activation")), "x", client(options));
    EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, r.status) << r.text;
    EXPECT_EQ("after a slow head", r.text);
    // The head took longer than two windows.
    EXPECT_GT(secondsSince(start), 2.0);
}

// --- 5. Proxy credentials -------------------------------------------------------------------

struct ProxyBodyRow {
    const char *name;
    const char *proxy; // the peer
    std::size_t size;
};

const ProxyBodyRow kProxyBodyRows[] = {
    {"Squid64KiB", "proxy", 64 * 1024},
    {"Squid1MiB", "proxy", 1024 * 1024},
    {"Tinyproxy64KiB", "tinyproxy", 64 * 1024},
    {"Tinyproxy1MiB", "tinyproxy", 1024 * 1024},
};

using ProxyBodyContract = ContractTable<ProxyBodyRow>;

// A request as the origin received it: the SOAP call itself, with no trace of the proxy's
// credential.
// WinInet under Wine sends a request that an origin in a tunnel asked credentials for again as
// HTTP/1.0.
void expectNoProxyCredential(const ClientKind &kind, const std::string &request,
                             const std::string &user, const std::string &password) {
    const std::string line =
        kind.id == ClientId::WinInet ? "POST /activation HTTP/1." : "POST /activation HTTP/1.1\r\n";
    EXPECT_EQ(0u, request.rfind(line, 0)) << request.substr(0, 100);
    EXPECT_NE("", httpHeader(request, "SOAPAction")) << zeltest::httpHead(request);
    EXPECT_EQ("", httpHeader(request, "Proxy-Authorization")) << zeltest::httpHead(request);
    EXPECT_EQ(std::string::npos, request.find(password)) << zeltest::httpHead(request);
    EXPECT_EQ(std::string::npos, request.find(zel::transport::basicCredential(user, password)))
        << zeltest::httpHead(request);
}

// Over plain HTTP the Basic credential goes with the forwarded request: the proxy sees each
// request once (no 407 round trip that would send the body twice), the origin never sees it.
TEST_P(ProxyBodyContract, TheBodyGoesOnceWithTheBasicCredential) {
    const ProxyBodyRow &c = row();
    if (isFake(kind())) {
        // Each call's one send carries the Basic credential (the fake's engine would wait for
        // the proxy's 407), never to the origin.
        auto fake = makeFake();
        fake->queueResponse(fakeAnswer(connectAnswer()));
        fake->setDefaultResponse(fakeAnswer(soapAnswer("through the proxy")));
        const Result r = sendOnce(target("http://127.0.0.1:8080/activation",
                                         proxyDetails("3128", "zeluser", "zel-secret")),
                                  patterned(c.size), fake);
        EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, r.status) << r.text.substr(0, 400);
        ASSERT_EQ(3u, fake->proxySends().size()); // connect, the request, disconnect
        for (const zeltest::FakeProxySend &send : fake->proxySends()) {
            EXPECT_TRUE(send.basic);
            EXPECT_EQ("zeluser", send.user);
            EXPECT_FALSE(send.toOrigin);
        }
        return;
    }
    ZEL_NEEDS_PEERS();
    Peers &peers = Peers::get();
    const std::string proxy = c.proxy;
    const std::string details = proxyDetails(peers.portText(proxy), peers.value(proxy + "_user"),
                                             peers.value(proxy + "_password"));
    LoopbackServer origin;
    origin.enqueue({connectAnswer()});
    origin.setDefault({soapAnswer("through the proxy")});
    const std::string text = patterned(c.size);
    const Result r = sendOnce(target(origin.url("/activation"), details), text, client());
    EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, r.status) << r.text.substr(0, 400);
    EXPECT_EQ("through the proxy", r.text.substr(0, 200));

    const std::vector<std::string> requests = origin.requests();
    ASSERT_EQ(3u, requests.size()); // connect, the request, disconnect
    EXPECT_NE(std::string::npos, zeltest::httpBody(requests[1]).find(text));
    for (const std::string &request : requests)
        expectNoProxyCredential(kind(), request, peers.value(proxy + "_user"),
                                peers.value(proxy + "_password"));
    // Each request reached the proxy once: no line for a refused first attempt (squid logs
    // one as TCP_DENIED/407).
    const std::string url = origin.url("/activation");
    EXPECT_TRUE(eventually([&] { return peers.proxyLog(proxy, url).size() >= 3; }));
    sleepMs(100);
    const std::vector<std::string> lines = peers.proxyLog(proxy, url);
    EXPECT_EQ(3u, lines.size());
    for (const std::string &line : lines)
        EXPECT_EQ(std::string::npos, line.find("TCP_DENIED/")) << line;
}

ZEL_CONTRACT_TABLE(Proxies, ProxyBodyContract, kProxyBodyRows);

struct TunnelRow {
    const char *name;
    const char *proxy;  // the peer whose tunnel leads to the origin
    const char *origin; // "401" or "407", or "200" (it answers the call)
};

const TunnelRow kTunnelRows[] = {
    {"SquidToAnOriginAsking401", "proxy", "401"},
    {"SquidToAnOriginAsking407", "proxy", "407"},
    {"TinyproxyToAnOriginAsking401", "tinyproxy", "401"},
    {"TinyproxyToAnOriginAsking407", "tinyproxy", "407"},
    {"SquidToAnOriginThatAnswers", "proxy", "200"},
};

using TunnelCredentialsContract = ContractTable<TunnelRow>;

// An HTTPS origin behind the proxy's tunnel is never sent the proxy's credentials: not one that
// answers, not one that asks for credentials, also not when it asks with a 407.
TEST_P(TunnelCredentialsContract, TheOriginInsideTheTunnelNeverSeesTheProxyCredentials) {
    const TunnelRow &c = row();
    // What came through the tunnel is the origin's answer, also a 407.
    const bool answers = std::string(c.origin) == "200";
    auto expectTheOriginsAnswer = [&](const Result &r) {
        if (answers) {
            EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, r.status) << r.text;
            EXPECT_EQ("origin-ok", r.text);
            return;
        }
        EXPECT_EQ(ZEL_COMMS_FAILED, r.sendResult);
        EXPECT_NE(std::string::npos, r.text.find(std::string("HTTP ") + c.origin)) << r.text;
        EXPECT_NE(std::string::npos, r.text.find(" from the server 127.0.0.1:")) << r.text;
        EXPECT_EQ(std::string::npos, r.text.find("from the proxy")) << r.text;
    };
    if (isFake(kind())) {
        // The client tells that the origin answered, through the tunnel it set up.
        auto fake = makeFake();
        if (answers) {
            zeltest::FakeResponse connected = fakeAnswer(connectAnswer());
            connected.source = zel::transport::Client::AnswerSource::Server;
            fake->queueResponse(connected);
            fake->setDefaultResponse(fakeAnswer(soapAnswer("origin-ok")));
        }
        zeltest::FakeResponse asks = fakeAnswer(
            httpResponse(std::stoi(c.origin), "credentials?", "text/plain",
                         std::string(c.origin) == "407" ? "Proxy-Authenticate: Basic realm=\"o\""
                                                        : "WWW-Authenticate: Basic realm=\"o\""));
        asks.source = zel::transport::Client::AnswerSource::Server;
        if (!answers)
            fake->setDefaultResponse(asks);
        expectTheOriginsAnswer(sendOnce(target("https://127.0.0.1:4443/activation",
                                               proxyDetails("3128", "zeluser", "zel-secret")),
                                        "x", fake));
        // The fake's engine gives what it holds to any 407, the origin's too: the credentials
        // are the CONNECT's alone.
        ASSERT_FALSE(fake->proxySends().empty());
        for (const zeltest::FakeProxySend &send : fake->proxySends()) {
            EXPECT_EQ("zeluser", send.user);
            EXPECT_FALSE(send.basic);
            EXPECT_FALSE(send.toOrigin);
        }
        return;
    }
    ZEL_NEEDS_PEERS();
    Peers &peers = Peers::get();
    const std::string proxy = c.proxy;
    const std::string recorder =
        answers ? std::string("origin") : std::string("origin_") + c.origin;
    const std::string uri =
        "https://127.0.0.1:" +
        peers.portText(answers ? std::string("tls_good") : std::string("tls_") + c.origin) +
        "/activation";
    const std::size_t before = peers.recorded(recorder).size();
    const Result r =
        sendOnce(target(uri, proxyDetails(peers.portText(proxy), peers.value(proxy + "_user"),
                                          peers.value(proxy + "_password"))),
                 "x", client());
    expectTheOriginsAnswer(r);
    EXPECT_TRUE(eventually([&] { return peers.recorded(recorder).size() > before; }));
    sleepMs(200);
    const std::vector<std::string> requests = peers.recorded(recorder);
    for (std::size_t i = before; i < requests.size(); ++i)
        expectNoProxyCredential(kind(), requests[i], peers.value(proxy + "_user"),
                                peers.value(proxy + "_password"));
}

ZEL_CONTRACT_TABLE(Tunnels, TunnelCredentialsContract, kTunnelRows);

struct DirectOriginRow {
    const char *name;
    bool bypassedProxy; // the system's proxy settings name a proxy but send this origin direct
};

const DirectOriginRow kDirectOriginRows[] = {{"NoProxy", false}, {"BypassedProxy", true}};

using DirectOriginContract = ContractTable<DirectOriginRow>;

// A session with proxy credentials whose requests go direct: an origin that answers 407 gets
// its 407 back unanswered, never the proxy's credentials.
TEST_P(DirectOriginContract, AnOriginAsking407IsNeverSentTheProxyCredentials) {
    if (isFake(kind())) {
        // The system's settings decide; the origin answered, and the fake's engine gives what
        // it holds to any 407.
        auto fake = makeFake();
        zeltest::FakeResponse asks = fakeAnswer(httpResponse(
            407, "credentials?", "text/plain", "Proxy-Authenticate: Basic realm=\"origin\""));
        asks.source = zel::transport::Client::AnswerSource::Server;
        fake->setDefaultResponse(asks);
        Direct::Outcome out;
        {
            Direct direct(fake, inet::kOpenTypePreconfig, nullptr, "zeluser", "zel-secret");
            out = direct.post("http://127.0.0.1:8080/activation", "x");
        }
        EXPECT_TRUE(out.sent) << out.error;
        EXPECT_EQ(407u, out.status);
        ASSERT_FALSE(fake->proxySends().empty());
        for (const zeltest::FakeProxySend &send : fake->proxySends())
            EXPECT_FALSE(send.toOrigin);
        return;
    }
    LoopbackServer origin;
    origin.setDefault({httpResponse(407, "credentials?", "text/plain",
                                    "Proxy-Authenticate: Basic realm=\"origin\"")});
    std::string proxyUrl;
    if (row().bypassedProxy) {
        ZEL_NEEDS_PEERS();
        Peers &peers = Peers::get();
        proxyUrl = "http://" + peers.value("proxy_user") + ":" + peers.value("proxy_password") +
                   "@127.0.0.1:" + peers.portText("proxy");
    }
    for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"})
        setEnvironment(name, nullptr);
    if (!proxyUrl.empty()) {
        setEnvironment("http_proxy", proxyUrl.c_str());
        setEnvironment("no_proxy", "127.0.0.1");
    }
    Direct::Outcome out;
    {
        Direct direct(client(), inet::kOpenTypePreconfig, nullptr, "zeluser", "zel-secret");
        out = direct.post(origin.url("/activation"), "x");
    }
    setEnvironment("http_proxy", nullptr);
    setEnvironment("no_proxy", nullptr);
    EXPECT_TRUE(out.sent) << out.error;
    EXPECT_EQ(407u, out.status);
    const std::vector<std::string> requests = origin.requests();
    ASSERT_FALSE(requests.empty()); // it went direct
    for (const std::string &request : requests)
        EXPECT_EQ("", httpHeader(request, "Proxy-Authorization")) << zeltest::httpHead(request);
}

ZEL_CONTRACT_TABLE(Origins, DirectOriginContract, kDirectOriginRows);

// A proxy that refuses the forwarded request's Basic credential naming another scheme is asked
// again at once, within the same send, answered in that scheme (or not at all where the client
// cannot), never with Basic again. The proxy here asks for Negotiate, which neither client can
// answer with a user name and password, and refuses every request.
TEST_P(ClientContract, AProxyAskingForAnotherSchemeIsAskedAgainAtOnceWithoutBasic) {
    if (isFake(kind())) {
        auto fake = makeFake();
        zeltest::FakeResponse refuses = fakeAnswer(
            httpResponse(407, "another scheme", "text/plain", "Proxy-Authenticate: Negotiate"));
        refuses.proxyOffers = zel::transport::kProxySchemeOther;
        fake->setDefaultResponse(refuses);
        Direct direct(fake, inet::kOpenTypeProxy, "http://127.0.0.1:3128", "zeluser", "zel-secret");
        const Direct::Outcome out = direct.post("http://127.0.0.1:9/activation", "x");
        EXPECT_TRUE(out.sent) << out.error;
        EXPECT_EQ(407u, out.status);
        const std::vector<zeltest::FakeProxySend> &sends = fake->proxySends();
        ASSERT_GE(sends.size(), 2u);
        EXPECT_TRUE(sends[0].basic);
        for (std::size_t i = 1; i < sends.size(); ++i)
            EXPECT_FALSE(sends[i].basic) << i;
        return;
    }
    LoopbackServer proxy;
    proxy.setDefault(
        {httpResponse(407, "another scheme", "text/plain", "Proxy-Authenticate: Negotiate")});
    ClientOptions options;
    options.errorDialog = [](const zel::transport::ErrorDialogQuery &) {
        return zel::transport::ErrorDialogAnswer{};
    };
    Direct direct(client(options), inet::kOpenTypeProxy,
                  ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), "zeluser",
                  "zel-secret");
    const Direct::Outcome out = direct.post("http://127.0.0.1:9/activation", "x");
    EXPECT_TRUE(out.sent) << out.error;
    EXPECT_EQ(407u, out.status);
    const std::vector<std::string> requests = proxy.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(0u, httpHeader(requests[0], "Proxy-Authorization").rfind("Basic ", 0))
        << zeltest::httpHead(requests[0]);
    for (std::size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ(std::string::npos, httpHeader(requests[i], "Proxy-Authorization").find("Basic"))
            << zeltest::httpHead(requests[i]);
}

// --- 6. Certificates, cut answers, a proxy's refusal -----------------------------------------

struct CertificateRow {
    const char *name;
    const char *peer;
    std::uint32_t error;    // 0: the exchange succeeds
    std::uint32_t wineSees; // what Wine reports instead (0: the same)
};

// Wine checks the revocation of an untrusted chain first and reports 12057 where Windows
// reports the unknown authority.
const CertificateRow kCertificateRows[] = {
    {"Good", "tls_good", 0, 0},
    {"Expired", "tls_expired", inet::kErrorSecCertDateInvalid, 0},
    {"NotYetValid", "tls_not_yet_valid", inet::kErrorSecCertDateInvalid, 0},
    {"WrongHost", "tls_wrong_host", inet::kErrorSecCertCnInvalid, 0},
    {"UnknownCa", "tls_unknown_ca", inet::kErrorInvalidCa, inet::kErrorSecCertRevFailed},
    {"SelfSigned", "tls_self_signed", inet::kErrorInvalidCa, inet::kErrorSecCertRevFailed},
};

using CertificateContract = ContractTable<CertificateRow>;

TEST_P(CertificateContract, TheCertificateDecidesTheOutcome) {
    const CertificateRow &c = row();
    std::string port;
    std::shared_ptr<zel::transport::Client> over;
    std::shared_ptr<zeltest::FakeClient> fake;
    if (isFake(kind())) {
        // The client's verdict on the handshake: the answers, or a failed send that says where.
        port = "4433";
        fake = makeFake();
        if (c.error == 0) {
            fake->queueResponse(fakeAnswer(connectAnswer()));
            fake->setDefaultResponse(fakeAnswer(soapAnswer("origin-ok")));
        } else {
            zeltest::FakeResponse refused;
            refused.sendError = c.error;
            refused.factsKnown = true;
            refused.stage = zel::transport::FailureCause::Stage::Handshake;
            refused.known.server = "127.0.0.1:" + port;
            fake->setDefaultResponse(refused);
        }
        over = fake;
    } else {
        ZEL_NEEDS_PEERS();
        port = Peers::get().portText(c.peer);
        over = client();
    }
    const std::string uri = "https://127.0.0.1:" + port + "/activation";
    const Result r = sendOnce(target(uri), "x", over);
    if (c.error == 0) {
        EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, r.status) << r.text;
        EXPECT_EQ("origin-ok", r.text);
        return;
    }
    EXPECT_EQ(ZEL_COMMS_FAILED, r.sendResult);
    EXPECT_EQ(ZEL_COMMS_FAILED, r.status);
    EXPECT_EQ(ZEL_COMMS_ERR_CONNECTION, r.lastError);
    EXPECT_NE(std::string::npos, r.text.find(kHttpErrorText)) << r.text;
    EXPECT_NE(std::string::npos, r.fault.find(kHttpErrorText)) << r.fault;
    std::uint32_t code = c.error;
    if (kind().id == ClientId::WinInet && c.wineSees != 0 && !namesClientError(r.text, code))
        code = c.wineSees;
    EXPECT_TRUE(namesClientError(r.text, code)) << r.text;
    EXPECT_TRUE(namesClientError(r.fault, code)) << r.fault;
    // The detail says where: in the handshake, with which server.
    EXPECT_NE(std::string::npos,
              r.fault.find(") while in the TLS handshake with the server 127.0.0.1:" + port + "<"))
        << r.fault;
    if (fake) {
        // The dialog was asked once about the certificate; its refusal ended the call.
        const std::vector<zeltest::FakeCall> asked = fake->calls("errorDialog");
        ASSERT_EQ(1u, asked.size());
        EXPECT_EQ(c.error, asked[0].values[0]);
        EXPECT_EQ(1u, fake->calls("sendRequest").size());
    }
}

ZEL_CONTRACT_TABLE(Certificates, CertificateContract, kCertificateRows);

// The error dialog's answer resolves the problem on the same request: a certificate problem it
// accepts, credentials it gives for the proxy's 407 (the session's, empty, were refused).
struct DialogRow {
    const char *name;
    std::uint32_t error;  // what the dialog is asked about
    std::uint32_t status; // with 12014: who asked
};

const DialogRow kDialogRows[] = {
    {"AcceptsAWrongHost", inet::kErrorSecCertCnInvalid, 0},
    {"GivesTheProxyCredentials", inet::kErrorIncorrectPassword, 407},
};

using DialogContract = ContractTable<DialogRow>;

TEST_P(DialogContract, TheAnswerPassesTheSameRequest) {
    const DialogRow &c = row();
    const bool proxyAsks = c.error == inet::kErrorIncorrectPassword;
    std::string user = "zeluser", password = "zel-secret";
    std::vector<std::uint32_t> asked;
    // Asked more often than once for each call of the context it answers no: the sending loop
    // has no bound of its own.
    auto resolver = [&](const zel::transport::ErrorDialogQuery &q) {
        asked.push_back(q.error);
        EXPECT_EQ(q.status, c.status);
        zel::transport::ErrorDialogAnswer a;
        a.resolved = q.error == c.error && asked.size() <= 3;
        a.user = user;
        a.password = password;
        return a;
    };
    std::shared_ptr<zel::transport::Client> over;
    std::shared_ptr<zeltest::FakeClient> fake;
    LoopbackServer origin;
    std::string uri, details;
    if (isFake(kind())) {
        // Each call's first send is refused until the request holds the dialog's decision.
        fake = makeFake();
        fake->setErrorDialog(resolver);
        zeltest::FakeResponse refusal;
        if (proxyAsks)
            refusal = fakeAnswer(httpResponse(407, "credentials?", "text/plain",
                                              "Proxy-Authenticate: Basic realm=\"p\""));
        else
            refusal.sendError = c.error;
        refusal.untilResolved = true;
        for (const std::string &answer : {connectAnswer(), soapAnswer("origin-ok")}) {
            fake->queueResponse(refusal);
            fake->queueResponse(fakeAnswer(answer));
        }
        fake->queueResponse(refusal);
        fake->setDefaultResponse(fakeAnswer(soapAnswer("origin-ok")));
        over = fake;
        uri = proxyAsks ? "http://127.0.0.1:8080/activation" : "https://127.0.0.1:4433/activation";
        if (proxyAsks)
            details = proxyDetails("3128", "", "");
    } else {
        ZEL_NEEDS_PEERS();
        Peers &peers = Peers::get();
        user = peers.value("proxy_user");
        password = peers.value("proxy_password");
        ClientOptions options;
        options.errorDialog = resolver;
        over = client(options);
        if (proxyAsks) {
            origin.enqueue({connectAnswer()});
            origin.setDefault({soapAnswer("through the proxy")});
            uri = origin.url("/activation");
            details = proxyDetails(peers.portText("proxy"), "", "");
        } else {
            // A server of its own: a client may keep the accepted connection and reuse it.
            uri = "https://127.0.0.1:" + peers.portText("tls_wrong_host_accepted") + "/activation";
        }
    }
    const Result r = sendOnce(target(uri, details), "x", over);
    EXPECT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, r.status) << r.text;
    // At most once for each call of the context (zelConnect, the request, zelDisconnect): a
    // decision holds for its own request (WinInet reuses an accepted TLS connection for later
    // requests without checking it again).
    ASSERT_FALSE(asked.empty());
    EXPECT_LE(asked.size(), 3u);
    for (std::uint32_t error : asked)
        EXPECT_EQ(error, c.error);
    if (fake != nullptr && proxyAsks) {
        const std::vector<zeltest::FakeProxySend> &sends = fake->proxySends();
        EXPECT_TRUE(std::any_of(sends.begin(), sends.end(), [&](const zeltest::FakeProxySend &s) {
            return s.plan.credentials == zel::transport::CredentialSource::Dialog && s.user == user;
        }));
    }
}

ZEL_CONTRACT_TABLE(Dialog, DialogContract, kDialogRows);

struct CutRow {
    const char *name;
    bool chunked;
    bool wholeEnvelope; // only the chunked framing's end is missing
};

const CutRow kCutRows[] = {
    {"ShorterThanItsContentLength", false, false},
    {"ChunkedCutInsideTheEnvelope", true, false},
    {"ChunkedWithoutItsLastChunk", true, true},
};

using CutAnswerContract = ContractTable<CutRow>;

// An answer whose envelope is cut off fails the call. A chunked answer whose envelope is whole
// but whose last chunk never comes is read as the envelope says: the message is read to the
// envelope's end and no further, so the missing last chunk is not waited for.
TEST_P(CutAnswerContract, AnIncompleteEnvelopeIsAnError) {
    const CutRow &c = row();
    LoopbackServer server;
    CannedResponse cut;
    const std::string envelope = zeltest::httpBody(connectAnswer());
    if (c.chunked) {
        const std::string first = envelope.substr(0, envelope.size() / 2);
        cut.bytes = zeltest::chunkedHttpResponse(200, {first, envelope.substr(first.size())});
        const std::size_t secondChunk = cut.bytes.find(envelope.substr(first.size()));
        cut.closeAfterBytes = c.wholeEnvelope ? cut.bytes.size() - 5 // "0\r\n\r\n"
                                              : secondChunk + 10;
    } else {
        cut.bytes = connectAnswer();
        cut.closeAfterBytes = cut.bytes.size() - 40;
    }
    server.setDefault(cut);
    std::shared_ptr<zel::transport::Client> over = client();
    if (isFake(kind())) {
        // The bytes before the cut, then the client's failed read; an answer whose envelope is
        // whole fails only when it is read past the envelope's end.
        auto fake = makeFake();
        zeltest::FakeResponse cutAnswer = fakeAnswer(connectAnswer());
        cutAnswer.body = zeltest::httpBody(cut.bytes.substr(0, cut.closeAfterBytes));
        if (c.chunked)
            cutAnswer.body =
                c.wholeEnvelope ? envelope : envelope.substr(0, envelope.size() / 2 + 10);
        else
            cutAnswer.contentLength = std::to_string(envelope.size());
        cutAnswer.readErrorAtRead = 2;
        cutAnswer.readError = c.wholeEnvelope ? inet::kErrorTimeout : inet::kErrorConnectionAborted;
        fake->setDefaultResponse(cutAnswer);
        over = fake;
    }
    const Result r = sendOnce(target(server.url("/activation")), "x", over);
    RecordProperty("outcome", r.text);
    if (c.wholeEnvelope) {
        // The connect answer carries no response text: the request waits for one.
        EXPECT_EQ(ZEL_COMMS_AWAITING_RESPONSE, r.sendResult) << r.text;
        EXPECT_EQ(ZEL_COMMS_AWAITING_RESPONSE, r.status) << r.text;
        return;
    }
    EXPECT_EQ(ZEL_COMMS_FAILED, r.sendResult) << r.text;
    EXPECT_EQ(ZEL_COMMS_ERR_CONNECTION, r.lastError);
}

ZEL_CONTRACT_TABLE(Answers, CutAnswerContract, kCutRows);

struct RefusalRow {
    const char *name;
    const char *proxy;
    bool https; // the tunnel's CONNECT is refused (else the forwarded POST)
    const char *password = "not-the-password";
};

const RefusalRow kRefusalRows[] = {
    {"SquidRefusesTheForwardedPost", "proxy", false},
    {"SquidRefusesTheTunnel", "proxy", true},
    {"TinyproxyRefusesTheForwardedPost", "tinyproxy", false},
    {"TinyproxyRefusesTheTunnel", "tinyproxy", true},
    {"SquidRefusesAnEmptyPasswordForwarded", "proxy", false, ""},
    {"SquidRefusesAnEmptyPasswordForTheTunnel", "proxy", true, ""},
};

using ProxyRefusalContract = ContractTable<RefusalRow>;

// Wrong credentials: the proxy's refusal ends the call, and the fault detail names the
// status and the proxy.
TEST_P(ProxyRefusalContract, TheFaultDetailNamesTheStatusAndTheProxy) {
    const RefusalRow &c = row();
    std::string port;
    Result r;
    std::size_t reachedOrigin = 0;
    if (isFake(kind())) {
        // The proxy's 407: to a tunnel the client tells it is the proxy's, to a forwarded
        // request it cannot tell.
        port = "3128";
        auto fake = makeFake();
        zeltest::FakeResponse refused = fakeAnswer(
            httpResponse(407, "denied", "text/plain", "Proxy-Authenticate: Basic realm=\"proxy\""));
        refused.source = c.https ? zel::transport::Client::AnswerSource::Proxy
                                 : zel::transport::Client::AnswerSource::Unknown;
        fake->setDefaultResponse(refused);
        const std::string uri =
            c.https ? "https://127.0.0.1:4443/" : "http://127.0.0.1:8080/activation";
        r = sendOnce(target(uri, proxyDetails(port, "zeluser", c.password)), "x", fake);
        // The refusal ends the call: nothing is sent again.
        EXPECT_EQ(1u, fake->calls("sendRequest").size());
    } else {
        ZEL_NEEDS_PEERS();
        Peers &peers = Peers::get();
        const std::string proxy = c.proxy;
        port = peers.portText(proxy);
        LoopbackServer origin;
        origin.setDefault({soapAnswer("never")});
        const std::string uri = c.https ? "https://127.0.0.1:" + peers.portText("tls_good") + "/"
                                        : origin.url("/activation");
        r = sendOnce(target(uri, proxyDetails(port, peers.value(proxy + "_user"), c.password)), "x",
                     client());
        reachedOrigin = origin.requestCount();
    }
    EXPECT_EQ(ZEL_COMMS_FAILED, r.sendResult);
    EXPECT_EQ(ZEL_COMMS_ERR_CONNECTION, r.lastError);
    const bool named401 = r.text.find("HTTP 401 ") != std::string::npos;
    const bool named407 = r.text.find("HTTP 407 ") != std::string::npos;
    // tinyproxy closes a refused forwarded request without reading its body; the unread bytes
    // make the close a reset, which now and then reaches the client before the 401 is read.
    const bool resetFirst = std::string(c.proxy) == "tinyproxy" && !c.https &&
                            namesClientError(r.text, inet::kErrorConnectionAborted);
    EXPECT_TRUE(named401 || named407 || resetFirst) << r.text;
    if (std::string(c.proxy) == "proxy") {
        EXPECT_TRUE(named407) << r.text;
    }
    // squid refuses with 407; tinyproxy with 401, which for a forwarded request may come from
    // either; a refused tunnel is the proxy's.
    EXPECT_NE(std::string::npos, r.text.find("the proxy 127.0.0.1:" + port)) << r.text;
    if (c.https) {
        EXPECT_NE(std::string::npos, r.text.find(" from the proxy 127.0.0.1:" + port)) << r.text;
    }
    EXPECT_NE(std::string::npos, r.fault.find("the proxy 127.0.0.1:" + port)) << r.fault;
    EXPECT_EQ(0u, reachedOrigin);
}

ZEL_CONTRACT_TABLE(Refusals, ProxyRefusalContract, kRefusalRows);

struct ClientRefusalRow {
    const char *name;
    bool https; // the tunnel's CONNECT is refused (else the forwarded POST)
};

const ClientRefusalRow kClientRefusalRows[] = {{"Forwarded", false}, {"Tunnel", true}};

using ClientRefusalContract = ContractTable<ClientRefusalRow>;

// Through the client itself, with the runtime's own Basic line as the transport passes it: the
// proxy's refusal of wrong credentials is the answer of the send (its 407), and the request
// reaches no origin.
TEST_P(ClientRefusalContract, AProxysRefusalIsTheAnswerOfTheSend) {
    ZEL_CLIENT_LIMIT(isFake(kind()), fakeHasNoWire("a proxy that refuses the credentials"));
    ZEL_NEEDS_PEERS();
    Peers &peers = Peers::get();
    LoopbackServer origin;
    origin.setDefault({httpResponse(200, "origin")});
    const std::string url = row().https
                                ? "https://127.0.0.1:" + peers.portText("tls_good") + "/tunnel"
                                : origin.url("/plain");
    const std::string user = peers.value("proxy_user");
    const std::string proxyUrl = "http://127.0.0.1:" + peers.portText("proxy");
    const std::string body = "through the proxy, refused";
    Direct::Outcome out;
    {
        Direct direct(client(), inet::kOpenTypeProxy, proxyUrl.c_str(), user, "not-the-password");
        out = direct.post(url, body,
                          {"Proxy-Authorization: Basic " +
                           zel::transport::basicCredential(user, "not-the-password")});
    }
    ASSERT_TRUE(out.sent) << out.error;
    EXPECT_EQ(407u, out.status);
    EXPECT_NE("origin", out.body);
    EXPECT_NE("origin-ok", out.body);
    EXPECT_EQ(0u, origin.requestCount());
    for (const std::string &request : peers.recorded("origin"))
        EXPECT_EQ(std::string::npos, request.find(body)) << zeltest::httpHead(request);
}

ZEL_CONTRACT_TABLE(ClientRefusals, ClientRefusalContract, kClientRefusalRows);

} // namespace
