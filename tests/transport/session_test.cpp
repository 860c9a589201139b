// Session set-up, registration, the copy and delete hooks and the status notification handler.
#include <climits>
#include <string>
#include <vector>

#include "transport_support.h"

namespace zeltest {
namespace {

using zel::transport::findState;
using zel::transport::kPluginId;
using zel::transport::millisecondsFromRuntime;
using zel::transport::registerTransport;
using zel::transport::statusHandler;

// A runtime context configured like the exchange context, then registered over a fake.
struct Settings {
    // Null means no proxy: the session then opens with the preconfigured access type and no proxy
    // text, as the first access row below shows.
    const char *proxyHost = nullptr;
    int proxyPort = 0;
    const char *proxyUserid = nullptr;
    const char *proxyPasswd = nullptr;
    // The four time-outs share one encoding: a positive value is seconds, a negative one
    // microseconds, and 0 leaves the client's option unset.
    int connectTimeout = 0;
    int recvTimeout = 0;
    int sendTimeout = 0;
    int transferTimeout = 0;
};

// Nothing is registered during set-up. A test first fills in the context or primes the fake, then
// registers, because the session is opened and its options are set inside registerTransport.
class SessionTest : public ::testing::Test {
protected:
    // Builds a new context and a new fake on every call, so a table test can call it once per row
    // and find no calls left from the row before. The settings go in before registerTransport,
    // whose result is returned.
    int registerWith(const Settings &s) {
        proxy = std::make_unique<ActivationBindingProxy>(kLibraryMode);
        fake = std::make_shared<FakeClient>();
        proxy->proxy_host = s.proxyHost;
        proxy->proxy_port = s.proxyPort;
        proxy->proxy_userid = s.proxyUserid;
        proxy->proxy_passwd = s.proxyPasswd;
        proxy->connect_timeout = s.connectTimeout;
        proxy->recv_timeout = s.recvTimeout;
        proxy->send_timeout = s.sendTimeout;
        proxy->transfer_timeout = s.transferTimeout;
        return registerTransport(proxy.get(), fake);
    }

    // setOption calls as (option, value): milliseconds, or the text length for texts.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> options() const {
        // A number is recorded as option, size, value, and a text as option, length. A 30 s
        // connect time-out, recorded as 2, 4, 30000, gives (2, 30000); the text "alice" for option
        // 43 gives (43, 5).
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (const FakeCall &call : fake->calls("setOption"))
            out.emplace_back(call.values[0],
                             call.values.size() > 2 ? call.values[2] : call.values[1]);
        return out;
    }

    // Declared before proxy and so destroyed after it: the fixture still holds the fake while the
    // context is torn down.
    std::shared_ptr<FakeClient> fake;
    std::unique_ptr<ActivationBindingProxy> proxy;
};

TEST_F(SessionTest, AccessTypeAndProxyText) {
    const std::string longHost(300, 'p');
    struct Case {
        const char *name;
        const char *host;
        int port;
        std::uint64_t access;
        // The fake records a null text as "<null>", which keeps it distinct from an empty one.
        std::string proxyText;
    };
    const Case cases[] = {
        {"no proxy", nullptr, 0, inet::kOpenTypePreconfig, "<null>"},
        {"proxy", "proxy", 3128, inet::kOpenTypeProxy, "http://proxy:3128"},
        {"IPv6 literal proxy host", "::1", 3128, inet::kOpenTypeProxy, "http://[::1]:3128"},
        {"bracketed IPv6 proxy host", "[::1]", 3128, inet::kOpenTypeProxy, "http://[::1]:3128"},
        {"long proxy host", longHost.c_str(), 8080, inet::kOpenTypeProxy,
         ("http://" + longHost).substr(0, 259)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.proxyHost = c.host;
        s.proxyPort = c.port;
        ASSERT_EQ(SOAP_OK, registerWith(s));
        const auto sessions = fake->calls("openSession");
        ASSERT_EQ(1u, sessions.size());
        // The third text stays null with and without a proxy; the proxy settings change just the
        // access type and the second text.
        EXPECT_EQ((std::vector<std::string>{"gSOAP", c.proxyText, "<null>"}), sessions[0].texts);
        EXPECT_EQ((std::vector<std::uint64_t>{c.access, 0}), sessions[0].values);
        EXPECT_EQ(1u, fake->calls("setStatusCallback").size());
    }
}

// The host decides whether credentials are set at all. Given a host, user and password are
// independent of each other: a null one is skipped, while an empty one is still set, with length
// 0.
TEST_F(SessionTest, ProxyCredentialsOnlyWithAProxyHost) {
    struct Case {
        const char *name;
        const char *host;
        const char *user;
        const char *password;
        std::vector<std::pair<std::uint64_t, std::string>> expected;
    };
    const Case cases[] = {
        {"both", "proxy", "alice", "secret", {{43, "alice"}, {44, "secret"}}},
        {"empty texts", "proxy", "", "", {{43, ""}, {44, ""}}},
        {"user only", "proxy", "alice", nullptr, {{43, "alice"}}},
        {"password only", "proxy", nullptr, "secret", {{44, "secret"}}},
        {"no proxy host", nullptr, "alice", "secret", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.proxyHost = c.host;
        // The port is set in every row, so in the last row it is the missing host alone that holds
        // the credentials back.
        s.proxyPort = 3128;
        s.proxyUserid = c.user;
        s.proxyPasswd = c.password;
        ASSERT_EQ(SOAP_OK, registerWith(s));
        std::vector<std::pair<std::uint64_t, std::string>> got;
        for (const FakeCall &call : fake->calls("setOption")) {
            // Options other than the user name (43) and the password (44) are not this test's
            // concern.
            if (call.values[0] != 43 && call.values[0] != 44)
                continue;
            EXPECT_EQ(call.data.size(), call.values[1]); // length without terminator
            got.emplace_back(call.values[0], call.data);
        }
        // Compares order as well as content: the user name is set before the password, and the row
        // without a host must yield an empty list.
        EXPECT_EQ(c.expected, got);
    }
}

// Follows the time-outs from the context's fields to the options: 2 takes the connect time-out, 6
// the receive and 5 the send time-out. A value that converts to nothing must cause no setOption
// call, rather than one with 0.
TEST_F(SessionTest, TimeoutsInMilliseconds) {
    struct Case {
        const char *name;
        Settings settings;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> expected; // in setting order
    };
    auto connect = [](int v) {
        Settings s;
        s.connectTimeout = v;
        return s;
    };
    // The transfer time-out replaces the receive time-out and also fills the unset send time-out:
    // 10 s gives 10000 for both options, and the 5 s are dropped.
    Settings transferAndRecv;
    transferAndRecv.transferTimeout = 10;
    transferAndRecv.recvTimeout = 5;
    Settings recvAndSend;
    // Without a transfer time-out the two directions stay separate, even in different units: 5 s
    // gives 5000 ms, and -7000 us gives 7 ms.
    recvAndSend.recvTimeout = 5;
    recvAndSend.sendTimeout = -7000;
    const Case cases[] = {
        {"30 s", connect(30), {{2, 30000}}},
        {"-2500000 us", connect(-2500000), {{2, 2500}}},
        {"-1000 us", connect(-1000), {{2, 1}}},
        {"-999 us", connect(-999), {}},
        {"-1 us", connect(-1), {}},
        {"0", connect(0), {}},
        {"2147483 s", connect(2147483), {{2, 2147483000}}},
        {"2147484 s", connect(2147484), {}},
        {"3000000 s", connect(3000000), {}},
        {"INT_MIN us", connect(INT_MIN), {{2, 2147483}}},
        {"transfer 10 wins over recv 5", transferAndRecv, {{6, 10000}, {5, 10000}}},
        {"recv and send", recvAndSend, {{6, 5000}, {5, 7}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(SOAP_OK, registerWith(c.settings));
        // The order counts: option 6 is set before option 5.
        EXPECT_EQ(c.expected, options());
        // Every option set here is a number, passed as a 32-bit value, hence the size of 4 bytes.
        for (const FakeCall &call : fake->calls("setOption"))
            EXPECT_EQ(4u, call.values[1]);
    }
}

// Checks the conversion alone at its limits. Microseconds are cut down to whole milliseconds, so
// -999 gives none. Seconds must fit a signed 32-bit count of milliseconds: 2147483 s fits as
// 2147483000, but 2147484 s would pass 2147483647 and is refused, not clamped. INT_MIN has no
// positive int counterpart, yet must still give 2147483.
TEST_F(SessionTest, MillisecondConversion) {
    struct Case {
        int value;
        bool set;
        std::uint32_t ms;
    };
    const Case cases[] = {{30, true, 30000},   {1, true, 1000},         {2147483, true, 2147483000},
                          {2147484, false, 0}, {INT_MAX, false, 0},     {-2500000, true, 2500},
                          {-1000, true, 1},    {-999, false, 0},        {-1, false, 0},
                          {0, false, 0},       {INT_MIN, true, 2147483}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        std::uint32_t ms = 0;
        EXPECT_EQ(c.set, millisecondsFromRuntime(c.value, ms));
        // The output is checked just when the function reports a value; a refused input makes no
        // promise about it.
        if (c.set) {
            EXPECT_EQ(c.ms, ms);
        }
    }
}

TEST_F(SessionTest, RegistrationInstallsTheHooks) {
    ASSERT_EQ(SOAP_OK, registerWith(Settings{}));
    // The literal, not the constant, is looked up here, so a changed plugin id shows up as a
    // failure.
    ASSERT_NE(nullptr, soap_lookup_plugin(proxy.get(), "wininet-2.3"));
    EXPECT_STREQ("wininet-2.3", kPluginId);
    EXPECT_EQ(zel::transport::openHook, proxy->fopen);
    EXPECT_EQ(zel::transport::headerHook, proxy->fposthdr);
    EXPECT_EQ(zel::transport::sendHook, proxy->fsend);
    EXPECT_EQ(zel::transport::recvHook, proxy->frecv);
    EXPECT_EQ(zel::transport::closeHook, proxy->fclose);
    EXPECT_EQ(soap_poll, proxy->fpoll); // the liveness poll stays the runtime's
    const zel::transport::TransportState *state = findState(proxy.get());
    ASSERT_NE(nullptr, state);
    // Registration opens the session but neither connection nor request; openHook makes the
    // connection later.
    EXPECT_NE(nullptr, state->sessionHandle);
    EXPECT_EQ(nullptr, state->serverConnection);
    EXPECT_EQ(nullptr, state->requestHandle);
    EXPECT_EQ(zel::transport::kNoLength, state->expectedLength);
}

// A failed registration must leave the context usable with its own transport: no state is found
// afterwards and the open hook is unchanged. The client's error code goes to errnum, while the
// caller sees SOAP_EOM.
TEST_F(SessionTest, SessionFailureKeepsTheRuntimesTransport) {
    proxy = std::make_unique<ActivationBindingProxy>(kLibraryMode);
    fake = std::make_shared<FakeClient>();
    // The failure has to be arranged before registration, which is why registerWith, with its own
    // new fake, is not used here.
    fake->failOperation("openSession", 1, inet::kErrorInternalError);
    auto *const runtimeOpen = proxy->fopen;
    EXPECT_EQ(SOAP_EOM, registerTransport(proxy.get(), fake));
    EXPECT_EQ(SOAP_EOM, proxy->error);
    EXPECT_EQ(12004, proxy->errnum);
    EXPECT_EQ(nullptr, findState(proxy.get()));
    EXPECT_EQ(runtimeOpen, proxy->fopen);
    EXPECT_TRUE(fake->calls("setOption").empty());
}

// A null client is reported as SOAP_EOM, the same result as a failed session, and likewise leaves
// no state behind.
TEST_F(SessionTest, NoClientFailsTheRegistration) {
    proxy = std::make_unique<ActivationBindingProxy>(kLibraryMode);
    EXPECT_EQ(SOAP_EOM, registerTransport(proxy.get(), nullptr));
    EXPECT_EQ(nullptr, findState(proxy.get()));
}

// Registering twice is reported as success, but the first state stays in place and the second
// client is not taken over.
TEST_F(SessionTest, SecondRegistrationKeepsTheFirst) {
    ASSERT_EQ(SOAP_OK, registerWith(Settings{}));
    const zel::transport::TransportState *first = findState(proxy.get());
    auto other = std::make_shared<FakeClient>();
    EXPECT_EQ(SOAP_OK, registerTransport(proxy.get(), other));
    EXPECT_EQ(first, findState(proxy.get()));
    EXPECT_EQ(0u, other->openObjects()); // the second state's session was closed again
    EXPECT_EQ(0, other->badCloses());
}

// The copied state must open a session of its own. If both contexts held one handle, freeing the
// first would close it under the other, and freeing the second would close it again.
TEST_F(SessionTest, CopiedContextGetsItsOwnSession) {
    Settings s;
    s.proxyHost = "proxy";
    s.proxyPort = 3128;
    s.connectTimeout = 30;
    proxy = std::make_unique<ActivationBindingProxy>(kLibraryMode);
    fake = std::make_shared<FakeClient>();
    proxy->proxy_host = s.proxyHost;
    proxy->proxy_port = s.proxyPort;
    proxy->connect_timeout = s.connectTimeout;
    // Registers directly because registerWith does not pass request flags; the value 0x100 shows
    // below that the copy inherits them.
    ASSERT_EQ(SOAP_OK, registerTransport(proxy.get(), fake, 0x100));

    struct soap *copy = soap_copy(proxy.get());
    ASSERT_NE(nullptr, copy);
    const zel::transport::TransportState *original = findState(proxy.get());
    const zel::transport::TransportState *copied = findState(copy);
    ASSERT_NE(nullptr, copied);
    EXPECT_NE(original, copied);
    EXPECT_NE(original->sessionHandle, copied->sessionHandle);
    EXPECT_EQ(0x100u, copied->requestFlags);
    const auto sessions = fake->calls("openSession");
    ASSERT_EQ(2u, sessions.size());
    // The copy's session is opened with the same agent and proxy texts as the original's.
    EXPECT_EQ(sessions[0].texts, sessions[1].texts);
    EXPECT_EQ(2u, fake->openObjects());

    soap_free(copy); // closes the copy's session only
    EXPECT_EQ(1u, fake->openObjects());
    // Freed after the copy, the original still has its own session to close, which brings the
    // count from 1 to 0.
    proxy.reset();
    EXPECT_EQ(0u, fake->openObjects());
    EXPECT_EQ(0, fake->badCloses());
}

// The notice marks the state as disconnected when three things hold: the context value is not 0,
// the state has a connection, and the status is the connection-closed one. The steps below leave
// out one of them at a time before the last call meets them all.
TEST_F(SessionTest, ConnectionClosedNotice) {
    ASSERT_EQ(SOAP_OK, registerWith(Settings{}));
    zel::transport::TransportState *state = findState(proxy.get());
    // The cast to the runtime's struct comes first: the number has to be the address of the soap
    // part of the proxy, as the handler gets no type along with it.
    const auto context =
        reinterpret_cast<zel::transport::ContextValue>(static_cast<struct soap *>(proxy.get()));

    // Without a connection object the notice is ignored.
    statusHandler(nullptr, context, inet::kStatusConnectionClosed, nullptr, 0);
    EXPECT_EQ(0, state->disconnected);

    proxy->status = SOAP_POST;
    // Calling the hook directly gives the state a connection without running a whole call.
    proxy->socket = zel::transport::openHook(proxy.get(), kEndpoint, "service.test", 8080);
    ASSERT_NE(nullptr, state->serverConnection);
    for (std::uint32_t other : {inet::kStatusClosingConnection, inet::kStatusResponseReceived,
                                inet::kStatusHandleClosing}) {
        statusHandler(nullptr, context, other, nullptr, 0);
        EXPECT_EQ(0, state->disconnected) << other;
    }
    // The connection exists by now, so the missing context value is the sole reason for ignoring
    // this notice.
    statusHandler(nullptr, 0, inet::kStatusConnectionClosed, nullptr, 0); // no context value
    EXPECT_EQ(0, state->disconnected);
    statusHandler(nullptr, context, inet::kStatusConnectionClosed, nullptr, 0);
    EXPECT_EQ(1, state->disconnected);
}

TEST_F(SessionTest, ClientErrorTexts) {
    EXPECT_STREQ("The server name could not be resolved",
                 zel::transport::clientErrorText(inet::kErrorNameNotResolved));
    EXPECT_STREQ("The server's certificate was issued by an unknown authority",
                 zel::transport::clientErrorText(inet::kErrorInvalidCa));
    // Codes without a text, 0 among them, give null rather than an empty or general text, so a
    // caller has to check before using the result.
    EXPECT_EQ(nullptr, zel::transport::clientErrorText(0));
    EXPECT_EQ(nullptr, zel::transport::clientErrorText(111));
}

} // namespace
} // namespace zeltest
