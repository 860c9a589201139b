// CPU per context life: open, the connect call, one request of 200 B, the disconnect call,
// close. The library over HTTP next to the runtime's own client, over HTTPS on its own, and
// beside each the floor: libcurl alone making the same three transfers (a multi handle per
// life, a fresh easy handle per transfer) plus the runtime's writing and reading of the three
// messages. Each client runs in a worker process of its own against the local activation
// service (behind stunnel for HTTPS); the first life of every worker is its warm-up and is not
// counted, so the HTTPS figures are those of a context after the first in a process.
//
//   zel-bench-life [--quick] [--lives N] [--repetitions R] [--callgrind] [--keep]

#include "activation_service.h"
#include "api/zelcomms.h"
#include "bench_curl.h"
#include "bench_support.h"
#include "comms/soap_comms.h"
#include "external_process.h"
#include "soapActivationBindingProxy.h"
#include "test_ca.h"
#include "tls_server.h"
#include "transport/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef ZEL_RUNTIME_CLIENT_PATH
#error "ZEL_RUNTIME_CLIENT_PATH must name the zel-bench-runtime-client binary"
#endif
#ifndef ZEL_ROUNDTRIP_RUNTIME
#error "ZEL_ROUNDTRIP_RUNTIME must name the zel-bench-roundtrip-runtime binary"
#endif

using namespace zelbench;

namespace {

// --- Workers -----------------------------------------------------------------------------------

// The library over HTTP through its public interface.
class LibraryLife final : public WorkerClient {
public:
    LibraryLife(uint16_t port, const std::string &request)
        : target_(targetDescriptionFor(port)), request_(request) {}
    void exchange() override {
        zelCommsContext *ctx = nullptr;
        if (zelCommsOpenContext(target_.c_str(), &ctx, nullptr, nullptr) != ZEL_COMMS_OPENED)
            fail("zelCommsOpenContext failed");
        send(ctx, request_, response_);
    }
    bool check(const std::string &expected) override { return response_ == expected; }

    // One request and the close of the context (its disconnect call).
    static void send(zelCommsContext *ctx, const std::string &request, std::string &response) {
        const char *slot = nullptr;
        int32_t rc = zelCommsSendRequest(ctx, ZEL_COMMS_REQUEST_GENERAL, request.c_str(), &slot, 0);
        if (rc != ZEL_COMMS_RESPONSE_RECEIVED)
            fail("zelCommsSendRequest returned " + std::to_string(rc) + ", last error " +
                 std::to_string(zelCommsGetLastError(ctx)));
        response = slot ? slot : "";
        zelCommsCloseContext(ctx);
    }

private:
    std::string target_, request_, response_;
};

// The library over HTTPS, its context made over its internals so that the anchors file (the
// system's trust store and the bench's CA: the same parse as the store) is trusted.
class LibraryHttpsLife final : public WorkerClient {
public:
    LibraryHttpsLife(uint16_t port, const std::string &request, const std::string &anchors)
        : target_("<Target><URI>https://127.0.0.1:" + std::to_string(port) +
                  "/activation</URI><Timeout>10</Timeout></Target>"),
          request_(request) {
        options_.trustAnchorFile = anchors;
    }
    void exchange() override {
        zelCommsContext *ctx = new SOAP_comms(target_.c_str(), nullptr, nullptr,
                                              zel::transport::makePlatformClient(options_));
        LibraryLife::send(ctx, request_, response_);
    }
    bool check(const std::string &expected) override { return response_ == expected; }

private:
    std::string target_, request_, response_;
    zel::transport::ClientOptions options_;
};

// A POST of captured bytes, as libcurl sends them again: without a wait for 100-continue.
CapturedPost parseCapture(const std::string &wire) {
    CapturedPost c = capturedPost(wire);
    c.headers.push_back("Expect:");
    return c;
}

// The options of a POST of c's headers and body to url, with no proxy; the header list is the
// caller's to free after the transfer.
curl_slist *setCapturedPost(CURL *easy, const std::string &url, const CapturedPost &c,
                            const std::string &body) {
    curl_slist *headers = nullptr;
    for (const auto &h : c.headers)
        headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    return headers;
}

// The trust anchors loaded once per process, handed to every TLS context libcurl makes.
X509_STORE *gStore = nullptr;

CURLcode shareStore(CURL *, void *ctx, void *) {
    X509_STORE_up_ref(gStore);
    SSL_CTX_set_cert_store(static_cast<SSL_CTX *>(ctx), gStore);
    return CURLE_OK;
}

// libcurl alone: a multi handle per life, a fresh easy handle for each of the three POSTs of
// the runtime's client's bytes, the fewest options that send them. Over TLS the trust anchors
// are loaded once per process and handed to each TLS context, the least any client can do.
class CurlLife final : public WorkerClient {
public:
    CurlLife(const std::string &url, const std::string &capture, const std::string &anchors)
        : url_(url), connect_(parseCapture(readFile(capture + ".connect"))),
          request_(parseCapture(readFile(capture + ".request"))),
          disconnect_(parseCapture(readFile(capture + ".disconnect"))) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        if (!anchors.empty()) {
            gStore = X509_STORE_new();
            if (!gStore || X509_STORE_load_file(gStore, anchors.c_str()) != 1)
                fail("cannot load " + anchors);
        }
    }
    void exchange() override {
        CURLM *multi = curl_multi_init();
        if (!multi)
            fail("curl_multi_init failed");
        answer_.clear();
        post(multi, connect_, connect_.body);
        const std::string handle = connectionHandle(answer_);
        post(multi, request_, withHandle(request_.body, handle));
        response_ = answer_;
        post(multi, disconnect_, withHandle(disconnect_.body, handle));
        curl_multi_cleanup(multi);
    }
    bool check(const std::string &expected) override {
        return response_.find(expected) != std::string::npos;
    }

private:
    void post(CURLM *multi, const CapturedPost &c, const std::string &body) {
        CURL *easy = curl_easy_init();
        if (!easy)
            fail("curl_easy_init failed");
        answer_.clear();
        curl_slist *headers = setCapturedPost(easy, url_, c, body);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendToString);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer_);
        if (gStore) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
            curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, shareStore);
        }
        long status = 0;
        const CURLcode rc = performOnMulti(multi, easy, &status);
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        if (rc != CURLE_OK || status != 200)
            fail(std::string("libcurl: ") + curl_easy_strerror(rc) + ", status " +
                 std::to_string(status));
    }
    std::string url_;
    CapturedPost connect_, request_, disconnect_;
    std::string answer_, response_;
};

// The runtime's writing and reading of a life's three messages, as the library builds the
// runtime, with no socket: the answers are fetched once from the service.
class XmlLife final : public WorkerClient {
public:
    XmlLife(uint16_t port, const std::string &request, const std::string &capture)
        : request_(request), proxy_(SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING) {
        const std::string url = endpointFor(port);
        const CapturedPost connect = parseCapture(readFile(capture + ".connect"));
        const CapturedPost call = parseCapture(readFile(capture + ".request"));
        const CapturedPost disconnect = parseCapture(readFile(capture + ".disconnect"));
        curl_global_init(CURL_GLOBAL_DEFAULT);
        connectAnswer_ = fetch(url, connect, connect.body);
        const std::string handle = connectionHandle(connectAnswer_);
        requestAnswer_ = fetch(url, call, withHandle(call.body, handle));
        disconnectAnswer_ = fetch(url, disconnect, withHandle(disconnect.body, handle));
        proxy_.fopen = nullptr;
    }
    ~XmlLife() override { proxy_.destroy(); }
    void exchange() override {
        ULONG64 handle = 0;
        bool dummy = false;
        int rc = write([&] { return proxy_.send_zelConnect(nullptr, nullptr, 10); });
        if (rc == SOAP_OK)
            rc = read(connectAnswer_, [&] { return proxy_.recv_zelConnect(handle); });
        proxy_.destroy();
        if (rc == SOAP_OK)
            rc = write([&] {
                return proxy_.send_zelRequest(nullptr, nullptr, handle, std::string(request_),
                                              false);
            });
        if (rc == SOAP_OK)
            rc = read(requestAnswer_, [&] { return proxy_.recv_zelRequest(response_); });
        proxy_.destroy();
        if (rc == SOAP_OK)
            rc = write([&] { return proxy_.send_zelDisconnect(nullptr, nullptr, handle); });
        if (rc == SOAP_OK)
            rc = read(disconnectAnswer_, [&] { return proxy_.recv_zelDisconnect(dummy); });
        proxy_.destroy();
        if (rc != SOAP_OK)
            fail("the runtime's XML alone failed with " + std::to_string(rc));
    }
    bool check(const std::string &expected) override { return response_ == expected; }

private:
    template <class F> int write(F f) {
        out_.str(std::string());
        out_.clear();
        proxy_.os = &out_;
        const int rc = f();
        proxy_.os = nullptr;
        return rc;
    }
    template <class F> int read(const std::string &answer, F f) {
        in_.str(answer);
        in_.clear();
        proxy_.is = &in_;
        const int rc = f();
        proxy_.is = nullptr;
        return rc;
    }
    // The whole answer, head and body, as the runtime reads it from a socket.
    static std::string fetch(const std::string &url, const CapturedPost &c,
                             const std::string &body) {
        CURL *easy = curl_easy_init();
        std::string head, answer;
        curl_slist *headers = setCapturedPost(easy, url, c, body);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, appendToString);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &head);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendToString);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
        const CURLcode rc = curl_easy_perform(easy);
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        if (rc != CURLE_OK)
            fail(std::string("fetching an answer: ") + curl_easy_strerror(rc));
        return head + answer;
    }
    std::string request_;
    ActivationBindingProxy proxy_;
    std::ostringstream out_;
    std::istringstream in_;
    std::string connectAnswer_, requestAnswer_, disconnectAnswer_, response_;
};

// --- Measurement -------------------------------------------------------------------------------

struct Client {
    const char *name;
    std::vector<std::string> args; // the worker's command line
    std::vector<double> cpu, wall, calls;
    double instructions = -1;
};

void measure(std::vector<Client> &clients, long lives, int repetitions, int cpu) {
    std::vector<std::unique_ptr<WorkerProcess>> workers;
    for (Client &c : clients) {
        std::vector<std::string> args = c.args;
        if (cpu >= 0)
            args.insert(args.end(), {"--cpu", std::to_string(cpu)});
        workers.push_back(std::make_unique<WorkerProcess>(args));
        workers.back()->ready();
    }
    for (int r = 0; r < repetitions; ++r)
        for (size_t j = 0; j < clients.size(); ++j) {
            const size_t k = (j + static_cast<size_t>(r)) % clients.size();
            std::istringstream in(workers[k]->command("run " + std::to_string(lives)));
            double wall = 0, cpuSeconds = 0, faults = 0, calls = -1;
            in >> wall >> cpuSeconds >> faults >> calls;
            clients[k].wall.push_back(wall / static_cast<double>(lives));
            clients[k].cpu.push_back(cpuSeconds / static_cast<double>(lives));
            clients[k].calls.push_back(calls < 0 ? -1 : calls / static_cast<double>(lives));
        }
    for (size_t k = 0; k < clients.size(); ++k) {
        if (!workers[k]->end().right || !workers[k]->finish())
            fail(std::string(clients[k].name) + ": the worker failed");
    }
}

void countInstructions(std::vector<Client> &clients, const std::string &prefix) {
    for (size_t k = 0; k < clients.size(); ++k) {
        const std::string out = prefix + std::to_string(k);
        std::vector<std::string> args = {"valgrind", "--tool=callgrind", "--quiet",
                                         "--callgrind-out-file=" + out};
        args.insert(args.end(), clients[k].args.begin(), clients[k].args.end());
        WorkerProcess worker(args);
        worker.ready();
        const long n = 20;
        worker.command("count " + std::to_string(n));
        worker.command("end");
        if (!worker.finish())
            fail(std::string(clients[k].name) + ": the worker under callgrind failed");
        const double total = callgrindInstructions(out + ".1");
        clients[k].instructions = total < 0 ? -1 : total / static_cast<double>(n);
    }
}

std::string callsText(const Client &c) {
    const double m = median(c.calls);
    if (m < 0)
        return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", m);
    return buf;
}

std::string instructionsText(double v) {
    if (v < 0)
        return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f k", v / 1e3);
    return buf;
}

void printTable(const char *title, const std::vector<Client> &clients) {
    std::printf("\n%s\n", title);
    std::printf("  %-44s %10s %10s %9s %13s\n", "client", "CPU us", "wall us", "calls",
                "instructions");
    for (const Client &c : clients)
        std::printf("  %-44s %10.1f %10.1f %9s %13s\n", c.name, median(c.cpu) * 1e6,
                    median(c.wall) * 1e6, callsText(c).c_str(),
                    instructionsText(c.instructions).c_str());
}

// The per-repetition ratio of two clients' CPU, median and range.
void printRatio(const char *what, const Client &a, const Client &b) {
    std::vector<double> q;
    for (size_t r = 0; r < a.cpu.size() && r < b.cpu.size(); ++r)
        q.push_back(a.cpu[r] / b.cpu[r]);
    if (q.empty())
        return;
    std::printf("  %-58s %5.2fx (%.2f-%.2f)\n", what, median(q),
                *std::min_element(q.begin(), q.end()), *std::max_element(q.begin(), q.end()));
}

int runWorkerMain(std::map<std::string, std::string> &opts) {
    const std::string kind = opts["worker"];
    return runWorker(opts, [&](uint16_t port, const std::string &request) {
        std::unique_ptr<WorkerClient> c;
        if (kind == "library")
            c = std::make_unique<LibraryLife>(port, request);
        else if (kind == "library-https")
            c = std::make_unique<LibraryHttpsLife>(port, request, opts["anchors"]);
        else if (kind == "curl")
            c = std::make_unique<CurlLife>(
                "http://127.0.0.1:" + std::to_string(port) + "/activation", opts["capture"], "");
        else if (kind == "curl-https")
            c = std::make_unique<CurlLife>("https://127.0.0.1:" + std::to_string(port) +
                                               "/activation",
                                           opts["capture"], opts["anchors"]);
        else if (kind == "xml")
            c = std::make_unique<XmlLife>(port, request, opts["capture"]);
        else
            fail("unknown worker " + kind);
        return c;
    });
}

} // namespace

int main(int argc, char **argv) {
    auto opts = parseOptions(argc, argv);
    clearProxyEnvironment();
    if (opts.count("worker"))
        return runWorkerMain(opts);
    try {
        const bool quick = opts.count("quick") != 0;
        const long lives = opts.count("lives") ? std::atol(opts["lives"].c_str())
                           : quick             ? 200
                                               : 1000;
        const int repetitions = opts.count("repetitions") ? std::atoi(opts["repetitions"].c_str())
                                : quick                   ? 2
                                                          : 5;
        const std::vector<int> cpus = allowedCpus();
        const int clientCpu = cpus.size() >= 2 ? cpus.back() : -1;

        zeltest::TestCa ca;
        zeltest::ActivationService service;
        zeltest::TlsServer tls(ca.valid().cert, ca.valid().key, service.port());
        const std::string dir = zeltest::makeTempDir("zel-life");
        // The system's trust store with the bench's CA: what a context parses for the store.
        const std::string anchors = dir + "/anchors.pem";
        {
            std::ofstream out(anchors, std::ios::binary);
            out << readFile("/etc/ssl/certs/ca-certificates.crt") << readFile(ca.caFile());
        }
        const std::string text = requestTextFor(200);
        const std::string capture = dir + "/capture";
        const int status =
            waitProcess(startProcess({ZEL_ROUNDTRIP_RUNTIME, "--endpoint", service.endpoint(),
                                      "--text", text, "--capture", capture}));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            fail("could not capture the runtime's client's requests");

        const std::string port = std::to_string(service.port());
        const std::string tlsPort = std::to_string(tls.port());
        const std::string self = selfPath();
        auto worker = [&](const char *kind, const std::string &p) {
            return std::vector<std::string>{self,    "--worker",  kind,   "--port",
                                            p,       "--size",    "200",  "--capture",
                                            capture, "--anchors", anchors};
        };
        std::vector<Client> http = {
            {"library", worker("library", port), {}, {}, {}},
            {"runtime's own client",
             {ZEL_RUNTIME_CLIENT_PATH, "--life", "--port", port, "--size", "200"},
             {},
             {},
             {}},
            {"libcurl alone, fresh handles", worker("curl", port), {}, {}, {}},
            {"runtime's XML alone", worker("xml", port), {}, {}, {}},
        };
        std::vector<Client> https = {
            {"library (the store and the CA as its anchors)",
             worker("library-https", tlsPort),
             {},
             {},
             {}},
            {"libcurl alone, fresh handles, store once", worker("curl-https", tlsPort), {}, {}, {}},
        };
        measure(http, lives, repetitions, clientCpu);
        measure(https, std::max(20L, lives / 10), repetitions, clientCpu);
        if (opts.count("callgrind")) {
            countInstructions(http, dir + "/callgrind.http.");
            countInstructions(https, dir + "/callgrind.https.");
        }

        std::printf("Context lives: open, the connect call, one request of %zu B, the disconnect "
                    "call, close;\nper life, median of %d repetitions (%ld lives each over HTTP, "
                    "%ld over HTTPS),\nafter the worker's first life. Workers on CPU %d.\n",
                    text.size(), repetitions, lives, std::max(20L, lives / 10), clientCpu);
        printTable("HTTP", http);
        printTable("HTTPS (the trust anchors: the system's store and the bench's CA)", https);
        const double floor = median(http[2].cpu) + median(http[3].cpu);
        const double httpsFloor = median(https[1].cpu) + median(http[3].cpu);
        std::printf("\nAgainst the goals\n");
        printRatio("HTTP life, library / runtime's own client (goal 1.00x)", http[0], http[1]);
        std::printf("  %-58s %5.2fx\n", "floor (libcurl alone + XML alone) / runtime's own client",
                    floor / median(http[1].cpu));
        std::printf("  %-58s %5.2fx\n", "library / floor", median(http[0].cpu) / floor);
        if (http[0].instructions > 0 && http[2].instructions > 0 && http[3].instructions > 0) {
            const double floorInstructions = http[2].instructions + http[3].instructions;
            std::printf("  %-58s %5.2fx (%.1f k / %.1f k)\n",
                        "instructions, library / floor (goal within 5 %)",
                        http[0].instructions / floorInstructions, http[0].instructions / 1e3,
                        floorInstructions / 1e3);
        }
        std::printf("  %-58s %7.2f ms (floor %.2f ms)\n", "HTTPS life, library (goal 3 ms)",
                    median(https[0].cpu) * 1e3, httpsFloor * 1e3);
        if (opts.count("keep"))
            std::printf("\nThe captured bytes and callgrind's files are kept in %s\n", dir.c_str());
        else
            zeltest::removeTree(dir);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "zel-bench-life: %s\n", e.what());
        return 1;
    }
    return 0;
}
