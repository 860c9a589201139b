// The trace for support (ZELCOMMS_TRACE) through the library over the build's client, against
// real peers: squid with Basic authentication (plain HTTP forwarded, HTTPS through a CONNECT
// tunnel), stunnel with the test CA, the local activation service. A trace holds the request
// and answer heads, the proxy and its source, the address and TLS facts, and never the proxy
// password in any form; bodies only with ZELCOMMS_TRACE_BODY=1; a new file has mode 0600; a
// trace that cannot be written leaves the exchange alone and is named once in a fault detail.
#include "activation_service.h"
#include "api/zelcomms.h"
#include "comms/soap_comms.h"
#include "forward_proxy.h"
#include "test_ca.h"
#include "tls_server.h"
#include "transport/client.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// URL-special characters, so that its URL-encoded form differs from it.
const char kPassword[] = "zel/Pa55@w%rd+x";
// The password as it could leak: URL-encoded, in the Basic credential of zeluser, in base64.
const char *const kPasswordForms[] = {kPassword, "zel%2FPa55%40w%25rd%2Bx",
                                      "zel%2fPa55%40w%25rd%2bx", "emVsdXNlcjp6ZWwvUGE1NUB3JXJkK3g",
                                      "emVsL1BhNTVAdyVyZCt4"};
const char kRequest[] = "customer-data-4711";

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// "2027-01-04T23:10:00.123Z zelcomms[123] #4 * text": a record's line, whole.
bool wholeLine(const std::string &line) {
    const std::string stamp = "dddd-dd-ddTdd:dd:dd.dddZ zelcomms[";
    if (line.size() < stamp.size())
        return false;
    for (size_t i = 0; i < stamp.size(); ++i)
        if (stamp[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i]))
                            : line[i] != stamp[i])
            return false;
    size_t p = stamp.size();
    auto digits = [&] {
        const size_t from = p;
        while (p < line.size() && std::isdigit(static_cast<unsigned char>(line[p])))
            ++p;
        return p > from;
    };
    if (!digits() || line.compare(p, 3, "] #") != 0)
        return false;
    p += 3;
    if (!digits() || p + 3 > line.size() || line[p] != ' ' ||
        std::string("*<>{}").find(line[p + 1]) == std::string::npos || line[p + 2] != ' ')
        return false;
    return true;
}

// ZELCOMMS_TRACE (and ZELCOMMS_TRACE_BODY) set for the contexts opened while it lives.
class TraceVariables {
public:
    TraceVariables(const std::string &path, bool bodies) {
        setenv("ZELCOMMS_TRACE", path.c_str(), 1);
        if (bodies)
            setenv("ZELCOMMS_TRACE_BODY", "1", 1);
        else
            unsetenv("ZELCOMMS_TRACE_BODY");
    }
    ~TraceVariables() {
        unsetenv("ZELCOMMS_TRACE");
        unsetenv("ZELCOMMS_TRACE_BODY");
    }
};

struct Outcome {
    int32_t result = -1;
    std::string text; // the slot: the response or the fault text
};

class TraceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ca_ = new zeltest::TestCa();
        zeltest::ForwardProxyOptions options;
        options.password = kPassword;
        proxy_ = new zeltest::ForwardProxy(options);
    }
    static void TearDownTestSuite() {
        delete proxy_;
        delete ca_;
        proxy_ = nullptr;
        ca_ = nullptr;
    }
    void SetUp() override {
        char pattern[] = "/tmp/zel-trace-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The file's mode must come from the library, not from a umask that hides the rest.
        oldMask_ = umask(0);
        unsetenv("http_proxy");
        unsetenv("https_proxy");
        unsetenv("all_proxy");
    }
    void TearDown() override {
        umask(oldMask_);
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    zelCommsContext *open(const std::string &targetDescription) {
        zel::transport::ClientOptions options;
        options.trustAnchorFile = ca_->caFile();
        return new SOAP_comms(targetDescription.c_str(), nullptr, nullptr,
                              zel::transport::makePlatformClient(options));
    }
    static Outcome send(zelCommsContext *ctx) {
        Outcome o;
        const char *slot = nullptr;
        o.result = zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, kRequest, &slot, 0);
        if (slot != nullptr)
            o.text = slot;
        return o;
    }
    static std::string target(const std::string &uri, const std::string &password,
                              bool viaProxy = true) {
        std::string t = "<Target><URI>" + uri + "</URI><Timeout>10</Timeout>";
        if (viaProxy)
            t += "<ProxyDetails><Host>127.0.0.1</Host><Port>" + std::to_string(proxy_->port()) +
                 "</Port><Userid>" + proxy_->user() + "</Userid><Passwd>" + password +
                 "</Passwd></ProxyDetails>";
        return t + "</Target>";
    }

    std::string dir_;
    mode_t oldMask_ = 0;
    static zeltest::TestCa *ca_;
    static zeltest::ForwardProxy *proxy_;
};

zeltest::TestCa *TraceTest::ca_ = nullptr;
zeltest::ForwardProxy *TraceTest::proxy_ = nullptr;

TEST_F(TraceTest, HoldsTheHeadsThroughAnAuthenticatingProxyAndTlsAndNoPassword) {
    zeltest::ActivationService service;
    zeltest::TlsServer tls(ca_->valid().cert, ca_->valid().key, service.port());
    const std::string proxyPort = std::to_string(proxy_->port());
    struct Case {
        const char *name;
        bool https, viaProxy, bodies;
        std::string password;
        bool passes;
    } cases[] = {
        {"http through the proxy", false, true, false, kPassword, true},
        {"http through the proxy, bodies", false, true, true, kPassword, true},
        {"https through the proxy's tunnel", true, true, false, kPassword, true},
        {"https through the proxy's tunnel, bodies", true, true, true, kPassword, true},
        {"https direct", true, false, false, kPassword, true},
        // The proxy refuses it: its 407 is in the trace, the wrong password in no form.
        {"a wrong password", false, true, false, std::string(kPassword) + "-wrong", false},
        {"a wrong password over https", true, true, false, std::string(kPassword) + "-wrong",
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_ + "/" + std::to_string(&c - cases) + ".trace";
        const std::string uri =
            c.https ? tls.url("/activation", "localhost")
                    : "http://127.0.0.1:" + std::to_string(service.port()) + "/activation";
        {
            TraceVariables variables(path, c.bodies);
            zelCommsContext *ctx = open(target(uri, c.password, c.viaProxy));
            const Outcome o = send(ctx);
            if (c.passes)
                EXPECT_EQ(o.result, ZEL_COMMS_RESPONSE_RECEIVED) << o.text;
            else
                EXPECT_EQ(o.result, 0);
            zelCommsCloseContext(ctx);
        }
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::string trace = readFile(path);

        // A forwarded request names the whole URL; a tunnel that the proxy refuses carries none.
        const std::string requestLine = c.viaProxy && !c.https ? "> POST " + uri + " HTTP/1.1\n"
                                                               : "> POST /activation HTTP/1.1\n";
        const bool posted = c.passes || !c.https;
        EXPECT_EQ(trace.find(requestLine) != std::string::npos, posted) << trace;
        EXPECT_EQ(trace.find("> SOAPAction: \"urn:#zelConnect\"\n") != std::string::npos, posted)
            << trace;
        EXPECT_NE(trace.find("request body "), std::string::npos) << trace;
        if (c.viaProxy) {
            EXPECT_NE(
                trace.find("* proxy: 127.0.0.1:" + proxyPort + " (the target's ProxyDetails)"),
                std::string::npos)
                << trace;
            EXPECT_NE(trace.find("* connected to 127.0.0.1:" + proxyPort), std::string::npos)
                << trace;
            EXPECT_NE(trace.find("> Proxy-Authorization: Basic [redacted]\n"), std::string::npos)
                << trace;
        } else {
            EXPECT_NE(trace.find("* proxy: none, direct"), std::string::npos) << trace;
            EXPECT_EQ(trace.find("Proxy-Authorization"), std::string::npos) << trace;
        }
        if (c.https && c.viaProxy) {
            EXPECT_NE(
                trace.find("> CONNECT localhost:" + std::to_string(tls.port()) + " HTTP/1.1\n"),
                std::string::npos)
                << trace;
        }
        if (c.passes) {
            EXPECT_NE(trace.find("< HTTP/1.1 200 OK\n"), std::string::npos) << trace;
            EXPECT_NE(trace.find("< Content-Length: "), std::string::npos) << trace;
            EXPECT_NE(trace.find("* answer status 200"), std::string::npos) << trace;
            EXPECT_NE(trace.find("* answer body "), std::string::npos) << trace;
            // zelConnect, zelRequest and zelDisconnect.
            EXPECT_EQ(count(trace, "* operation "), 3u) << trace;
        } else {
            EXPECT_NE(trace.find("< HTTP/1.1 407 "), std::string::npos) << trace;
            EXPECT_NE(trace.find("* operation failed: "), std::string::npos) << trace;
        }
        if (c.https && c.passes) {
            EXPECT_NE(trace.find("* TLS TLSv1."), std::string::npos) << trace;
            EXPECT_NE(trace.find("certificate subject: "), std::string::npos) << trace;
            EXPECT_NE(trace.find("certificate issuer: "), std::string::npos) << trace;
            EXPECT_NE(trace.find("certificate valid from "), std::string::npos) << trace;
        }
        for (const char *form : kPasswordForms)
            EXPECT_EQ(trace.find(form), std::string::npos) << form << "\n" << trace;
        EXPECT_EQ(trace.find(c.password), std::string::npos) << trace;
        // The request text and the response's, only with the switch.
        EXPECT_EQ(trace.find(kRequest) != std::string::npos, c.bodies && c.passes) << trace;
        EXPECT_EQ(trace.find(std::string("echo:") + kRequest) != std::string::npos,
                  c.bodies && c.passes)
            << trace;
    }
}

// Without ProxyDetails the proxy is the one libcurl takes from the environment, named with the
// variable; the URL's password is hidden as any URL's.
TEST_F(TraceTest, NamesTheProxyVariableItCameFrom) {
    zeltest::ActivationService service;
    const std::string proxyPort = std::to_string(proxy_->port());
    const std::string variable =
        proxy_->user() + ":" + "zel%2FPa55%40w%25rd%2Bx@127.0.0.1:" + proxyPort;
    struct Case {
        const char *variable;
        const char *noProxy;
        const char *proxyLine;
    } cases[] = {
        {"http_proxy", nullptr, "* proxy: http://zeluser:***@127.0.0.1:"},
        {"http_proxy", "127.0.0.1",
         "* proxy: none, direct (no proxy environment variable applies; no_proxy is '127.0.0.1')"},
        // The same proxy for both schemes, and every host bypassed.
        {"all_proxy", nullptr, "* proxy: http://zeluser:***@127.0.0.1:"},
        {"all_proxy", "*",
         "* proxy: none, direct (no proxy environment variable applies; no_proxy is '*')"},
    };
    const std::string uri = "http://127.0.0.1:" + std::to_string(service.port()) + "/";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.variable) + ", no_proxy " + (c.noProxy ? c.noProxy : "unset"));
        const std::string path = dir_ + "/" + std::to_string(&c - cases) + ".trace";
        setenv(c.variable, ("http://" + variable).c_str(), 1);
        if (c.noProxy != nullptr)
            setenv("no_proxy", c.noProxy, 1);
        {
            TraceVariables variables(path, false);
            zelCommsContext *ctx = open(target(uri, kPassword, false));
            EXPECT_EQ(send(ctx).result, ZEL_COMMS_RESPONSE_RECEIVED);
            zelCommsCloseContext(ctx);
        }
        unsetenv(c.variable);
        unsetenv("no_proxy");
        const std::string trace = readFile(path);
        EXPECT_NE(trace.find(c.proxyLine), std::string::npos) << trace;
        if (c.noProxy == nullptr) {
            EXPECT_NE(trace.find(proxyPort + " (environment variable " + c.variable + ")"),
                      std::string::npos)
                << trace;
            EXPECT_NE(trace.find("> Proxy-Authorization: Basic [redacted]\n"), std::string::npos)
                << trace;
        }
        for (const char *form : kPasswordForms)
            EXPECT_EQ(trace.find(form), std::string::npos) << form << "\n" << trace;
    }
}

TEST_F(TraceTest, AnExistingFileIsAppendedTo) {
    zeltest::ActivationService service;
    const std::string path = dir_ + "/kept.trace";
    { std::ofstream(path) << "earlier lines\n"; }
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const std::string uri = "http://127.0.0.1:" + std::to_string(service.port()) + "/";
    for (int i = 0; i < 2; ++i) {
        TraceVariables variables(path, false);
        zelCommsContext *ctx = open(target(uri, kPassword, false));
        EXPECT_EQ(send(ctx).result, ZEL_COMMS_RESPONSE_RECEIVED);
        zelCommsCloseContext(ctx);
    }
    const std::string trace = readFile(path);
    EXPECT_EQ(trace.rfind("earlier lines\n", 0), 0u) << trace;
    EXPECT_EQ(count(trace, "* context opened"), 2u) << trace;
    // Each context has a number of its own: "... zelcomms[pid] #n * context opened".
    std::vector<std::string> numbers;
    for (size_t at = trace.find(" * context opened"); at != std::string::npos;
         at = trace.find(" * context opened", at + 1))
        numbers.push_back(trace.substr(trace.rfind(" #", at), at - trace.rfind(" #", at)));
    ASSERT_EQ(numbers.size(), 2u);
    EXPECT_NE(numbers[0], numbers[1]);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "a file the library did not create keeps its mode";
}

// Contexts on several threads append to one file: every line is whole, each context's records
// carry its own number.
TEST_F(TraceTest, ContextsOnThreadsWriteWholeLines) {
    zeltest::ActivationService service;
    const std::string path = dir_ + "/shared.trace";
    const std::string uri = "http://127.0.0.1:" + std::to_string(service.port()) + "/";
    {
        TraceVariables variables(path, true);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 3; ++i) {
                    zelCommsContext *ctx = open(target(uri, kPassword, false));
                    EXPECT_EQ(send(ctx).result, ZEL_COMMS_RESPONSE_RECEIVED);
                    zelCommsCloseContext(ctx);
                }
            });
        for (std::thread &t : threads)
            t.join();
    }
    const std::string trace = readFile(path);
    std::istringstream lines(trace);
    size_t n = 0;
    for (std::string text; std::getline(lines, text); ++n)
        ASSERT_TRUE(wholeLine(text)) << "line " << n << ": " << text;
    EXPECT_EQ(count(trace, "* context opened"), 12u);
    EXPECT_EQ(count(trace, "* operation 3: POST"), 12u);
}

// A path that cannot be written: the exchanges go on as without a trace; the first failing
// operation of each context names the trace in its fault detail, a later one does not.
TEST_F(TraceTest, AnUnwritablePathLeavesTheExchangeAloneAndIsNamedOnce) {
    zeltest::ActivationService service;
    const std::string linkTarget = dir_ + "/not-for-the-trace";
    { std::ofstream(linkTarget) << "untouched\n"; }
    ASSERT_EQ(symlink(linkTarget.c_str(), (dir_ + "/link.trace").c_str()), 0);
    ASSERT_EQ(mkdir((dir_ + "/a-folder").c_str(), 0700), 0);
    struct Case {
        const char *name;
        std::string path;
        const char *reason;
    } cases[] = {
        {"a missing folder", dir_ + "/missing/x.trace", "No such file or directory"},
        {"a symbolic link", dir_ + "/link.trace", "a symbolic link, which is not followed"},
        {"a folder", dir_ + "/a-folder", "Is a directory"},
    };
    const std::string good = "http://127.0.0.1:" + std::to_string(service.port()) + "/";
    // A closed port: the connect fails at once.
    const std::string refused = "http://127.0.0.1:9/";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TraceVariables variables(c.path, true);
        zelCommsContext *ok = open(target(good, kPassword, false));
        const Outcome passed = send(ok);
        EXPECT_EQ(passed.result, ZEL_COMMS_RESPONSE_RECEIVED) << passed.text;
        EXPECT_EQ(passed.text, std::string("echo:") + kRequest);
        zelCommsCloseContext(ok);

        zelCommsContext *ctx = open(target(refused, kPassword, false));
        const Outcome first = send(ctx);
        EXPECT_EQ(first.result, 0);
        // The fault text's first line repeats the detail in words; the detail names the trace
        // file once.
        const std::size_t detailAt = first.text.find("Detail: ");
        ASSERT_NE(detailAt, std::string::npos) << first.text;
        EXPECT_EQ(count(first.text.substr(detailAt), "the trace file "), 1u) << first.text;
        EXPECT_NE(first.text.find(std::string("(ZELCOMMS_TRACE) could not be written: ") +
                                  c.reason + "; the exchange went on without it"),
                  std::string::npos)
            << first.text;
        // The connect failure itself is still the detail's first words.
        EXPECT_NE(first.text.find("Detail: A connection to the server could not be established"),
                  std::string::npos)
            << first.text;
        const char *fault = zelCommsGetFault(ctx);
        ASSERT_NE(fault, nullptr);
        EXPECT_EQ(count(fault, "the trace file "), 1u) << fault;
        const Outcome second = send(ctx);
        EXPECT_EQ(second.result, 0);
        EXPECT_NE(second.text.find("A connection to the server could not be established"),
                  std::string::npos)
            << second.text;
        EXPECT_EQ(second.text.find("trace"), std::string::npos) << second.text;
        zelCommsCloseContext(ctx);
    }
    EXPECT_EQ(readFile(linkTarget), "untouched\n");
}

} // namespace
