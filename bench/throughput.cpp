// Throughput of sequential exchanges on one context, next to the runtime's
// own socket transport and raw libcurl making the same exchanges in the same
// run; peak resident memory of a 4 MiB exchange; TCP connections used.
//
//   zel-bench-throughput [--quick]

#include "api/zelcomms.h"
#include "bench_support.h"

#include "soapActivationBindingProxy.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace zelbench;

namespace {

const std::vector<size_t> kSizes = {200, 64 * 1024, 4 * 1024 * 1024};
const size_t kPeakSize = 4 * 1024 * 1024;

std::string sizeName(size_t n) {
    if (n >= 1024 * 1024 && n % (1024 * 1024) == 0)
        return std::to_string(n / (1024 * 1024)) + " MiB";
    if (n >= 1024 && n % 1024 == 0)
        return std::to_string(n / 1024) + " KiB";
    return std::to_string(n) + " B";
}

std::string expectedResponse(const std::string &request) {
    return "echo:" + request;
}

// One way of making an exchange. Each exchange sends the request text of the
// row and receives "echo:" + that text; check() verifies the last response.
class Client {
public:
    virtual ~Client() = default;
    virtual const char *name() const = 0;
    virtual void exchange() = 0;
    virtual bool check(const std::string &expected) = 0;
};

// The library through its public interface (the built shared library).
class LibraryClient final : public Client {
public:
    LibraryClient(uint16_t port, const std::string &request) : request_(request) {
        std::string target = targetDescriptionFor(port);
        int32_t rc = zelCommsOpenContext(target.c_str(), &ctx_, nullptr, nullptr);
        if (rc != ZEL_COMMS_OPENED)
            fail("zelCommsOpenContext returned " + std::to_string(rc));
    }
    ~LibraryClient() override { zelCommsCloseContext(ctx_); }
    const char *name() const override { return "library"; }
    void exchange() override {
        int32_t rc =
            zelCommsSendRequest(ctx_, ZEL_COMMS_REQUEST_GENERAL, request_.c_str(), &slot_, 0);
        if (rc != ZEL_COMMS_RESPONSE_RECEIVED)
            fail("zelCommsSendRequest returned " + std::to_string(rc) + ", last error " +
                 std::to_string(zelCommsGetLastError(ctx_)) + ": " + (slot_ ? slot_ : "(no text)"));
    }
    bool check(const std::string &expected) override { return slot_ && expected == slot_; }

private:
    std::string request_;
    zelCommsContext *ctx_ = nullptr;
    const char *slot_ = nullptr;
};

// The runtime's own client and socket transport (no plug-in registered), in
// the library's mode. The values read are released after each exchange,
// which keeps the connection (keep-alive) and keeps memory bounded.
class RuntimeClient final : public Client {
public:
    RuntimeClient(uint16_t port, const std::string &request)
        : endpoint_(endpointFor(port)), request_(request),
          proxy_(SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING) {
        proxy_.soap_endpoint = endpoint_.c_str();
        if (proxy_.zelConnect(10, handle_) != SOAP_OK)
            fail("zelConnect with the runtime's client failed: " + faultText());
        proxy_.destroy();
    }
    const char *name() const override { return "runtime transport"; }
    void exchange() override {
        if (proxy_.zelRequest(handle_, request_, false, response_) != SOAP_OK)
            fail("zelRequest with the runtime's client failed: " + faultText());
        proxy_.destroy();
    }
    bool check(const std::string &expected) override { return response_ == expected; }

    // The HTTP request the proxy writes for this exchange: head and body.
    void captureRequest(std::string &head, std::string &body) {
        std::ostringstream os;
        auto open = proxy_.fopen;
        proxy_.fopen = nullptr; // no socket: everything goes to the stream
        proxy_.os = &os;
        int rc = proxy_.send_zelRequest(nullptr, nullptr, handle_, request_, false);
        proxy_.os = nullptr;
        proxy_.fopen = open;
        proxy_.destroy();
        if (rc != SOAP_OK)
            fail("could not capture the request the proxy writes: " + faultText());
        std::string wire = os.str();
        size_t end = wire.find("\r\n\r\n");
        if (end == std::string::npos)
            fail("the captured request has no header end");
        head = wire.substr(0, end + 2);
        body = wire.substr(end + 4);
    }

private:
    std::string faultText() {
        char buf[1024];
        proxy_.soap_sprint_fault(buf, sizeof buf);
        return buf;
    }
    std::string endpoint_;
    std::string request_;
    ActivationBindingProxy proxy_;
    ULONG64 handle_ = 0;
    std::string response_;
};

// Raw libcurl: the proxy's request bytes posted with one reused easy handle
// (keep-alive), the response body collected whole. No XML is read.
class CurlClient final : public Client {
public:
    CurlClient(uint16_t port, const std::string &head, const std::string &body)
        : url_(endpointFor(port)), body_(body) {
        curl_ = curl_easy_init();
        if (!curl_)
            fail("curl_easy_init failed");
        // The request's own Content-Type and SOAPAction; no 100-continue wait.
        std::istringstream lines(head);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::string lower = line;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (lower.compare(0, 13, "content-type:") == 0 ||
                lower.compare(0, 11, "soapaction:") == 0)
                headers_ = curl_slist_append(headers_, line.c_str());
        }
        headers_ = curl_slist_append(headers_, "Expect:");
        curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(curl_, CURLOPT_PROXY, "");
        curl_easy_setopt(curl_, CURLOPT_POST, 1L);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body_.data());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlClient::onData);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    }
    ~CurlClient() override {
        curl_easy_cleanup(curl_);
        curl_slist_free_all(headers_);
    }
    const char *name() const override { return "libcurl (same bytes)"; }
    void exchange() override {
        response_.clear();
        CURLcode rc = curl_easy_perform(curl_);
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK || status != 200)
            fail(std::string("libcurl exchange failed: ") + curl_easy_strerror(rc) + ", status " +
                 std::to_string(status));
    }
    bool check(const std::string &expected) override {
        return response_.find(expected) != std::string::npos;
    }

private:
    static size_t onData(char *data, size_t size, size_t count, void *self) {
        static_cast<CurlClient *>(self)->response_.append(data, size * count);
        return size * count;
    }
    std::string url_;
    std::string body_;
    CURL *curl_ = nullptr;
    curl_slist *headers_ = nullptr;
    std::string response_;
};

// A TCP relay on 127.0.0.1 that counts the connections it accepts and
// forwards each to the service. Used for the connection count only (it adds
// a hop, so nothing is timed through it).
class CountingRelay {
public:
    explicit CountingRelay(uint16_t target) : target_(target) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener_, 64) != 0)
            fail("the counting relay cannot listen");
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~CountingRelay() {
        stop_ = true;
        acceptor_.join();
        close(listener_);
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &t : pumps_)
            t.join();
    }
    uint16_t port() const { return port_; }
    size_t accepted() const { return accepted_; }
    // The head of the first request the relay carried (request line and
    // header fields), to show which transport wrote it.
    std::string firstHead() const {
        std::lock_guard<std::mutex> lock(headMutex_);
        size_t end = head_.find("\r\n\r\n");
        return end == std::string::npos ? head_ : head_.substr(0, end + 2);
    }
    size_t endedByClient() const { return endedByClient_; }
    size_t endedByService() const { return endedByService_; }
    // Waits (bounded) until every relayed connection has ended.
    void waitIdle() const {
        double deadline = monotonicSeconds() + 5;
        while (active_ > 0 && monotonicSeconds() < deadline)
            usleep(1000);
    }

private:
    void acceptLoop() {
        while (!stop_) {
            pollfd p = {listener_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            ++accepted_;
            int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(target_);
            if (server < 0 || connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                close(client);
                if (server >= 0)
                    close(server);
                continue;
            }
            int one = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ++active_;
            std::lock_guard<std::mutex> lock(mutex_);
            pumps_.emplace_back([this, client, server] { pump(client, server); });
        }
    }
    void keepHead(const char *data, size_t n) {
        std::lock_guard<std::mutex> lock(headMutex_);
        if (head_.find("\r\n\r\n") == std::string::npos && head_.size() < 8192)
            head_.append(data, std::min(n, 8192 - head_.size()));
    }
    void pump(int a, int b) {
        std::vector<char> buf(256 * 1024);
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        bool open = true;
        while (open && !stop_) {
            if (poll(p, 2, 50) <= 0)
                continue;
            for (int i = 0; i < 2 && open; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = read(p[i].fd, buf.data(), buf.size());
                if (n <= 0) {
                    ++(i == 0 ? endedByClient_ : endedByService_);
                    open = false;
                    break;
                }
                if (i == 0)
                    keepHead(buf.data(), static_cast<size_t>(n));
                const char *q = buf.data();
                while (n > 0) {
                    ssize_t w = write(p[1 - i].fd, q, static_cast<size_t>(n));
                    if (w <= 0) {
                        open = false;
                        break;
                    }
                    q += w;
                    n -= w;
                }
            }
        }
        close(a);
        close(b);
        --active_;
    }

    uint16_t target_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> accepted_{0};
    mutable std::mutex headMutex_;
    std::string head_;
    std::atomic<size_t> endedByClient_{0};
    std::atomic<size_t> endedByService_{0};
    std::atomic<int> active_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> pumps_;
};

struct Timing {
    double wall = 0; // seconds for N exchanges
    double cpu = 0;  // process CPU seconds for N exchanges
};

Timing timeExchanges(Client &c, long n) {
    double w0 = monotonicSeconds(), c0 = processCpuSeconds();
    for (long i = 0; i < n; ++i)
        c.exchange();
    return {monotonicSeconds() - w0, processCpuSeconds() - c0};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// A measurement child: peak resident memory of 4 MiB exchanges.
int runPeak(const std::map<std::string, std::string> &opts) {
    ResultWriter out(std::atoi(opts.at("result-fd").c_str()));
    const std::string kind = opts.at("peak");
    const uint16_t port = static_cast<uint16_t>(std::atoi(opts.at("port").c_str()));
    const std::string request = makeText(kPeakSize);
    const std::string expected = expectedResponse(request);
    out.put("base.hwm", statusKb("VmHWM"));
    out.put("base.rss", statusKb("VmRSS"));
    std::unique_ptr<Client> client;
    if (kind == "library")
        client = std::make_unique<LibraryClient>(port, request);
    else
        client = std::make_unique<RuntimeClient>(port, request);
    client->exchange();
    if (!client->check(expected))
        fail(kind + ": wrong 4 MiB response");
    out.put("one.hwm", statusKb("VmHWM"));
    client->exchange();
    client->exchange();
    out.put("three.hwm", statusKb("VmHWM"));
    out.put("three.rss", statusKb("VmRSS"));
    return 0;
}

struct Row {
    std::string name;
    std::vector<double> wall, cpu;
    size_t connections = 0; // from /proc/net/tcp
    size_t relayed = 0;     // from the counting relay (200 B only)
};

void printRow(const Row &r, long n) {
    double w = median(r.wall) / static_cast<double>(n);
    double c = median(r.cpu) / static_cast<double>(n);
    std::printf("  %-22s %12.0f %12.1f %14.1f %12zu\n", r.name.c_str(), 1.0 / w, w * 1e6, c * 1e6,
                r.connections);
}

} // namespace

int main(int argc, char **argv) {
    clearProxyEnvironment();
    auto opts = parseOptions(argc, argv);
    if (opts.count("peak"))
        return runPeak(opts);
    if (opts.count("help")) {
        std::printf("usage: zel-bench-throughput [--quick]\n");
        return 0;
    }
    const bool quick = opts.count("quick") != 0;
    // Per client and repetition; --seconds, --repetitions and --sizes (bytes,
    // comma-separated) override the defaults for experiments.
    const double targetSeconds = opts.count("seconds") ? std::atof(opts["seconds"].c_str())
                                 : quick               ? 0.2
                                                       : 0.6;
    const int repetitions = opts.count("repetitions")
                                ? std::max(1, std::atoi(opts["repetitions"].c_str()))
                            : quick ? 2
                                    : 7;
    std::vector<size_t> sizes = kSizes;
    if (opts.count("sizes")) {
        sizes.clear();
        std::istringstream in(opts["sizes"]);
        std::string item;
        while (std::getline(in, item, ','))
            if (std::atol(item.c_str()) > 0)
                sizes.push_back(static_cast<size_t>(std::atol(item.c_str())));
        if (sizes.empty())
            fail("--sizes names no size");
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);

    std::printf("zel-bench-throughput%s: sequential exchanges on one context, loopback\n",
                quick ? " --quick" : "");
    std::printf("Request: an ordinary request text of the row's size, type general; the local\n"
                "activation service answers \"echo:\" + the text at once, so the response is as\n"
                "large as the request. Each client talks to its own service process.\n"
                "  library:              zelCommsSendRequest on one context (libzelcomms.so)\n"
                "  runtime transport:    ActivationBindingProxy, the runtime's own sockets,\n"
                "                        SOAP_IO_KEEPALIVE|SOAP_C_UTFSTRING, destroy() after each\n"
                "  libcurl (same bytes): the proxy's request bytes POSTed with one reused easy\n"
                "                        handle (keep-alive); response body collected, not parsed\n"
                "N exchanges per client and repetition, %d repetition(s) in rotating order;\n"
                "the median repetition is shown, ratios are the median (and range) of the\n"
                "ratios within each repetition. CPU is this process's CPU time (the service is\n"
                "another process). Connections: distinct TCP connections to the client's service\n"
                "port in /proc/net/tcp (any state, TIME_WAIT included) over the row.\n",
                repetitions);
    std::fflush(stdout);

    ServiceProcess libService, rtService, curlService;

    struct Summary {
        size_t size;
        double timeVsRuntime, low, high; // median ratio per repetition, and its range
        size_t libConnections;
    };
    std::vector<Summary> summary;
    long smallN = 1000;

    for (size_t size : sizes) {
        const std::string request = makeText(size);
        const std::string expected = expectedResponse(request);

        auto before = std::vector<std::vector<std::string>>{tcpConnectionsTo(libService.port()),
                                                            tcpConnectionsTo(rtService.port()),
                                                            tcpConnectionsTo(curlService.port())};
        std::vector<Row> rows(3);
        long n = 0;
        {
            LibraryClient lib(libService.port(), request);
            RuntimeClient rt(rtService.port(), request);
            std::string head, body;
            rt.captureRequest(head, body);
            CurlClient curl(curlService.port(), head, body);
            std::vector<Client *> clients = {&lib, &rt, &curl};

            // Warm-up (connects), and a check of each client's response.
            for (Client *c : clients) {
                c->exchange();
                if (!c->check(expected))
                    fail(std::string(c->name()) + ": wrong response for " + sizeName(size));
            }
            // N from the library's speed, so that one repetition takes about
            // targetSeconds.
            long probe = 1;
            double t = 0;
            for (;;) {
                t = timeExchanges(lib, probe).wall;
                if (t > 0.1 || probe >= 1000000)
                    break;
                probe *= 4;
            }
            n = std::max(3L, std::min(1000000L, static_cast<long>(targetSeconds * probe / t)));
            if (size == kSizes[0])
                smallN = n;

            for (int r = 0; r < repetitions; ++r) {
                for (int k = 0; k < 3; ++k) {
                    size_t i = static_cast<size_t>((k + r) % 3);
                    Timing tm = timeExchanges(*clients[i], n);
                    rows[i].wall.push_back(tm.wall);
                    rows[i].cpu.push_back(tm.cpu);
                }
            }
            for (size_t i = 0; i < 3; ++i) {
                rows[i].name = clients[i]->name();
                if (!clients[i]->check(expected))
                    fail(rows[i].name + ": wrong response after the run");
            }
        } // contexts closed, connections released
        rows[0].connections = newConnections(before[0], tcpConnectionsTo(libService.port()));
        rows[1].connections = newConnections(before[1], tcpConnectionsTo(rtService.port()));
        rows[2].connections = newConnections(before[2], tcpConnectionsTo(curlService.port()));

        std::printf("\nRequest text %s, N = %ld exchanges per repetition\n", sizeName(size).c_str(),
                    n);
        std::printf("  %-22s %12s %12s %14s %12s\n", "client", "exchanges/s", "us/exchange",
                    "CPU us/exch.", "connections");
        for (const auto &r : rows)
            printRow(r, n);
        // Ratios per repetition: the clients of one repetition ran next to
        // each other in time, so slow drifts of the machine cancel out.
        auto ratio = [&](size_t a, size_t b, bool cpu, double &lo, double &hi) {
            std::vector<double> q;
            for (size_t r = 0; r < rows[a].wall.size(); ++r)
                q.push_back(cpu ? rows[a].cpu[r] / rows[b].cpu[r]
                                : rows[a].wall[r] / rows[b].wall[r]);
            lo = *std::min_element(q.begin(), q.end());
            hi = *std::max_element(q.begin(), q.end());
            return median(q);
        };
        double lo[4], hi[4];
        double twr = ratio(0, 1, false, lo[0], hi[0]), tcr = ratio(0, 1, true, lo[1], hi[1]);
        double twc = ratio(0, 2, false, lo[2], hi[2]), tcc = ratio(0, 2, true, lo[3], hi[3]);
        std::printf("  library / runtime transport: time %.3fx (%.3f..%.3f), CPU %.3fx "
                    "(%.3f..%.3f)\n",
                    twr, lo[0], hi[0], tcr, lo[1], hi[1]);
        std::printf("  library / libcurl:           time %.3fx (%.3f..%.3f), CPU %.3fx "
                    "(%.3f..%.3f)\n",
                    twc, lo[2], hi[2], tcc, lo[3], hi[3]);
        std::fflush(stdout);
        summary.push_back({size, twr, lo[0], hi[0], rows[0].connections});
    }

    // Connections counted a second way: through a relay that counts accepts.
    long relayN = std::min(smallN, 5000L);
    std::printf(
        "\nConnections accepted by a counting relay in front of the service, %ld exchanges\n"
        "of 200 B per client, from opening the client to closing it:\n",
        relayN);
    size_t relayLibrary = 0;
    size_t relayCounts[3] = {0, 0, 0};
    std::string heads[3];
    {
        const std::string request = makeText(kSizes[0]);
        for (int k = 0; k < 3; ++k) {
            ServiceProcess service;
            CountingRelay relay(service.port());
            std::string name;
            {
                std::unique_ptr<Client> c;
                if (k == 0) {
                    c = std::make_unique<LibraryClient>(relay.port(), request);
                } else if (k == 1) {
                    c = std::make_unique<RuntimeClient>(relay.port(), request);
                } else {
                    RuntimeClient capture(service.port(), request);
                    std::string head, body;
                    capture.captureRequest(head, body);
                    c = std::make_unique<CurlClient>(relay.port(), head, body);
                }
                name = c->name();
                timeExchanges(*c, relayN);
            }
            relay.waitIdle();
            std::printf("  %-22s %6zu  (ended by the client %zu, by the service %zu)\n",
                        name.c_str(), relay.accepted(), relay.endedByClient(),
                        relay.endedByService());
            heads[k] = name + ":\n" + relay.firstHead();
            relayCounts[k] = relay.accepted();
            if (k == 0)
                relayLibrary = relay.accepted();
        }
    }

    std::printf("\nThe head of each client's first request, as the relay saw it:\n");
    for (const auto &h : heads) {
        std::istringstream lines(h);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                std::printf("    %s\n", line.c_str());
        }
    }

    // Peak resident memory of 4 MiB exchanges, each client in a fresh process.
    std::printf("\nPeak resident memory (VmHWM) of 4 MiB exchanges, each in a fresh process\n");
    std::printf("  %-22s %12s %12s %12s %12s\n", "client", "before KiB", "1 exch. KiB",
                "3 exch. KiB", "growth KiB");
    double peak[2] = {0, 0}, growth[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        ServiceProcess service;
        auto r = runChild(
            {"--peak", k == 0 ? "library" : "runtime", "--port", std::to_string(service.port())});
        long base = std::atol(r["base.hwm"].c_str());
        long one = std::atol(r["one.hwm"].c_str());
        long three = std::atol(r["three.hwm"].c_str());
        peak[k] = static_cast<double>(three);
        growth[k] = static_cast<double>(three - base);
        std::printf("  %-22s %12ld %12ld %12ld %12ld\n", k == 0 ? "library" : "runtime transport",
                    base, one, three, three - base);
    }
    std::printf(
        "  library / runtime transport: peak %.3fx, growth over the process's start %.3fx\n",
        peak[0] / peak[1], growth[0] / growth[1]);

    std::printf("\nAgainst the goals\n");
    auto verdict = [](const char *label, const Summary &s, double goal) {
        const char *v = s.timeVsRuntime <= goal ? "met" : "NOT met";
        std::printf("  %s library / runtime time %.3fx, repetitions %.3f..%.3f (goal <= %.2fx): "
                    "%s%s\n",
                    label, s.timeVsRuntime, s.low, s.high, goal, v,
                    (s.low <= goal) != (s.high <= goal) ? " (the goal lies within the spread)"
                                                        : "");
    };
    for (const auto &s : summary) {
        if (s.size == 200)
            verdict("200 B:", s, 1.2);
        if (s.size == 4 * 1024 * 1024)
            verdict("4 MiB:", s, 1.05);
    }
    // One connection per context, unless the service itself ends kept-alive
    // connections: then the library should need no more than the clients
    // that are known to reuse theirs.
    bool oneConnection = relayLibrary == 1;
    for (const auto &s : summary)
        oneConnection = oneConnection && s.libConnections == 1;
    const size_t reference = std::min(relayCounts[1], relayCounts[2]);
    if (oneConnection)
        std::printf("  connections per context: 1 (goal 1): met\n");
    else if (relayLibrary <= reference)
        std::printf("  connections per context: %zu over %ld exchanges, as many as the runtime\n"
                    "  transport (%zu) and libcurl (%zu): the service ends kept-alive connections\n"
                    "  itself; the library reconnects only then (goal 1 per context): met as far\n"
                    "  as the service allows\n",
                    relayLibrary, relayN, relayCounts[1], relayCounts[2]);
    else
        std::printf("  connections per context: %zu over %ld exchanges, against %zu (runtime\n"
                    "  transport) and %zu (libcurl) (goal 1): NOT met\n",
                    relayLibrary, relayN, relayCounts[1], relayCounts[2]);
    std::printf("  peak memory, 4 MiB: library / runtime %.3fx (goal <= 1.5x): %s\n",
                peak[0] / peak[1], peak[0] / peak[1] <= 1.5 ? "met" : "NOT met");
    curl_global_cleanup();
    return 0;
}
