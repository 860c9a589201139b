// `zelcomms check` against real peers on loopback: the local activation
// service, the TLS front end with a good and an expired certificate, a refused
// port, and the forward proxy with and without credentials. The command runs
// in this process, where the library's contexts and the TLS step trust the
// test CA; one test runs the built program itself.
#include "activation_service.h"
#include "external_process.h"
#include "forward_proxy.h"
#include "loopback_server.h"
#include "test_ca.h"
#include "tls_server.h"

#include "api/zelcomms.h"
#include "comms/soap_comms.h"
#include "tools/zelcomms_check.h"
#include "transport/client.h"
#include "transport/client_options.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using zeltest::ActivationService;

const char kPassword[] = "zel-secret";
const char kWrongPassword[] = "not-the-password";

// The peers that every case may use, started once.
struct Peers {
    ActivationService service;
    zeltest::TestCa ca;
    zeltest::TlsServer good{ca.valid().cert, ca.valid().key, service.port()};
    zeltest::TlsServer expired{ca.expired().cert, ca.expired().key, service.port()};
    zeltest::TlsServer wrongHost{ca.wrongHost().cert, ca.wrongHost().key, service.port()};
    zeltest::TlsServer expiredUnknownCa{ca.expiredUnknownCa().cert, ca.expiredUnknownCa().key,
                                        service.port()};
    zeltest::ForwardProxy proxy{[] {
        zeltest::ForwardProxyOptions o;
        o.password = kPassword;
        return o;
    }()};
    uint16_t refusedPort = zeltest::unusedLoopbackPort();
};

std::string target(const std::string &uri, const std::string &extra = "") {
    return "<Target><URI>" + uri + "</URI><Timeout>10</Timeout>" + extra + "</Target>";
}

std::string proxyDetails(const Peers &p, const std::string &password, bool withUser = true) {
    std::string xml =
        "<ProxyDetails><Port>" + std::to_string(p.proxy.port()) + "</Port><Host>127.0.0.1</Host>";
    if (withUser)
        xml += "<Userid>" + p.proxy.user() + "</Userid><Passwd>" + password + "</Passwd>";
    return xml + "</ProxyDetails>";
}

// The proxy variables of the environment, cleared for a case and set as it
// asks; restored afterwards.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>> &set) {
        for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            const char *value = std::getenv(name);
            saved_.emplace_back(name, value ? std::make_unique<std::string>(value) : nullptr);
            ::unsetenv(name);
        }
        for (const auto &v : set)
            ::setenv(v.first.c_str(), v.second.c_str(), 1);
    }
    ~ScopedEnvironment() {
        for (const auto &s : saved_) {
            if (s.second)
                ::setenv(s.first.c_str(), s.second->c_str(), 1);
            else
                ::unsetenv(s.first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::unique_ptr<std::string>>> saved_;
};

struct CheckRun {
    int exitStatus = -1;
    std::string report;
};

// Runs the command with a target description written to a file (none when
// `description` is null), the TLS step trusting `trustAnchor`.
CheckRun runCheck(const std::string *description, const std::string &trustAnchor = "",
                  std::uint32_t receiveTimeoutMs = 0) {
    const std::string dir = zeltest::makeTempDir("zelcomms-check-test");
    const std::string path = dir + "/target.xml";
    if (description != nullptr)
        zeltest::writeTextFile(path, *description);
    std::vector<std::string> args = {"--target", path};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    zelcli::CheckSeams seams;
    seams.trustAnchorFile = trustAnchor;
    if (receiveTimeoutMs != 0)
        seams.receiveTimeoutMs = receiveTimeoutMs;
    if (!trustAnchor.empty() || receiveTimeoutMs != 0) {
        // Contexts as zelCommsOpenContext opens them, over a client that
        // trusts the test CA (and waits receiveTimeoutMs for an answer).
        seams.openContext = [trustAnchor,
                             receiveTimeoutMs](const char *text, zelCommsContext **context,
                                               zelCommsStatusCallback callback, void *userData) {
            zel::transport::ClientOptions options;
            options.trustAnchorFile = trustAnchor;
            options.receiveTimeoutMs = receiveTimeoutMs;
            *context = new SOAP_comms(text, callback, userData,
                                      zel::transport::makePlatformClient(options));
            return (*context)->currentStatus();
        };
    }
    FILE *out = std::tmpfile();
    CheckRun run;
    run.exitStatus = zelcli::checkCommand(static_cast<int>(argv.size()), argv.data(), seams, out);
    std::rewind(out);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0)
        run.report.append(buffer, n);
    std::fclose(out);
    zeltest::removeTree(dir);
    return run;
}

// The report's line of step `number`, with a blank added at its end so that a
// last word can be looked for as " word ".
std::string stepLine(const std::string &report, int number) {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%2d  ", number);
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            return line + " ";
    return "";
}

struct Expect {
    int step;
    const char *outcome; // "OK", "FAILED", "not used", "not reached"
    std::string part;    // also on that line (may be empty)
};

struct CheckCase {
    const char *name;
    std::function<std::string(const Peers &)> description; // empty function: no file
    std::function<std::vector<std::pair<std::string, std::string>>(const Peers &)> environment;
    int exitStatus;
    std::vector<Expect> steps;
    std::vector<std::string> parts; // anywhere in the report
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const CheckCase &c, std::ostream *os) {
    *os << c.name;
}

std::string tlsUri(const zeltest::TlsServer &tls) {
    return tls.url("/activation");
}

// The service's URI on a port where nothing listens, over "http" or "https".
std::string refusedUri(const Peers &p, const std::string &scheme) {
    return scheme + "://127.0.0.1:" + std::to_string(p.refusedPort) + "/activation";
}

const CheckCase kCases[] = {
    {"LocalService",
     [](const Peers &p) { return target(p.service.endpoint()); },
     nullptr,
     0,
     {{1, "OK", "URI http://127.0.0.1:"},
      {2, "OK", "direct: no ProxyDetails, and libcurl took no proxy variable"},
      {3, "OK", "127.0.0.1"},
      {4, "OK", "the service 127.0.0.1 port"},
      {5, "not used", "no proxy"},
      {6, "not used", "no proxy"},
      {7, "not used", "plain HTTP"},
      {8, "OK", "CONNECTED(7)"},
      {9, "OK", ""}},
     {"result: every step that applies passed (exit status 0)"}},
    {"RefusedPort",
     [](const Peers &p) { return target(refusedUri(p, "http")); },
     nullptr,
     14,
     {{3, "OK", ""},
      {4, "FAILED", "client error 7: Failed to connect to 127.0.0.1 port "},
      {5, "not reached", ""},
      {8, "not reached", ""},
      {9, "not reached", ""}},
     {"Connection refused", "next: nothing listens there",
      "result: step 4, TCP connect, failed (exit status 14)"}},
    {"TlsGoodCertificate",
     [](const Peers &p) { return target(tlsUri(p.good)); },
     nullptr,
     0,
     {{7, "OK", "certificate verified for '127.0.0.1'"}, {8, "OK", ""}, {9, "OK", ""}},
     {"subject:", "issuer:", "expires:",
      "names:      127.0.0.1, 0:0:0:0:0:0:0:1, localhost, 127.0.0.1"}},
    {"TlsExpiredCertificate",
     [](const Peers &p) { return target(tlsUri(p.expired)); },
     nullptr,
     17,
     {{4, "OK", ""}, {7, "FAILED", "certificate has expired"}, {8, "not reached", ""}},
     {"the certificate presented (not accepted):", "problem:    it expired on ",
      "next: the certificate expired on ", "check this machine's clock"}},
    {"TlsWrongHost",
     [](const Peers &p) { return target(tlsUri(p.wrongHost)); },
     nullptr,
     17,
     {{7, "FAILED", ""}, {8, "not reached", ""}},
     {"next: the certificate names ", ", not 127.0.0.1"}},
    {"TlsExpiredFromAnUnknownCa",
     [](const Peers &p) { return target(tlsUri(p.expiredUnknownCa)); },
     nullptr,
     17,
     {{7, "FAILED", ""}},
     {"problem:    it expired on ", "problem:    its issuer is not trusted here",
      "next: the certificate expired on "}},
    {"ProxyTunnelWithCredentials",
     [](const Peers &p) { return target(tlsUri(p.good), proxyDetails(p, kPassword)); },
     nullptr,
     0,
     {{2, "OK", "ProxyDetails: http://127.0.0.1:"},
      {3, "OK", "the proxy '127.0.0.1'"},
      {4, "OK", "the proxy 127.0.0.1 port"},
      {5, "OK", "the proxy accepted user 'zeluser'"},
      {6, "OK", "200"},
      {7, "OK", ""},
      {8, "OK", ""}},
     {"user 'zeluser' with a password"}},
    {"ProxyTunnelWithoutCredentials",
     [](const Peers &p) { return target(tlsUri(p.good), proxyDetails(p, "", false)); },
     nullptr,
     15,
     {{2, "OK", "no user"}, {5, "FAILED", "407"}, {6, "not reached", ""}, {7, "not reached", ""}},
     {"asks for Basic; no credentials were configured", "next: the proxy asks for Basic"}},
    {"ProxyTunnelWithAWrongPassword",
     [](const Peers &p) { return target(tlsUri(p.good), proxyDetails(p, kWrongPassword)); },
     nullptr,
     15,
     {{5, "FAILED", "it refused user 'zeluser'"}},
     {"next: the proxy refused user 'zeluser': check Userid and Passwd"}},
    {"ProxyPlainHttpWithCredentials",
     [](const Peers &p) { return target(p.service.endpoint(), proxyDetails(p, kPassword)); },
     nullptr,
     0,
     {{5, "OK", "the proxy accepted user 'zeluser' (it answered a HEAD request"},
      {6, "not used", "plain HTTP"},
      {7, "not used", ""},
      {8, "OK", ""}},
     {}},
    // squid's 503 for a service it cannot connect to names the proxy's way, not the URI's path.
    {"ProxyCannotReachThePlainHttpService",
     [](const Peers &p) { return target(refusedUri(p, "http"), proxyDetails(p, kPassword)); },
     nullptr,
     16,
     {{5, "OK", "the proxy accepted user 'zeluser'"},
      {6, "FAILED", "the proxy could not connect to the service 127.0.0.1:"},
      {8, "not reached", ""}},
     {"with X-Squid-Error: ERR_CONNECT_FAIL 111",
      "(system error 111 on the proxy's machine: connection refused)",
      "(the URI's path is not the problem)"}},
    {"ProxyCannotReachTheTunnelsService",
     [](const Peers &p) { return target(refusedUri(p, "https"), proxyDetails(p, kPassword)); },
     nullptr,
     16,
     {{6, "FAILED", "503"}, {7, "not reached", ""}},
     {"with X-Squid-Error: ERR_CONNECT_FAIL 111",
      "next: the proxy could not connect to the service 127.0.0.1:"}},
    {"ProxyPlainHttpWithoutCredentials",
     [](const Peers &p) { return target(p.service.endpoint(), proxyDetails(p, "", false)); },
     nullptr,
     15,
     {{5, "FAILED", "407"}, {8, "not reached", ""}},
     {}},
    {"ProxyFromTheEnvironment",
     [](const Peers &p) { return target(p.service.endpoint()); },
     [](const Peers &p) {
         return std::vector<std::pair<std::string, std::string>>{
             {"http_proxy", "http://" + p.proxy.user() + ":" + kPassword +
                                "@127.0.0.1:" + std::to_string(p.proxy.port())}};
     },
     0,
     {{2, "OK", "from the environment: http_proxy == 'http://zeluser:***@127.0.0.1:"},
      {5, "OK", ""},
      {8, "OK", ""}},
     {}},
    {"NoProxyBypassesTheEnvironmentsProxy",
     [](const Peers &p) { return target(tlsUri(p.good)); },
     [](const Peers &p) {
         return std::vector<std::pair<std::string, std::string>>{
             {"https_proxy", p.proxy.url()}, {"no_proxy", "example.invalid, 127.0.0.0/8"}};
     },
     0,
     {{2, "OK",
       "direct: no ProxyDetails, and libcurl took no proxy variable (it read no_proxy == "
       "'example.invalid, 127.0.0.0/8')"},
      {5, "not used", ""},
      {7, "OK", ""}},
     {}},
    {"TargetWithoutUri",
     [](const Peers &) { return std::string("<Target><Timeout>4</Timeout></Target>"); },
     nullptr,
     11,
     {{1, "FAILED", "error 30 ERR_TARGET: { Missing mandatory element: URI }."},
      {2, "not reached", ""}},
     {}},
    {"TargetFileMissing",
     nullptr,
     nullptr,
     11,
     {{1, "FAILED", "cannot read"}},
     {"No such file or directory"}},
    {"UriWithBlanks",
     [](const Peers &p) { return target(" " + p.service.endpoint()); },
     nullptr,
     11,
     {{1, "FAILED", "the URI has blanks before or after it; the library refuses it with error 34"}},
     {"next: write the URI without blanks"}},
    {"UriWithABlankInside",
     [](const Peers &p) {
         return target("http://127.0.0.1:" + std::to_string(p.service.port()) + "/a b");
     },
     nullptr,
     11,
     {{1, "FAILED", "the URI has blanks inside it; the library refuses it with error 34"}},
     {}},
    {"ProxyPortOutOfRange",
     [](const Peers &p) {
         return target(p.service.endpoint(),
                       "<ProxyDetails><Port>70000</Port><Host>127.0.0.1</Host></ProxyDetails>");
     },
     nullptr,
     12,
     {{2, "FAILED", "Port 70000 is outside 1 to 65535"}},
     {}},
};

class Check : public ::testing::TestWithParam<CheckCase> {
protected:
    static void SetUpTestSuite() { peers_ = new Peers(); }
    static void TearDownTestSuite() {
        delete peers_;
        peers_ = nullptr;
    }
    static Peers *peers_;
};

Peers *Check::peers_ = nullptr;

TEST_P(Check, ReportsEachStep) {
    const CheckCase &c = GetParam();
    ScopedEnvironment environment(c.environment
                                      ? c.environment(*peers_)
                                      : std::vector<std::pair<std::string, std::string>>{});
    std::string description;
    if (c.description)
        description = c.description(*peers_);
    const CheckRun run = runCheck(c.description ? &description : nullptr, peers_->ca.caFile());
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.report;
    for (const Expect &e : c.steps) {
        const std::string line = stepLine(run.report, e.step);
        EXPECT_NE(line.find(std::string(" ") + e.outcome + " "), std::string::npos)
            << "step " << e.step << ": " << line << "\n"
            << run.report;
        EXPECT_NE(line.find(e.part), std::string::npos) << "step " << e.step << ": " << line << "\n"
                                                        << run.report;
    }
    for (const std::string &part : c.parts)
        EXPECT_NE(run.report.find(part), std::string::npos) << part << "\n" << run.report;
    for (int step = 1; step <= 9; ++step)
        EXPECT_NE(stepLine(run.report, step), "") << "no line for step " << step;
    // Secrets never show.
    for (const char *secret : {kPassword, kWrongPassword})
        EXPECT_EQ(run.report.find(secret), std::string::npos) << run.report;
}

INSTANTIATE_TEST_SUITE_P(Peers, Check, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase> &param) {
                             return std::string(param.param.name);
                         });

// The service's own operations failing: the steps before them pass.
TEST(CheckService, AFailingConnectOrDisconnectIsItsStep) {
    const struct {
        const char *flag;
        int exitStatus;
        int step;
    } cases[] = {{"--fail-connect", 18, 8}, {"--fail-disconnect", 19, 9}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flag);
        ScopedEnvironment environment({});
        ActivationService service({c.flag});
        const std::string description = target(service.endpoint());
        const CheckRun run = runCheck(&description);
        const int status = run.exitStatus;
        const std::string &report = run.report;
        EXPECT_EQ(status, c.exitStatus) << report;
        const std::string line = stepLine(report, c.step);
        EXPECT_NE(line.find(" FAILED "), std::string::npos) << report;
        EXPECT_NE(line.find("error 34 ERR_CONNECTION"), std::string::npos) << report;
        // The fault text follows, indented.
        EXPECT_NE(report.find("SOAP 1.1 fault SOAP-ENV:Server"), std::string::npos) << report;
    }
}

// A proxy that asks for Digest or NTLM is answered in that scheme, as the
// library's client answers it; a wrong password (NTLM's test helper takes any:
// a wrong user there) ends at step 5.
TEST(CheckProxySchemes, TheSchemeTheProxyAsksForIsAnswered) {
    using zeltest::ProxyAuthScheme;
    const struct {
        const char *name;
        ProxyAuthScheme scheme;
        bool tls;
        const char *user;
        const char *password;
        int exitStatus;
        const char *inStep5;
    } cases[] = {
        {"Digest, tunnel", ProxyAuthScheme::Digest, true, "zeluser", kPassword, 0,
         "the proxy accepted user 'zeluser' (after it asked for Digest)"},
        {"Digest, tunnel, wrong password", ProxyAuthScheme::Digest, true, "zeluser", kWrongPassword,
         15, "it asks for Digest; it refused user 'zeluser'"},
        {"NTLM, plain HTTP", ProxyAuthScheme::Ntlm, false, "zeluser", kPassword, 0,
         "accepted user 'zeluser' (after it asked for NTLM)"},
        {"NTLM, tunnel, wrong user", ProxyAuthScheme::Ntlm, true, "intruder", kPassword, 15,
         "it refused user 'intruder'"},
    };
    ScopedEnvironment environment({});
    ActivationService service;
    zeltest::TestCa ca;
    zeltest::TlsServer tls(ca.valid().cert, ca.valid().key, service.port());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (!zeltest::proxyAuthHelperInstalled(c.scheme)) {
            ADD_FAILURE() << "squid's helper for " << zeltest::proxyAuthSchemeName(c.scheme)
                          << " is not installed";
            continue;
        }
        zeltest::ForwardProxyOptions options;
        options.password = kPassword;
        options.schemes = {c.scheme};
        zeltest::ForwardProxy proxy(options);
        const std::string description =
            target(c.tls ? tlsUri(tls) : service.endpoint(),
                   "<ProxyDetails><Port>" + std::to_string(proxy.port()) +
                       "</Port><Host>127.0.0.1</Host><Userid>" + c.user + "</Userid><Passwd>" +
                       c.password + "</Passwd></ProxyDetails>");
        const CheckRun run = runCheck(&description, ca.caFile());
        EXPECT_EQ(run.exitStatus, c.exitStatus) << run.report;
        EXPECT_NE(stepLine(run.report, 5).find(c.inStep5), std::string::npos) << run.report;
        for (const char *secret : {kPassword, kWrongPassword})
            EXPECT_EQ(run.report.find(secret), std::string::npos) << run.report;
    }
}

// An IPv6-literal endpoint is resolved, connected to and used as written.
TEST(CheckService, AnIpv6LiteralEndpoint) {
    std::string why;
    if (!zeltest::canBindLoopback("::1", 0, why))
        GTEST_SKIP() << "the IPv6 loopback address ::1 is not usable here: " << why;
    ScopedEnvironment environment({});
    ActivationService service({"--host", "::1"});
    const std::string description = target(service.endpoint());
    ASSERT_NE(description.find("http://[::1]:"), std::string::npos) << description;
    const CheckRun run = runCheck(&description);
    EXPECT_EQ(run.exitStatus, 0) << run.report;
    EXPECT_NE(stepLine(run.report, 3).find("the service '::1': ::1 "), std::string::npos)
        << run.report;
    EXPECT_NE(stepLine(run.report, 4).find("the service ::1 port"), std::string::npos)
        << run.report;

    // A proxy Host that is an IPv6 literal, written bare or in brackets.
    const std::string port = std::to_string(zeltest::unusedLoopbackPort());
    for (const char *host : {"::1", "[::1]"}) {
        SCOPED_TRACE(host);
        const std::string viaProxy =
            target(service.endpoint(), "<ProxyDetails><Port>" + port + "</Port><Host>" + host +
                                           "</Host></ProxyDetails>");
        const CheckRun refused = runCheck(&viaProxy);
        EXPECT_EQ(refused.exitStatus, 14) << refused.report;
        EXPECT_NE(stepLine(refused.report, 2).find("ProxyDetails: http://[::1]:" + port),
                  std::string::npos)
            << refused.report;
        EXPECT_NE(stepLine(refused.report, 3).find("the proxy '::1': ::1 "), std::string::npos)
            << refused.report;
        EXPECT_NE(
            stepLine(refused.report, 4).find("the proxy [::1] port " + port + ": client error 7"),
            std::string::npos)
            << refused.report;
    }
}

// The built program: its exit status names the first failing step.
TEST(CheckProgram, ExitStatusNamesTheFirstFailingStep) {
    ActivationService service;
    const std::string dir = zeltest::makeTempDir("zelcomms-check-program");
    const std::string good = dir + "/good.xml", refused = dir + "/refused.xml";
    zeltest::writeTextFile(good, target(service.endpoint()));
    zeltest::writeTextFile(
        refused, target("http://127.0.0.1:" + std::to_string(zeltest::unusedLoopbackPort()) + "/"));
    const struct {
        std::string path;
        int exitStatus;
        const char *inReport;
    } cases[] = {{good, 0, "result: every step that applies passed (exit status 0)"},
                 {refused, 14, "result: step 4, TCP connect, failed (exit status 14)"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const std::string log = dir + "/log";
        zeltest::writeTextFile(log, "");
        EXPECT_EQ(zeltest::runProgram({ZEL_CLI_PATH, "check", "--target", c.path}, log),
                  c.exitStatus);
        EXPECT_NE(zeltest::readTextFile(log).find(c.inReport), std::string::npos)
            << zeltest::readTextFile(log);
    }
    const std::string log = dir + "/help";
    EXPECT_EQ(zeltest::runProgram({ZEL_CLI_PATH, "check", "--help"}, log), 0);
    EXPECT_NE(zeltest::readTextFile(log).find("19   step 9 failed: zelDisconnect failed"),
              std::string::npos);
    EXPECT_EQ(zeltest::runProgram({ZEL_CLI_PATH, "check"}, dir + "/usage"), 2);
    zeltest::removeTree(dir);
}

} // namespace

namespace {

// The three passwords that once showed, and the forms they could show in.
const char *const kHardPasswords[] = {"Secr#et", "p@ss@word", "pass word"};

std::vector<std::string> formsOf(const std::string &password) {
    std::string encoded;
    for (char c : password) {
        static const char kHex[] = "0123456789ABCDEF";
        if (std::isalnum(static_cast<unsigned char>(c)))
            encoded += c;
        else
            encoded += std::string("%") + kHex[(c >> 4) & 15] + kHex[c & 15];
    }
    // Each part around the characters that split URLs, long enough to be telling.
    std::vector<std::string> forms = {password, encoded};
    for (const char *part : {"Secr#", "Secr%", "ss@wo", "ss wo", "ss%20wo", "ss%40wo"})
        if (password.find(part) != std::string::npos)
            forms.emplace_back(part);
    return forms;
}

} // namespace

// No form of a password shows in any output of the check, whichever way it is given: through
// each proxy variable or ProxyDetails.
TEST(CheckRedaction, NoPasswordShowsWhereverItIsGiven) {
    ActivationService service;
    zeltest::TestCa ca;
    zeltest::TlsServer tls(ca.valid().cert, ca.valid().key, service.port());
    zeltest::ForwardProxyOptions options;
    options.password = kPassword;
    zeltest::ForwardProxy proxy(options);
    const std::string proxyAt = "127.0.0.1:" + std::to_string(proxy.port());
    const struct {
        const char *carrier;
        bool tls;
    } carriers[] = {{"http_proxy", false},
                    {"https_proxy", true},
                    {"all_proxy", false},
                    {"ProxyDetails", false},
                    {"ProxyDetails", true}};
    for (const char *password : kHardPasswords) {
        for (const auto &c : carriers) {
            SCOPED_TRACE(std::string(c.carrier) + (c.tls ? " (https) " : " ") + password);
            const std::string uri = c.tls ? tlsUri(tls) : service.endpoint();
            std::vector<std::pair<std::string, std::string>> variables;
            std::string description;
            if (std::string(c.carrier) == "ProxyDetails") {
                description = target(uri, "<ProxyDetails><Port>" + std::to_string(proxy.port()) +
                                              "</Port><Host>127.0.0.1</Host><Userid>zeluser</"
                                              "Userid><Passwd>" +
                                              password + "</Passwd></ProxyDetails>");
            } else {
                description = target(uri);
                variables.emplace_back(c.carrier,
                                       std::string("http://zeluser:") + password + "@" + proxyAt);
            }
            ScopedEnvironment environment(variables);
            const CheckRun run = runCheck(&description, ca.caFile());
            EXPECT_NE(run.exitStatus, 0) << run.report; // the proxy knows another password
            for (const std::string &form : formsOf(password))
                EXPECT_EQ(run.report.find(form), std::string::npos) << form << "\n" << run.report;
        }
    }
}

namespace {

// A client that records the connect time-out the transport gives it and passes everything on.
class TimeoutRecorder : public zel::transport::Client {
public:
    explicit TimeoutRecorder(std::shared_ptr<zel::transport::Client> inner)
        : inner_(std::move(inner)) {}
    bool set = false;
    std::uint32_t connectTimeoutMs = 0;

    bool crackUrl(const char *url, zel::transport::UrlParts &parts) override {
        return inner_->crackUrl(url, parts);
    }
    zel::transport::Handle openSession(const char *agent, std::uint32_t accessType,
                                       const char *proxy, const char *bypass,
                                       std::uint32_t flags) override {
        return inner_->openSession(agent, accessType, proxy, bypass, flags);
    }
    bool setOption(zel::transport::Handle session, std::uint32_t option, const void *value,
                   std::uint32_t length) override {
        if (option == zel::transport::inet::kOptionConnectTimeout &&
            length == sizeof(std::uint32_t)) {
            set = true;
            std::memcpy(&connectTimeoutMs, value, sizeof connectTimeoutMs);
        }
        return inner_->setOption(session, option, value, length);
    }
    zel::transport::StatusCallback
    setStatusCallback(zel::transport::Handle session,
                      zel::transport::StatusCallback callback) override {
        return inner_->setStatusCallback(session, callback);
    }
    zel::transport::Handle connect(zel::transport::Handle session, const char *host,
                                   std::uint16_t port, const char *user, const char *password,
                                   std::uint32_t service, std::uint32_t flags,
                                   zel::transport::ContextValue context) override {
        return inner_->connect(session, host, port, user, password, service, flags, context);
    }
    zel::transport::Handle openRequest(zel::transport::Handle connection, const char *verb,
                                       const char *object, const char *version,
                                       const char *referrer, const char *const *acceptTypes,
                                       std::uint32_t flags,
                                       zel::transport::ContextValue context) override {
        return inner_->openRequest(connection, verb, object, version, referrer, acceptTypes, flags,
                                   context);
    }
    bool addRequestHeaders(zel::transport::Handle request, const char *headers,
                           std::uint32_t headersLength, std::uint32_t modifiers) override {
        return inner_->addRequestHeaders(request, headers, headersLength, modifiers);
    }
    void setOperationBounds(zel::transport::Handle request,
                            const zel::transport::OperationBounds &bounds) override {
        inner_->setOperationBounds(request, bounds);
    }
    bool sendRequest(zel::transport::Handle request, const char *headers,
                     std::uint32_t headersLength, const void *optional,
                     std::uint32_t optionalLength) override {
        return inner_->sendRequest(request, headers, headersLength, optional, optionalLength);
    }
    bool queryInfo(zel::transport::Handle request, std::uint32_t infoLevel, void *buffer,
                   std::uint32_t *length, std::uint32_t *index) override {
        return inner_->queryInfo(request, infoLevel, buffer, length, index);
    }
    bool readFile(zel::transport::Handle request, void *buffer, std::uint32_t toRead,
                  std::uint32_t *read) override {
        return inner_->readFile(request, buffer, toRead, read);
    }
    std::uint32_t errorDialog(zel::transport::Handle request, std::uint32_t error,
                              std::uint32_t flags) override {
        return inner_->errorDialog(request, error, flags);
    }
    bool closeHandle(zel::transport::Handle handle) override { return inner_->closeHandle(handle); }
    std::uint32_t lastError() override { return inner_->lastError(); }
    bool failureFacts(zel::transport::Handle request,
                      zel::transport::FailureFacts &facts) override {
        return inner_->failureFacts(request, facts);
    }

private:
    std::shared_ptr<zel::transport::Client> inner_;
};

// What the library's own request does with a target description: the connect time-out its
// client is given (the client's default when none is) and whether the request went through
// the recording proxy.
struct LibraryRun {
    std::uint32_t connectTimeoutMs = 0;
    bool throughProxy = false;
};

LibraryRun runLibrary(const std::string &description, const zeltest::LoopbackServer *proxy) {
    auto recorder = std::make_shared<TimeoutRecorder>(zel::transport::makePlatformClient());
    const size_t before = proxy ? proxy->requestCount() : 0;
    auto *context = new SOAP_comms(description.c_str(), nullptr, nullptr, recorder);
    const char *slot = nullptr;
    zelCommsSendRequest(context, -1, "", &slot, 0);
    zelCommsCloseContext(context);
    LibraryRun run;
    run.connectTimeoutMs =
        recorder->set ? recorder->connectTimeoutMs : zel::transport::kDefaultConnectTimeoutMs;
    run.throughProxy = proxy != nullptr && proxy->requestCount() > before;
    return run;
}

std::string timeText(std::uint32_t ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

} // namespace

// For each no_proxy value, the check reports the way the library's own request takes: through
// the proxy of http_proxy (a recording server) or direct to the service.
TEST(CheckAsksTheClient, ProxyChoiceIsTheLibrarys) {
    ActivationService service;
    zeltest::LoopbackServer proxy;
    proxy.setDefault({zeltest::httpResponse(503, "no", "text/plain")});
    const std::string uri = "http://localhost:" + std::to_string(service.port()) + "/activation";
    const std::string description = target(uri);
    const char *const values[] = {
        "example.com,*", "*,example.com", "localhost.",  "[localhost]", "*",
        "localhost",     ".localhost",    "example.com", "127.0.0.0/8", "LOCALHOST"};
    int viaProxy = 0;
    for (const char *value : values) {
        SCOPED_TRACE(std::string("no_proxy=") + value);
        ScopedEnvironment environment({{"http_proxy", proxy.url("")}, {"no_proxy", value}});
        const LibraryRun library = runLibrary(description, &proxy);
        const CheckRun check = runCheck(&description);
        const std::string step2 = stepLine(check.report, 2), step4 = stepLine(check.report, 4);
        const bool checkViaProxy =
            step2.find("from the environment: http_proxy") != std::string::npos;
        EXPECT_EQ(checkViaProxy, library.throughProxy) << check.report;
        EXPECT_NE(step2.find(checkViaProxy ? " OK " : "direct: "), std::string::npos)
            << check.report;
        EXPECT_NE(step4.find(checkViaProxy
                                 ? "the proxy 127.0.0.1 port " + std::to_string(proxy.port())
                                 : "the service "),
                  std::string::npos)
            << check.report;
        viaProxy += library.throughProxy ? 1 : 0;
    }
    // The table holds both ways.
    EXPECT_GT(viaProxy, 0);
    EXPECT_LT(viaProxy, static_cast<int>(sizeof values / sizeof values[0]));
}

// For each Timeout value, the check's connect time-out is the one the library gives its client.
TEST(CheckAsksTheClient, ConnectTimeoutIsTheLibrarys) {
    ScopedEnvironment environment({});
    ActivationService service;
    const char *const values[] = {nullptr, "0",     "1",        "30",      "-1",     "-500",
                                  "-999",  "-1000", "-2500000", "2147483", "5000000"};
    for (const char *value : values) {
        SCOPED_TRACE(value ? value : "(none)");
        const std::string description =
            "<Target><URI>" + service.endpoint() + "</URI>" +
            (value ? std::string("<Timeout>") + value + "</Timeout>" : "") + "</Target>";
        const LibraryRun library = runLibrary(description, nullptr);
        const CheckRun check = runCheck(&description);
        EXPECT_NE(stepLine(check.report, 4)
                      .find("connect time-out " + timeText(library.connectTimeoutMs) + " "),
                  std::string::npos)
            << timeText(library.connectTimeoutMs) << "\n"
            << check.report;
    }
}

// A service that accepts the connection and never answers: step 8 says so, with the receive
// time-out the library waited.
TEST(CheckService, ANoAnswerSaysItConnectedAndWaited) {
    ScopedEnvironment environment({});
    zeltest::LoopbackServer silent;
    zeltest::CannedResponse never;
    never.bytes = zeltest::httpResponse(200, "late");
    never.delayMs = 5000;
    silent.setDefault(never);
    const std::string description = target(silent.url("/activation"));
    const CheckRun run = runCheck(&description, "", 1000);
    EXPECT_EQ(run.exitStatus, 18) << run.report;
    EXPECT_NE(stepLine(run.report, 4).find(" OK "), std::string::npos) << run.report;
    EXPECT_NE(run.report.find("next: connected, no answer within the 1 s receive time-out"),
              std::string::npos)
        << run.report;
}
