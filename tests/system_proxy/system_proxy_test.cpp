// The machine's proxy configuration on Linux, in a private desktop session per test
// (desktop_session.sh): GNOME settings written with gsettings, a KDE kioslaverc, PAC scripts
// served on loopback. Each case sends through the library's client (its proxy helper the one
// of this build) to the local activation service, looks at squid's access log, and runs
// `zelcomms check` on the same target description, which must name where the proxy came from.
#include "activation_service.h"
#include "external_process.h"
#include "forward_proxy.h"
#include "loopback_server.h"

#include "api/zelcomms.h"
#include "comms/soap_comms.h"
#include "tools/zelcomms_check.h"
#include "transport/client.h"
#include "transport/client_options.h"
#include "transport/curl/curl_proxy_config.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The target's Timeout in the cases whose look-up must end by it.
constexpr int kTimeoutSeconds = 3;

zel::transport::ClientOptions clientOptions() {
    zel::transport::ClientOptions options;
    options.proxyHelperPath = ZEL_PROXY_HELPER_PATH;
    return options;
}

std::string target(const std::string &uri, const std::string &extra = "") {
    return "<Target><URI>" + uri + "</URI><Timeout>" + std::to_string(kTimeoutSeconds) +
           "</Timeout>" + extra + "</Target>";
}

std::string proxyDetails(uint16_t port) {
    return "<ProxyDetails><Port>" + std::to_string(port) +
           "</Port><Host>127.0.0.1</Host></ProxyDetails>";
}

void gsettings(const std::string &arguments) {
    const std::string command = "gsettings set " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

void gnomeManual(uint16_t port, const std::string &ignoreHosts = "[]") {
    gsettings("org.gnome.system.proxy.http host 127.0.0.1");
    gsettings("org.gnome.system.proxy.http port " + std::to_string(port));
    gsettings("org.gnome.system.proxy ignore-hosts \"" + ignoreHosts + "\"");
    gsettings("org.gnome.system.proxy mode manual");
}

void gnomeAuto(const std::string &pacUrl) {
    gsettings("org.gnome.system.proxy ignore-hosts \"[]\"");
    gsettings("org.gnome.system.proxy autoconfig-url '" + pacUrl + "'");
    gsettings("org.gnome.system.proxy mode auto");
}

zeltest::CannedResponse pacAnswer(const std::string &script) {
    zeltest::CannedResponse r;
    r.bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
              "Content-Length: " +
              std::to_string(script.size()) + "\r\n\r\n" + script;
    return r;
}

struct Sent {
    int32_t result = 0;
    std::string text;
    double seconds = 0;
};

// One general request through a context over the library's client.
Sent send(const std::string &targetDescription) {
    Sent out;
    const Clock::time_point start = Clock::now();
    zelCommsContext *ctx = new SOAP_comms(targetDescription.c_str(), nullptr, nullptr,
                                          zel::transport::makePlatformClient(clientOptions()));
    const char *slot = nullptr;
    out.result = zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, "hello", &slot, 0);
    if (slot != nullptr)
        out.text = slot;
    zelCommsCloseContext(ctx);
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return out;
}

// `zelcomms check` on the target description; its report.
std::string check(const std::string &targetDescription) {
    const std::string dir = zeltest::makeTempDir("zel-system-proxy");
    const std::string path = dir + "/target.xml";
    zeltest::writeTextFile(path, targetDescription);
    std::vector<std::string> args = {"--target", path};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    zelcli::CheckSeams seams;
    seams.proxyHelperPath = ZEL_PROXY_HELPER_PATH;
    seams.openContext = [](const char *text, zelCommsContext **context,
                           zelCommsStatusCallback callback, void *userData) {
        *context = new SOAP_comms(text, callback, userData,
                                  zel::transport::makePlatformClient(clientOptions()));
        return (*context)->currentStatus();
    };
    FILE *out = std::tmpfile();
    zelcli::checkCommand(static_cast<int>(argv.size()), argv.data(), seams, out);
    std::rewind(out);
    std::string report;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0)
        report.append(buffer, n);
    std::fclose(out);
    zeltest::removeTree(dir);
    return report;
}

// The POSTs squid has forwarded so far (it writes a line once a request is done).
size_t proxiedPosts(const zeltest::ForwardProxy &proxy, size_t atLeast = 0) {
    size_t n = 0;
    for (int i = 0; i < 50; ++i) {
        n = 0;
        for (const std::string &line : proxy.accessLog())
            n += line.find(" POST ") != std::string::npos;
        if (n >= atLeast)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return n;
}

// Children of this process that are proxy helpers (comm is cut to 15 characters).
int helperChildren() {
    int found = 0;
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr)
        return -1;
    while (const struct dirent *e = ::readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string pid, comm, state, ppid;
        if (!(stat >> pid >> comm >> state >> ppid))
            continue;
        if (comm.find("zelcomms-proxy") != std::string::npos && std::stoi(ppid) == ::getpid())
            ++found;
    }
    ::closedir(proc);
    return found;
}

class SystemProxy : public ::testing::Test {
protected:
    zeltest::ActivationService service_;
    std::unique_ptr<zeltest::ForwardProxy> proxy_ = std::make_unique<zeltest::ForwardProxy>([] {
        zeltest::ForwardProxyOptions o;
        o.requireAuth = false;
        o.maxSeconds = 120;
        return o;
    }());
};

TEST_F(SystemProxy, GnomeManualProxyCarriesThePosts) {
    gnomeManual(proxy_->port());
    const Sent sent = send(target(service_.endpoint()));
    EXPECT_EQ(sent.result, ZEL_COMMS_RESPONSE_RECEIVED) << sent.text;
    // zelConnect, zelRequest and zelDisconnect.
    EXPECT_EQ(proxiedPosts(*proxy_, 3), 3u);
    const std::string report = check(target(service_.endpoint()));
    EXPECT_NE(report.find("http://127.0.0.1:" + std::to_string(proxy_->port()) +
                          " from the GNOME proxy settings (manual)"),
              std::string::npos)
        << report;
}

TEST_F(SystemProxy, AHostInIgnoreHostsGoesDirect) {
    gnomeManual(proxy_->port(), "['127.0.0.1']");
    const Sent sent = send(target(service_.endpoint()));
    EXPECT_EQ(sent.result, ZEL_COMMS_RESPONSE_RECEIVED) << sent.text;
    EXPECT_EQ(proxiedPosts(*proxy_), 0u);
    const std::string report = check(target(service_.endpoint()));
    EXPECT_NE(report.find("direct from the GNOME proxy settings (manual)"), std::string::npos)
        << report;
    EXPECT_NE(report.find("hosts the settings reach directly: 127.0.0.1"), std::string::npos)
        << report;
}

TEST_F(SystemProxy, APacChoosesTheProxyForTheServiceHostAndDirectForAnother) {
    zeltest::LoopbackServer pac;
    pac.setDefault(pacAnswer("function FindProxyForURL(url, host) {\n"
                             "  if (host == \"127.0.0.1\") return \"PROXY 127.0.0.1:" +
                             std::to_string(proxy_->port()) +
                             "\";\n"
                             "  return \"DIRECT\";\n}\n"));
    gnomeAuto(pac.url("/proxy.pac"));
    Sent sent = send(target(service_.endpoint()));
    EXPECT_EQ(sent.result, ZEL_COMMS_RESPONSE_RECEIVED) << sent.text;
    EXPECT_EQ(proxiedPosts(*proxy_, 3), 3u);
    // The same service under another name: DIRECT.
    const std::string other = "http://localhost:" + std::to_string(service_.port()) + "/activation";
    sent = send(target(other));
    EXPECT_EQ(sent.result, ZEL_COMMS_RESPONSE_RECEIVED) << sent.text;
    EXPECT_EQ(proxiedPosts(*proxy_), 3u);
    std::string report = check(target(service_.endpoint()));
    EXPECT_NE(report.find(" from PAC " + pac.url("/proxy.pac") +
                          " (the GNOME proxy settings), which answered 'PROXY 127.0.0.1:" +
                          std::to_string(proxy_->port()) + "'"),
              std::string::npos)
        << report;
    report = check(target(other));
    EXPECT_NE(report.find("direct from PAC " + pac.url("/proxy.pac")), std::string::npos) << report;
}

TEST_F(SystemProxy, APacListIsTriedInOrderWhenAConnectFails) {
    const uint16_t refused = zeltest::unusedLoopbackPort();
    zeltest::LoopbackServer pac;
    pac.setDefault(pacAnswer("function FindProxyForURL(url, host) {\n"
                             "  return \"PROXY 127.0.0.1:" +
                             std::to_string(refused) + "; PROXY 127.0.0.1:" +
                             std::to_string(proxy_->port()) + "; DIRECT\";\n}\n"));
    gnomeAuto(pac.url("/proxy.pac"));
    const Sent sent = send(target(service_.endpoint()));
    EXPECT_EQ(sent.result, ZEL_COMMS_RESPONSE_RECEIVED) << sent.text;
    EXPECT_EQ(proxiedPosts(*proxy_, 3), 3u);
    const std::string report = check(target(service_.endpoint()));
    EXPECT_NE(report.find("tried in this order when a connect fails: http://127.0.0.1:" +
                          std::to_string(refused) + ", then http://127.0.0.1:" +
                          std::to_string(proxy_->port()) + ", then DIRECT"),
              std::string::npos)
        << report;
    // check takes the list as the client does: the refused proxy, then squid.
    EXPECT_NE(report.find(" 2  proxy in use          OK"), std::string::npos) << report;
    EXPECT_NE(report.find("http://127.0.0.1:" + std::to_string(proxy_->port()) + " from PAC "),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("connect failed: http://127.0.0.1:" + std::to_string(refused) + ": "),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("result: every step that applies passed"), std::string::npos) << report;
}

TEST_F(SystemProxy, AProxyVariableWinsOverTheDesktopSettings) {
    // The desktop names a proxy that refuses connections.
    gnomeManual(zeltest::unusedLoopbackPort());
    ::setenv("http_proxy", proxy_->url().c_str(), 1);
    const Sent sent = send(target(service_.endpoint()));
    EXPECT_EQ(sent.result, ZEL_COMMS_RESPONSE_RECEIVED) << sent.text;
    EXPECT_EQ(proxiedPosts(*proxy_, 3), 3u);
    const std::string report = check(target(service_.endpoint()));
    ::unsetenv("http_proxy");
    EXPECT_NE(report.find("from the environment: http_proxy"), std::string::npos) << report;
    EXPECT_NE(report.find("ignored: the desktop's and the system's proxy settings are not read "
                          "while a proxy variable is set"),
              std::string::npos)
        << report;
}

TEST_F(SystemProxy, UpperCaseHttpProxyIsNamedAsIgnored) {
    gnomeManual(proxy_->port());
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    const Sent sent = send(target(service_.endpoint()));
    const std::string report = check(target(service_.endpoint()));
    ::unsetenv("HTTP_PROXY");
    // libcurl's rules: direct, and the desktop is not read.
    EXPECT_EQ(sent.result, ZEL_COMMS_RESPONSE_RECEIVED) << sent.text;
    EXPECT_EQ(proxiedPosts(*proxy_), 0u);
    EXPECT_NE(report.find("ignored: HTTP_PROXY is set but not read"), std::string::npos) << report;
}

TEST_F(SystemProxy, ProxyDetailsWinOverTheDesktopSettings) {
    gnomeManual(zeltest::unusedLoopbackPort());
    const std::string description = target(service_.endpoint(), proxyDetails(proxy_->port()));
    const Sent sent = send(description);
    EXPECT_EQ(sent.result, ZEL_COMMS_RESPONSE_RECEIVED) << sent.text;
    EXPECT_EQ(proxiedPosts(*proxy_, 3), 3u);
    const std::string report = check(description);
    EXPECT_NE(report.find("ProxyDetails: http://127.0.0.1:" + std::to_string(proxy_->port())),
              std::string::npos)
        << report;
}

// A PAC that fails in each way: the call ends within the target's Timeout (and the direct
// exchange after it), goes direct, leaves no helper running, and check names the failure.
TEST_F(SystemProxy, AFailingPacEndsWithinTheTimeoutAndGoesDirect) {
    struct Case {
        const char *name;
        std::string script; // empty: the server accepts and never answers
        bool https;
        const char *named;
    };
    const Case cases[] = {
        {"silent server", "", false, "did not end within the connect time-out of 3 s"},
        {"endless loop", "function FindProxyForURL(url, host) { while (true) {} }", false,
         "did not end within the connect time-out of 3 s"},
        {"syntax error", "function FindProxyForURL(url, host) { return \"PROXY 127.0.0.1:1\"",
         false, "gave no answer (an error in the script)"},
        {"https URL", "function FindProxyForURL(url, host) { return \"DIRECT\"; }", true,
         "is not fetched: the system's proxy library would fetch it without TLS"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zeltest::LoopbackServer pac(60);
        if (c.script.empty()) {
            zeltest::CannedResponse never;
            never.delayMs = 50000;
            pac.setDefault(never);
        } else {
            pac.setDefault(pacAnswer(c.script));
        }
        std::string url = pac.url("/proxy.pac");
        if (c.https)
            url.replace(0, 4, "https");
        gnomeAuto(url);
        const Sent sent = send(target(service_.endpoint()));
        EXPECT_EQ(sent.result, ZEL_COMMS_RESPONSE_RECEIVED) << sent.text;
        EXPECT_LT(sent.seconds, kTimeoutSeconds + 2.0);
        EXPECT_EQ(helperChildren(), 0);
        EXPECT_EQ(proxiedPosts(*proxy_), 0u);
        const std::string report = check(target(service_.endpoint()));
        EXPECT_NE(report.find("direct: no ProxyDetails, and libcurl took no proxy variable; the "
                              "system's proxy settings could not be read: "),
                  std::string::npos)
            << report;
        EXPECT_NE(report.find(c.named), std::string::npos) << report;
        if (c.https) {
            EXPECT_EQ(pac.requestCount(), 0u);
        }
    }
}

TEST_F(SystemProxy, ALookUpThatHangsHoldsNoOtherContext) {
    zeltest::LoopbackServer pac(60);
    zeltest::CannedResponse never;
    never.delayMs = 50000;
    pac.setDefault(never);
    gnomeAuto(pac.url("/proxy.pac"));
    auto hanging =
        std::async(std::launch::async, [&] { return send(target(service_.endpoint())); });
    ASSERT_TRUE(pac.waitForRequests(1, 5000));
    // Meanwhile a context with ProxyDetails goes through at once.
    const Sent other = send(target(service_.endpoint(), proxyDetails(proxy_->port())));
    EXPECT_EQ(other.result, ZEL_COMMS_RESPONSE_RECEIVED) << other.text;
    EXPECT_EQ(hanging.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    const Sent first = hanging.get();
    EXPECT_EQ(first.result, ZEL_COMMS_RESPONSE_RECEIVED) << first.text;
    EXPECT_LT(other.seconds, first.seconds);
}

TEST_F(SystemProxy, KdeSettingsAreReadFromKioslaverc) {
    if (std::system("command -v kreadconfig5 >/dev/null") != 0)
        GTEST_SKIP() << "kreadconfig5 is not installed (Debian: libkf5config-bin): the KDE "
                        "module of libproxy cannot read kioslaverc";
    ::unsetenv("DESKTOP_SESSION");
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::setenv("KDE_FULL_SESSION", "true", 1);
    ::setenv("KDE_SESSION_VERSION", "5", 1);
    const char *config = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(config, nullptr);
    zeltest::writeTextFile(std::string(config) + "/kioslaverc",
                           "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 " +
                               std::to_string(proxy_->port()) + "\n");
    const Sent sent = send(target(service_.endpoint()));
    EXPECT_EQ(sent.result, ZEL_COMMS_RESPONSE_RECEIVED) << sent.text;
    EXPECT_EQ(proxiedPosts(*proxy_, 3), 3u);
    std::string report = check(target(service_.endpoint()));
    EXPECT_NE(report.find(" from the KDE proxy settings (manual)"), std::string::npos) << report;

    // An https:// PAC URL in KDE's settings is not fetched either; the check goes direct.
    const size_t before = proxiedPosts(*proxy_, 5);
    zeltest::LoopbackServer pac(60);
    pac.setDefault(pacAnswer("function FindProxyForURL(url, host) { return \"DIRECT\"; }"));
    std::string url = pac.url("/proxy.pac");
    url.replace(0, 4, "https");
    zeltest::writeTextFile(std::string(config) + "/kioslaverc",
                           "[Proxy Settings]\nProxyType=2\nProxy Config Script=" + url + "\n");
    report = check(target(service_.endpoint()));
    EXPECT_NE(report.find("the PAC URL " + url + " is not fetched"), std::string::npos) << report;
    EXPECT_EQ(pac.requestCount(), 0u);
    EXPECT_EQ(proxiedPosts(*proxy_), before);
}

// Without a desktop session nothing is asked; with one, a helper that cannot start is named.
TEST(ProxyHelperStart, NoDesktopNoLookUpAndAMissingHelperIsNamed) {
    using Source = zel::transport::ProxyDecision::Source;
    zel::transport::ClientOptions options;
    options.proxyHelperPath = "/nonexistent/zelcomms-proxy-helper";
    ::unsetenv("DESKTOP_SESSION");
    ::unsetenv("XDG_CURRENT_DESKTOP");
    zel::transport::ProxyDecision d =
        zel::transport::curl::decideSystemProxy("http://127.0.0.1:1/", options, 1000);
    if (::access("/etc/sysconfig/proxy", F_OK) != 0) {
        EXPECT_EQ(d.source, Source::None);
        EXPECT_EQ(d.lookupMs, -1);
    }
    ::setenv("DESKTOP_SESSION", "gnome", 1);
    d = zel::transport::curl::decideSystemProxy("http://127.0.0.1:1/", options, 1000);
    EXPECT_EQ(d.source, Source::Failed);
    EXPECT_EQ(d.failure, "the helper /nonexistent/zelcomms-proxy-helper could not be started: No "
                         "such file or directory");
    EXPECT_TRUE(d.proxies.empty());
}

// The helper's output as the client reads it, without a desktop.
TEST(ProxyHelperOutput, NamesTheSourceTheAnswerAndTheFailure) {
    using Source = zel::transport::ProxyDecision::Source;
    struct Case {
        const char *name;
        const char *output;
        bool complete;
        Source source;
        std::vector<std::string> proxies;
        const char *failure;
    };
    const Case cases[] = {
        {"manual",
         "Configuration extension is: 22gnome_config_extension\nConfig is: \n"
         "\thttp://127.0.0.1:3128\nproxy http://127.0.0.1:3128\nend\n",
         true,
         Source::Desktop,
         {"http://127.0.0.1:3128"},
         ""},
        {"pac list with socks",
         "Configuration extension is: 22gnome_config_extension\nConfig is: \n"
         "\tpac+http://h/p.pac\nPAC received!\nPacrunner returned: SOCKS s:1; PROXY p:2; DIRECT\n"
         "proxy socks://s:1\nproxy http://p:2\nproxy direct://\nend\n",
         true,
         Source::Pac,
         {"http://p:2", "DIRECT"},
         ""},
        {"pac not fetched",
         "Config is: \n\tpac+http://h/p.pac\nUnable to download PAC!\nproxy direct://\nend\n",
         true,
         Source::Failed,
         {},
         "the PAC http://h/p.pac could not be fetched"},
        {"script error",
         "Config is: \n\tpac+http://h/p.pac\nPAC received!\nend\n",
         true,
         Source::Failed,
         {},
         "the PAC http://h/p.pac gave no answer (an error in the script)"},
        {"cut off",
         "Config is: \n\thttp://p:1\n",
         false,
         Source::Failed,
         {},
         "the system's proxy library gave no complete answer"},
        // WPAD sends a name look-up off this machine: only its notes are read here.
        {"wpad found",
         "Configuration extension is: 22gnome_config_extension\nConfig is: \n\twpad://\n"
         "PAC received!\nPacrunner returned: PROXY p:3\nproxy http://p:3\nend\n",
         true,
         Source::Wpad,
         {"http://p:3"},
         ""},
        {"wpad not found",
         "Config is: \n\twpad://\nUnable to download PAC!\nproxy direct://\nend\n",
         true,
         Source::Failed,
         {},
         "no PAC was found by WPAD"},
        {"nothing set",
         "Config is: \n\tdirect://\nproxy direct://\nend\n",
         true,
         Source::None,
         {"DIRECT"},
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zel::transport::ProxyDecision d;
        zel::transport::curl::readHelperOutput(c.output, c.complete, d);
        EXPECT_EQ(d.source, c.source);
        EXPECT_EQ(d.proxies, c.proxies);
        EXPECT_EQ(d.failure, c.failure);
    }
    zel::transport::ProxyDecision d;
    zel::transport::curl::readHelperOutput(
        "Config is: \n\tpac+http://h/p.pac\nPacrunner returned: SOCKS s:1\nproxy socks://s:1\n"
        "end\n",
        true, d);
    ASSERT_EQ(d.skipped.size(), 1u);
    EXPECT_EQ(d.skipped[0], "socks://s:1: skipped, the library does not use SOCKS proxies");
}

} // namespace

// Every test runs inside a desktop session of its own: the program starts itself again
// through desktop_session.sh (listing the tests needs none).
int main(int argc, char **argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (!listing && std::getenv("ZEL_IN_DESKTOP_SESSION") == nullptr) {
        ::setenv("ZEL_IN_DESKTOP_SESSION", "1", 1);
        std::vector<char *> args;
        static char wrapper[] = ZEL_DESKTOP_SESSION;
        args.push_back(wrapper);
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(wrapper, args.data());
        std::perror(ZEL_DESKTOP_SESSION);
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
