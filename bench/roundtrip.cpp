// Round trips per context life over a link that delays every packet.
//
// The program moves into a network namespace of its own (root), where everything talks over
// 127.0.0.1: the local activation service, stunnel in front of it, and squid with Basic,
// Digest and NTLM. Every packet between a client and its first hop (the service, stunnel or
// squid) is held for --hold-ms by a netfilter queue holder (roundtrip_delay.h); the hops
// behind it are not delayed. A context life is zelConnect, N requests and zelDisconnect on
// one context; its wall time divided by the measured round trip is its round trips. See
// bench/README.md.

#include "bench_curl.h"
#include "bench_support.h"
#include "roundtrip_delay.h"

#include "activation_service.h"
#include "api/zelcomms.h"
#include "comms/soap_comms.h"
#include "external_process.h"
#include "forward_proxy.h"
#include "test_ca.h"
#include "tls_server.h"
#include "transport/client.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace zelbench;

namespace {

// Set by SIGINT, SIGTERM and the time limit (SIGALRM): the run stops at the next context life
// and tears everything down. A second signal, or 20 s without reaching that point, ends the
// process at once; its servers follow it into death and the namespace goes with them.
volatile sig_atomic_t gStop = 0;

// Uses only _exit and alarm, which may be called in a signal handler. The process has a single
// alarm, so the 20 s replace what is left of the time limit; when they run out, SIGALRM comes back
// here, finds gStop set and ends the process with status 3.
void onStopSignal(int) {
    if (gStop)
        _exit(3);
    gStop = 1;
    ::alarm(20);
}

// Throws instead of exiting, so the stack unwinds and the destructors of the servers and the
// packet delay run. Called only between context lives, never within a timed one.
void checkStop() {
    if (gStop)
        throw std::runtime_error("stopped (signal or time limit)");
}

enum class Proxy { None, Basic, Digest, Ntlm };

struct Path {
    const char *name;
    bool tls;
    Proxy proxy;
};

// Every path a context can take to the service.
const Path kPaths[] = {
    {"direct HTTP", false, Proxy::None},          {"direct HTTPS", true, Proxy::None},
    {"Basic proxy, HTTP", false, Proxy::Basic},   {"Basic proxy, HTTPS", true, Proxy::Basic},
    {"Digest proxy, HTTP", false, Proxy::Digest}, {"Digest proxy, HTTPS", true, Proxy::Digest},
    {"NTLM proxy, HTTP", false, Proxy::Ntlm},     {"NTLM proxy, HTTPS", true, Proxy::Ntlm},
};

// The fewest round trips a context life of n requests can take on a path: the TCP handshake,
// the tunnel's CONNECT, one challenge of a Digest or NTLM proxy for the whole context (its
// nonce or the authenticated connection kept), the TLS 1.3 handshake, then one round trip per
// operation (zelConnect, n requests, zelDisconnect) on the one connection.
int leastRoundTrips(const Path &path, int n) {
    // One handshake, n requests, then connect and disconnect: 13 for ten requests over direct
    // HTTP. HTTPS through a Digest proxy adds one each for TLS, CONNECT and the challenge, which
    // makes 16.
    int least = 1 + n + 2;
    if (path.tls)
        least += 1;
    if (path.tls && path.proxy != Proxy::None)
        least += 1;
    if (path.proxy == Proxy::Digest || path.proxy == Proxy::Ntlm)
        least += 1;
    return least;
}

// One context life as seen from outside.
struct Life {
    // Taken by main's clock for the library and libcurl, but by the child's own clock for the
    // runtime's client.
    double seconds = 0;
    uint64_t connections = 0; // TCP connections the client opened to its first hop
    size_t proxyLines = 0;    // requests squid logged (407 answers included)
    size_t proxy407 = 0;
    size_t originOps = 0; // operations the service logged
    std::string proxySequence;
};

// What a client needs for one context life. All clients on a path get the same Setup, so their
// figures can be compared; on a direct path the port stays 0 and the user and password empty.
struct Setup {
    std::string url;
    uint16_t proxyPort = 0;
    Proxy proxy = Proxy::None;
    std::string user, password;
    std::string caFile;
    std::string text;
    int requests = 0;
};

// --- The library -------------------------------------------------------------------------------

void libraryLife(const Setup &s) {
    // The values go into the XML as they are, so a user or password containing & or < would break
    // the description.
    std::string target = "<Target><URI>" + s.url + "</URI><Timeout>10</Timeout>";
    if (s.proxy != Proxy::None)
        target += "<ProxyDetails><Port>" + std::to_string(s.proxyPort) +
                  "</Port><Host>127.0.0.1</Host><Userid>" + s.user + "</Userid><Passwd>" +
                  s.password + "</Passwd></ProxyDetails>";
    target += "</Target>";
    // The context is constructed directly because this is where its transport can be given the
    // test CA as trust anchor, which the HTTPS paths need.
    zel::transport::ClientOptions options;
    options.trustAnchorFile = s.caFile;
    zelCommsContext *ctx = new SOAP_comms(target.c_str(), nullptr, nullptr,
                                          zel::transport::makePlatformClient(options));
    for (int i = 0; i < s.requests; ++i) {
        const char *slot = nullptr;
        int32_t rc = zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, s.text.c_str(), &slot, 0);
        if (rc != ZEL_COMMS_RESPONSE_RECEIVED) {
            // The message is put together before the context is closed, because the error number
            // and the fault text are read from it.
            std::string why = "the library's request returned " + std::to_string(rc) + ", error " +
                              std::to_string(zelCommsGetLastError(ctx)) + ": " +
                              (slot ? slot : "") + " " +
                              (zelCommsGetFault(ctx) ? zelCommsGetFault(ctx) : "");
            zelCommsCloseContext(ctx);
            throw std::runtime_error(why);
        }
    }
    // Closing is part of the measured life: main stops its clock only after this function returns.
    zelCommsCloseContext(ctx);
}

// --- libcurl alone -----------------------------------------------------------------------------

// The captured bytes' parts; thrown on bytes the runtime's client did not write.
CapturedPost parseCapture(const std::string &wire) {
    CapturedPost c;
    if (!parseCapturedPost(wire, c))
        throw std::runtime_error("the captured request has no header end");
    return c;
}

std::string withCapturedHandle(std::string body, const std::string &handle) {
    if (!putHandle(body, handle))
        throw std::runtime_error("the captured request names no connection handle");
    return body;
}

struct CurlPeer {
    CapturedPost connect, request, disconnect;
};

// One easy handle (keep-alive) for the context life, told the proxy's scheme.
void curlLife(const Setup &s, const CurlPeer &peer) {
    CURL *easy = curl_easy_init();
    if (!easy)
        throw std::runtime_error("curl_easy_init failed");
    std::string response;
    curl_easy_setopt(easy, CURLOPT_URL, s.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendToString);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(easy, CURLOPT_CAINFO, s.caFile.c_str());
    std::string proxyUrl = "http://127.0.0.1:" + std::to_string(s.proxyPort);
    curl_easy_setopt(easy, CURLOPT_PROXY, s.proxy == Proxy::None ? "" : proxyUrl.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, ""); // the benchmark's no_proxy=* is for the others
    if (s.proxy != Proxy::None) {
        curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, s.user.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, s.password.c_str());
        long scheme = s.proxy == Proxy::Basic    ? CURLAUTH_BASIC
                      : s.proxy == Proxy::Digest ? CURLAUTH_DIGEST
                                                 : CURLAUTH_NTLM;
        curl_easy_setopt(easy, CURLOPT_PROXYAUTH, scheme);
    }
    curl_slist *headers = nullptr;
    auto post = [&](const CapturedPost &c, const std::string &body) {
        curl_slist_free_all(headers);
        headers = nullptr;
        for (const auto &h : c.headers)
            headers = curl_slist_append(headers, h.c_str());
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        response.clear();
        CURLcode rc = curl_easy_perform(easy);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK || status != 200)
            throw std::runtime_error(std::string("libcurl: ") + curl_easy_strerror(rc) +
                                     ", status " + std::to_string(status));
    };
    try {
        post(peer.connect, peer.connect.body);
        const std::string handle = handleIn(response);
        if (handle.empty())
            throw std::runtime_error("libcurl: no connection handle in " + response);
        std::string request = withCapturedHandle(peer.request.body, handle);
        std::string disconnect = withCapturedHandle(peer.disconnect.body, handle);
        for (int i = 0; i < s.requests; ++i)
            post(peer.request, request);
        post(peer.disconnect, disconnect);
    } catch (...) {
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
        throw;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
}

// --- The runtime's own client ------------------------------------------------------------------

// Runs the runtime's client for one context life; its own clock, from zelConnect to the
// closed socket (the process start is not counted).
double runtimeLife(const Setup &s) {
    std::vector<std::string> argv{ZEL_ROUNDTRIP_RUNTIME,      "--endpoint", s.url, "--requests",
                                  std::to_string(s.requests), "--text",     s.text};
    // Only Basic credentials can be passed on; accordingly main runs this client only over plain
    // HTTP, directly or through the Basic proxy.
    if (s.proxy == Proxy::Basic) {
        argv.insert(argv.end(), {"--proxy-port", std::to_string(s.proxyPort), "--proxy-user",
                                 s.user, "--proxy-password", s.password});
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = startProcess(argv, -1, fds[1]);
    ::close(fds[1]);
    std::string out;
    char buf[256];
    // Reads until end of file, which comes only when no writer is left. That is why the parent
    // closes its own copy of the write end first; otherwise this loop would wait forever.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    // Waits only after the pipe is drained, as a child blocked on a full pipe would never exit.
    int status = waitProcess(pid);
    // Success needs a normal exit with status 0 and output starting with "seconds ". These are
    // eight characters, so "seconds 0.52" is read from offset 8 as 0.52.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.rfind("seconds ", 0) != 0)
        throw std::runtime_error("the runtime's client failed");
    return std::atof(out.c_str() + 8);
}

// --- Measuring ---------------------------------------------------------------------------------

// One TCP handshake to the delayed port takes one round trip.
double measureRoundTrip(uint16_t port) {
    // connect returns when the SYN-ACK arrives, so each sample holds one packet each way: with 20
    // ms of hold in each direction, a little over 40 ms. The median of five ignores a single slow
    // sample.
    std::vector<double> samples;
    for (int i = 0; i < 5; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        double start = monotonicSeconds();
        int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
        double took = monotonicSeconds() - start;
        ::close(fd);
        // Also catches a failed socket call: connect on descriptor -1 fails as well.
        if (rc != 0)
            throw std::runtime_error("cannot connect to the delayed port " + std::to_string(port));
        samples.push_back(took);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

// squid's native log line: time, elapsed, client, code/status, bytes, method, URL, ...
// The context's requests as "METHOD status" with repeats folded ("POST 200 x11").
std::string proxySequence(const std::vector<std::string> &lines) {
    // Only neighbours are folded, so the order stays visible: a 407, two 200s and another 407, all
    // POST, give "POST 407, POST 200 x2, POST 407".
    std::vector<std::pair<std::string, int>> runs;
    for (const auto &line : lines) {
        std::istringstream in(line);
        std::vector<std::string> f;
        for (std::string w; in >> w && f.size() < 6;)
            f.push_back(w);
        // Skips an empty or incomplete line, as the method is the sixth field.
        if (f.size() < 6)
            continue;
        // "TCP_DENIED/407" becomes "407"; a field without a slash is kept whole.
        size_t slash = f[3].find('/');
        std::string item =
            f[5] + " " + (slash == std::string::npos ? f[3] : f[3].substr(slash + 1));
        if (!runs.empty() && runs.back().first == item)
            ++runs.back().second;
        else
            runs.push_back({item, 1});
    }
    std::string out;
    for (const auto &[item, n] : runs)
        out += (out.empty() ? "" : ", ") + item + (n > 1 ? " x" + std::to_string(n) : "");
    return out;
}

// The slash and the space tie the match to the end of the code/status field, so a byte count or
// time of 407 is not counted.
size_t count407(const std::vector<std::string> &lines) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
        return l.find("/407 ") != std::string::npos;
    }));
}

// One client on one path. Once failure is set, the client is not run again on this path and the
// table prints the reason instead of figures, even if earlier lives succeeded.
struct Row {
    std::string client;
    std::vector<Life> lives;
    std::string failure;
};

// The middle value (of an even count, the upper of the two middle ones); 0 for none.
double upperMedian(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string fixed(double v, int decimals = 1) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

void usage() {
    std::fprintf(stderr,
                 "usage: zel-bench-roundtrip [--requests N] [--hold-ms MS] [--repetitions R]\n"
                 "                           [--paths direct,basic,digest,ntlm] [--max-seconds S]\n"
                 "Run as root: it makes its own network namespace (needs iptables).\n");
}

} // namespace

int main(int argc, char **argv) {
    auto opts = parseOptions(argc, argv);
    if (opts.count("help")) {
        usage();
        return 0;
    }
    const int requests = opts.count("requests") ? std::atoi(opts["requests"].c_str()) : 10;
    const int holdMs = opts.count("hold-ms") ? std::atoi(opts["hold-ms"].c_str()) : 20;
    const int repetitions = opts.count("repetitions") ? std::atoi(opts["repetitions"].c_str()) : 3;
    const int maxSeconds = opts.count("max-seconds") ? std::atoi(opts["max-seconds"].c_str()) : 600;
    const std::string only = opts.count("paths") ? opts["paths"] : "";
    if (requests < 1 || holdMs < 1 || repetitions < 1 || maxSeconds < 1) {
        usage();
        return 2;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "zel-bench-roundtrip: run as root (it makes a network namespace)\n");
        return 2;
    }
    try {
        enterOwnNetworkNamespace();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zel-bench-roundtrip: %s\n", e.what());
        return 2;
    }
    // Ends by itself; every server started below follows this process into death.
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGALRM})
        ::sigaction(sig, &sa, nullptr);
    ::alarm(static_cast<unsigned>(maxSeconds));
    clearProxyEnvironment();
    curl_global_init(CURL_GLOBAL_DEFAULT);

    try {
        PacketDelay delay(7, holdMs);
        zeltest::TestCa ca;
        zeltest::ActivationService service;
        zeltest::TlsServerOptions tlsOptions;
        tlsOptions.maxSeconds = maxSeconds;
        zeltest::TlsServer tls(ca.valid().cert, ca.valid().key, service.port(), tlsOptions);
        const std::string text = requestTextFor(200);

        // The bytes the runtime's client writes, for libcurl alone.
        const std::string dir = zeltest::makeTempDir("zel-roundtrip");
        const std::string prefix = dir + "/capture";
        int status =
            waitProcess(startProcess({ZEL_ROUNDTRIP_RUNTIME, "--endpoint", service.endpoint(),
                                      "--text", text, "--capture", prefix}));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("could not capture the runtime's client's requests");
        CurlPeer peer{parseCapture(zeltest::readTextFile(prefix + ".connect")),
                      parseCapture(zeltest::readTextFile(prefix + ".request")),
                      parseCapture(zeltest::readTextFile(prefix + ".disconnect"))};
        zeltest::removeTree(dir);

        std::printf("Round trips per context life: zelConnect, %d requests of %zu B, "
                    "zelDisconnect; every packet between a client and its first hop held %d ms; "
                    "%d contexts per client and path (median, range).\n\n",
                    requests, text.size(), holdMs, repetitions);
        std::printf("%-20s %-21s %6s %5s %11s %9s %5s %6s %6s %6s\n", "path", "client", "RTT",
                    "least", "round trips", "range", "conn.", "proxy", "407s", "origin");
        std::printf("%-20s %-21s %6s %5s %11s %9s %5s %6s %6s %6s\n", "", "", "ms", "", "", "",
                    "/ctx", "req/cx", "/ctx", "op/ctx");

        std::vector<std::string> sequences;
        for (const Path &path : kPaths) {
            const char *key = path.proxy == Proxy::None     ? "direct"
                              : path.proxy == Proxy::Basic  ? "basic"
                              : path.proxy == Proxy::Digest ? "digest"
                                                            : "ntlm";
            if (!only.empty() &&
                ("," + only + ",").find(std::string(",") + key + ",") == std::string::npos)
                continue;
            checkStop();
            std::unique_ptr<zeltest::ForwardProxy> squid;
            if (path.proxy != Proxy::None) {
                zeltest::ForwardProxyOptions po;
                po.maxSeconds = maxSeconds;
                po.schemes = {path.proxy == Proxy::Basic    ? zeltest::ProxyAuthScheme::Basic
                              : path.proxy == Proxy::Digest ? zeltest::ProxyAuthScheme::Digest
                                                            : zeltest::ProxyAuthScheme::Ntlm};
                if (!zeltest::proxyAuthHelperInstalled(po.schemes[0])) {
                    std::printf("%-20s (squid's helper for this scheme is not installed)\n",
                                path.name);
                    continue;
                }
                squid = std::make_unique<zeltest::ForwardProxy>(po);
            }
            Setup s;
            s.url = path.tls ? tls.url("/activation") : service.endpoint();
            s.proxy = path.proxy;
            s.proxyPort = squid ? squid->port() : 0;
            s.user = squid ? squid->user() : "";
            s.password = squid ? squid->password() : "";
            s.caFile = ca.caFile();
            s.text = text;
            s.requests = requests;
            const uint16_t firstHop = squid      ? squid->port()
                                      : path.tls ? tls.port()
                                                 : service.port();
            delay.delayPort(firstHop);
            const double rtt = measureRoundTrip(firstHop);

            std::vector<Row> rows;
            rows.push_back({"library", {}, ""});
            if (!path.tls && (path.proxy == Proxy::None || path.proxy == Proxy::Basic))
                rows.push_back({"runtime's own client", {}, ""});
            rows.push_back({"libcurl alone", {}, ""});
            for (int rep = 0; rep < repetitions; ++rep) {
                for (Row &row : rows) {
                    if (!row.failure.empty())
                        continue;
                    checkStop();
                    Life life;
                    uint64_t syns = delay.connectionsOpened();
                    auto proxyBefore = squid ? squid->accessLog() : std::vector<std::string>{};
                    size_t opsBefore = service.logLines().size();
                    try {
                        double start = monotonicSeconds();
                        if (row.client == "library")
                            libraryLife(s);
                        else if (row.client == "libcurl alone")
                            curlLife(s, peer);
                        double took = monotonicSeconds() - start;
                        if (row.client == "runtime's own client")
                            took = runtimeLife(s);
                        life.seconds = took;
                    } catch (const std::exception &e) {
                        row.failure = e.what();
                        continue;
                    }
                    // squid logs a request when it is done with it.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50 + 2 * holdMs));
                    life.connections = delay.connectionsOpened() - syns;
                    if (squid) {
                        auto after = squid->accessLog();
                        std::vector<std::string> added(
                            after.begin() +
                                static_cast<long>(std::min(proxyBefore.size(), after.size())),
                            after.end());
                        life.proxyLines = added.size();
                        life.proxy407 = count407(added);
                        life.proxySequence = proxySequence(added);
                    }
                    life.originOps = service.logLines().size() - opsBefore;
                    row.lives.push_back(life);
                }
            }
            bool first = true;
            for (const Row &row : rows) {
                std::string name = first ? path.name : "";
                std::string rttText = first ? fixed(rtt * 1000) : "";
                std::string least = first ? std::to_string(leastRoundTrips(path, requests)) : "";
                first = false;
                if (!row.failure.empty()) {
                    std::printf("%-20s %-21s %6s %5s   fails: %s\n", name.c_str(),
                                row.client.c_str(), rttText.c_str(), least.c_str(),
                                row.failure.substr(0, 160).c_str());
                    continue;
                }
                std::vector<double> trips, conns, lines, r407, ops;
                for (const Life &l : row.lives) {
                    trips.push_back(l.seconds / rtt);
                    conns.push_back(static_cast<double>(l.connections));
                    r407.push_back(static_cast<double>(l.proxy407));
                    lines.push_back(static_cast<double>(l.proxyLines));
                    ops.push_back(static_cast<double>(l.originOps));
                }
                auto [lo, hi] = std::minmax_element(trips.begin(), trips.end());
                std::printf("%-20s %-21s %6s %5s %11s %9s %5s %6s %6s %6s\n", name.c_str(),
                            row.client.c_str(), rttText.c_str(), least.c_str(),
                            fixed(upperMedian(trips), 2).c_str(),
                            (fixed(*lo, 2) + "-" + fixed(*hi, 2)).c_str(),
                            fixed(upperMedian(conns), 0).c_str(),
                            squid ? fixed(upperMedian(lines), 0).c_str() : "-",
                            squid ? fixed(upperMedian(r407), 0).c_str() : "-",
                            fixed(upperMedian(ops), 0).c_str());
                if (squid && !row.lives.empty())
                    sequences.push_back(std::string(path.name) + ", " + row.client + ": " +
                                        row.lives.back().proxySequence);
            }
        }
        if (!sequences.empty()) {
            std::printf("\nWhat squid logged of each client's last context:\n");
            for (const auto &line : sequences)
                std::printf("  %s\n", line.c_str());
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zel-bench-roundtrip: %s\n", e.what());
        curl_global_cleanup();
        return 1;
    }
    curl_global_cleanup();
    return 0;
}
