// Peers that hold a call by time or by the answer's structure rather than by its body: a server
// that accepts and never answers, a connect into a full accept queue, a server that reads an
// upload at 100 bytes a second, endless chunked trailers and an endless chunked stream. Each
// operation must end within its OperationTimeout plus 1 s, and the memory of the process that
// ran it must stay within MaxAnswerSize x 2 + 32 MiB. Each call runs in a child process of its
// own, whose peak the system reports when it ends (ru_maxrss); the peers run in the test
// process. The figures of each case are printed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "comms/soap_comms.h"
#include "loopback_server.h"
#include "loopback_socket.h"

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
// The default bound on an answer's size.
constexpr std::uint64_t kDefaultMaxAnswer = 64 * kMiB;

using Clock = std::chrono::steady_clock;

// Sends all of text, polling so that a stop is seen; false when the peer went away or stopped.
bool sendAll(int fd, const char *data, std::size_t size, const std::atomic<bool> &stop) {
    while (size > 0) {
        if (stop)
            return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to n bytes (at least 1) into out; false at the end, on an error or a stop.
bool receiveSome(int fd, std::string &out, std::size_t n, const std::atomic<bool> &stop) {
    for (;;) {
        if (stop)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[65536];
        const ssize_t got = ::recv(fd, buf, std::min(n, sizeof buf), 0);
        if (got <= 0)
            return false;
        out.append(buf, static_cast<std::size_t>(got));
        return true;
    }
}

// A server on 127.0.0.1 that answers a connection's first request well (the service's connect
// answer) and every later one with `hostile`, which is given the socket and the request head
// read so far; a connection per thread. It stops, and joins its threads, in the destructor, and
// after maxSeconds by itself.
class ScriptedPeer {
public:
    using Behaviour =
        std::function<void(int fd, const std::string &head, const std::atomic<bool> &stop)>;

    ScriptedPeer(Behaviour hostile, int maxSeconds = 90) : hostile_(std::move(hostile)) {
        listen_ = zeltest::listenOnLoopback(16, port_);
        const auto end = Clock::now() + std::chrono::seconds(maxSeconds);
        acceptor_ = std::thread([this, end] {
            running_ = true;
            while (!stop_) {
                if (Clock::now() >= end) {
                    stop_ = true;
                    break;
                }
                pollfd p{listen_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0)
                    continue;
                const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    continue;
                std::lock_guard<std::mutex> lock(mutex_);
                connections_.emplace_back([this, fd] {
                    serve(fd);
                    ::close(fd);
                });
            }
        });
        // The calls run in a child forked from this process: no thread may be starting (holding
        // what a thread's start holds) when it is forked.
        while (!running_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ScriptedPeer() {
        stop_ = true;
        acceptor_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::thread &t : connections_)
            t.join();
        ::close(listen_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/activation"; }

private:
    void serve(int fd) {
        std::string in;
        for (int request = 0;; ++request) {
            std::size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos)
                if (!receiveSome(fd, in, 65536, stop_))
                    return;
            const std::string head = in.substr(0, end + 4);
            in.erase(0, end + 4);
            if (request > 0) {
                hostile_(fd, head, stop_);
                return;
            }
            const std::string length = zeltest::httpHeader(head, "Content-Length");
            const std::size_t body = length.empty() ? 0 : std::stoul(length);
            while (in.size() < body)
                if (!receiveSome(fd, in, body - in.size(), stop_))
                    return;
            in.erase(0, body);
            const std::string answer = zeltest::httpResponse(
                200, zeltest::soap11Envelope("<zel2:zelConnectResponse><connectionHandle>1001"
                                             "</connectionHandle></zel2:zelConnectResponse>"));
            if (!sendAll(fd, answer.data(), answer.size(), stop_))
                return;
        }
    }

    Behaviour hostile_;
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> connections_;
};

// Sends the head and then the same piece for as long as the client takes it.
ScriptedPeer::Behaviour endless(std::string head, std::string piece) {
    return [head, piece](int fd, const std::string &, const std::atomic<bool> &stop) {
        if (!sendAll(fd, head.data(), head.size(), stop))
            return;
        std::string many;
        while (many.size() < 256 * 1024)
            many += piece;
        while (sendAll(fd, many.data(), many.size(), stop)) {
        }
    };
}

const char kChunkedHead[] = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; "
                            "charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n";

// The start of a zelRequest answer whose responseData never ends.
std::string openAnswer() {
    const std::string whole = zeltest::soap11Envelope(
        "<zel2:zelRequestResponse><responseData>@</responseData></zel2:zelRequestResponse>");
    return whole.substr(0, whole.find('@'));
}

std::string chunk(const std::string &data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

// In a child: a context on the target with the text slot, connected unless told not to; null when
// the connect call failed. Left to the child's end: closing would send one more request.
SOAP_comms *childContext(const std::string &target, const char *&slot, bool connect = true) {
    auto *context = new SOAP_comms(target.c_str(), nullptr, nullptr);
    slot = nullptr;
    context->useTextSlot(&slot);
    if (connect && context->connect() != ZEL_COMMS_CONNECTED)
        return nullptr;
    return context;
}

struct Figures {
    bool ended = false; // the child ended by itself (else it was killed at the test's limit)
    int exitCode = -1;  // or the signal that ended it, negated
    double seconds = 0; // of the hostile operation
    std::uint64_t peakBytes = 0;
    int result = -1, lastError = 0;
    std::string faultText;
};

// What the child reports of its operation.
struct ChildReport {
    int result = -1, lastError = 0;
    double seconds = 0;
    std::string fault;
};

// Runs op in a child process: its outcome, and the child's peak memory. A child still running
// after limitSeconds is killed.
Figures inChild(const std::function<void(ChildReport &)> &op, int limitSeconds) {
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("no pipe");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ChildReport out;
        try {
            op(out);
        } catch (const std::exception &e) {
            out.result = -2;
            out.fault = std::string("exception: ") + e.what();
        } catch (...) {
            out.result = -2;
            out.fault = "exception";
        }
        const std::string report = std::to_string(out.result) + " " +
                                   std::to_string(out.lastError) + " " +
                                   std::to_string(out.seconds) + "\n" + out.fault;
        (void)!::write(fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    Figures f;
    std::string report;
    const auto start = Clock::now();
    const auto limit = start + std::chrono::seconds(limitSeconds);
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count());
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(&p, 1, left) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        report.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    f.peakBytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    f.ended = WIFEXITED(status);
    f.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (f.ended && !report.empty()) {
        const std::size_t line = report.find('\n');
        std::sscanf(report.c_str(), "%d %d %lf", &f.result, &f.lastError, &f.seconds);
        f.faultText = line == std::string::npos ? "" : report.substr(line + 1);
    }
    return f;
}

struct BoundCase {
    const char *name;
    std::string operationTimeout; // seconds
    std::string connectTimeout;   // the Timeout element
    std::uint64_t maxAnswer;      // bytes (the default when equal to it)
    // Starts the peer (kept alive by the returned pointer) and gives the endpoint.
    std::function<std::shared_ptr<void>(std::string &url)> peer;
    bool connectIsHostile;    // the connect operation meets the peer (else the request does)
    std::size_t requestBytes; // of the request text
    std::string detail;       // a part of the fault text that names what ended the call
};

void PrintTo(const BoundCase &c, std::ostream *os) {
    *os << c.name;
}

class OperationBounds : public ::testing::TestWithParam<BoundCase> {};

TEST_P(OperationBounds, EndWithinTheTimeBoundAndTheMemoryBudget) {
    const BoundCase &c = GetParam();
    std::string url;
    std::shared_ptr<void> peer = c.peer(url);
    std::string target = "<Target><URI>" + url + "</URI><Timeout>" + c.connectTimeout +
                         "</Timeout><OperationTimeout>" + c.operationTimeout +
                         "</OperationTimeout>";
    if (c.maxAnswer != kDefaultMaxAnswer)
        target += "<MaxAnswerSize>" + std::to_string(c.maxAnswer) + "</MaxAnswerSize>";
    target += "</Target>";
    const std::string request(c.requestBytes, 'r');
    const bool connectIsHostile = c.connectIsHostile;
    const Figures f = inChild(
        [&](ChildReport &out) {
            const char *slot = nullptr;
            SOAP_comms *context = childContext(target, slot, !connectIsHostile);
            if (context == nullptr)
                return;
            const auto start = Clock::now();
            out.result = connectIsHostile ? context->connect()
                                          : context->sendRequest(ZEL_COMMS_REQUEST_GENERAL,
                                                                 request.c_str(), false);
            out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            out.fault = slot != nullptr ? slot : "";
            out.lastError = context->lastErrorNumber();
        },
        90);
    const double bound = std::stod(c.operationTimeout);
    const std::uint64_t budget = c.maxAnswer * 2 + 32 * kMiB;
    std::printf("[ figures  ] %s: %s after %.2f s, peak %.1f MiB (budget %.0f MiB)\n", c.name,
                f.ended ? "ended" : "killed", f.seconds,
                static_cast<double>(f.peakBytes) / static_cast<double>(kMiB),
                static_cast<double>(budget) / static_cast<double>(kMiB));
    ASSERT_TRUE(f.ended) << "the call was killed after " << f.seconds << " s";
    EXPECT_EQ(0, f.exitCode);
    EXPECT_EQ(ZEL_COMMS_FAILED, f.result);
    EXPECT_EQ(connectIsHostile ? ZEL_COMMS_ERR_CONNECTION : ZEL_COMMS_ERR_REQUEST, f.lastError);
    EXPECT_LT(f.seconds, bound + 1.0);
#ifndef __SANITIZE_ADDRESS__
    // (The sanitizer's runtime keeps freed memory in quarantine and adds its own.)
    EXPECT_LE(f.peakBytes, budget);
#endif
    EXPECT_NE(std::string::npos, f.faultText.find(c.detail)) << f.faultText;
}

std::shared_ptr<void> start(std::string &url, ScriptedPeer::Behaviour behaviour) {
    auto peer = std::make_shared<ScriptedPeer>(std::move(behaviour));
    url = peer->url();
    return peer;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, OperationBounds,
    ::testing::Values(
        // Accepts, reads the request and never answers.
        BoundCase{"SilentPeer", "3", "10", kDefaultMaxAnswer,
                  [](std::string &url) {
                      return start(
                          url, [](int, const std::string &, const std::atomic<bool> &stop) {
                              while (!stop)
                                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
                          });
                  },
                  false, 5,
                  "The operation took longer than the bound of 3 s on one operation "
                  "(OperationTimeout) while waiting for the answer of the server 127.0.0.1:"},
        // An https endpoint whose server takes the connection and never answers the handshake.
        BoundCase{"TlsHandshakeNeverAnswered", "2", "20", kDefaultMaxAnswer,
                  [](std::string &url) {
                      auto peer =
                          start(url, [](int, const std::string &, const std::atomic<bool> &) {});
                      url.replace(0, 4, "https");
                      return peer;
                  },
                  true, 5,
                  "The operation took longer than the bound of 2 s on one operation "
                  "(OperationTimeout) while in the TLS handshake with the server 127.0.0.1:"},
        // The connect time-out (20 s) is cut short by the operation's bound (2 s).
        BoundCase{"ConnectIntoAFullAcceptQueue", "2", "20", kDefaultMaxAnswer,
                  [](std::string &url) {
                      auto queue = std::make_shared<zeltest::FullListenQueue>();
                      url = queue->url();
                      return std::shared_ptr<void>(queue);
                  },
                  true, 5,
                  "The operation took longer than the bound of 2 s on one operation "
                  "(OperationTimeout) while connecting to the server 127.0.0.1:"},
        // An 8 MiB request read at 100 bytes a second.
        BoundCase{"UploadReadAt100BytesASecond", "3", "10", kDefaultMaxAnswer,
                  [](std::string &url) {
                      return start(
                          url, [](int fd, const std::string &, const std::atomic<bool> &stop) {
                              int small = 4096;
                              ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                              std::string in;
                              while (!stop && receiveSome(fd, in, 100, stop)) {
                                  in.clear();
                                  std::this_thread::sleep_for(std::chrono::seconds(1));
                              }
                          });
                  },
                  false, 8 * kMiB,
                  "The operation took longer than the bound of 3 s on one operation "
                  "(OperationTimeout) while sending the request to the server 127.0.0.1:"},
        // A body, its last chunk and then trailer lines without end.
        BoundCase{"EndlessChunkedTrailers", "5", "10", kDefaultMaxAnswer,
                  [](std::string &url) {
                      return start(url, endless(kChunkedHead + chunk(openAnswer()) + "0\r\n",
                                                "X-Trailer: " + std::string(100, 't') + "\r\n"));
                  },
                  false, 5, "more than the client takes"},
        // A chunk-size line whose extension never ends: framing that curl takes without
        // handing any of it over, counted from what the system received.
        BoundCase{"EndlessChunkExtension", "10", "10", kMiB,
                  [](std::string &url) {
                      return start(url, endless(kChunkedHead + std::string("1;ext="),
                                                std::string(4096, 'e')));
                  },
                  false, 5,
                  "The answer grew past the bound of 1 MiB on an answer's size (MaxAnswerSize)"},
        // responseData without end, in chunks of 16 KiB: stopped at the default bound of 64 MiB.
        // The transport holds at most a buffer of it; the runtime holds the text cut at the bound
        // at most twice (its look-aside buffer and its copy, then its copy and the value).
        BoundCase{"EndlessChunkedStream", "20", "10", kDefaultMaxAnswer,
                  [](std::string &url) {
                      return start(url, endless(kChunkedHead + chunk(openAnswer()),
                                                chunk(std::string(16384, 'z'))));
                  },
                  false, 5,
                  "The answer grew past the bound of 64 MiB on an answer's size (MaxAnswerSize)"}),
    [](const ::testing::TestParamInfo<BoundCase> &row) { return std::string(row.param.name); });

} // namespace

namespace {

// A legitimate answer whose text comes close to MaxAnswerSize is read within the same peak as a
// hostile one: the text is held at most twice while it is read, whatever its size.
struct LargeAnswerCase {
    const char *name;
    bool chunked;            // else sent with a Content-Length
    std::uint64_t maxAnswer; // bytes (the default when equal to it)
    std::size_t textBytes;
};

void PrintTo(const LargeAnswerCase &c, std::ostream *os) {
    *os << c.name;
}

class LargeAnswer : public ::testing::TestWithParam<LargeAnswerCase> {};

TEST_P(LargeAnswer, IsReadWithinTheMemoryBudget) {
    const LargeAnswerCase &c = GetParam();
    const std::size_t kText = c.textBytes;
    const bool chunked = c.chunked;
    // The answer is made by the peer's thread when the call asks for it, after the child was
    // forked, so that the child's peak holds none of it.
    ScriptedPeer peer([chunked, kText](int fd, const std::string &, const std::atomic<bool> &stop) {
        const std::string whole = zeltest::soap11Envelope(
            "<zel2:zelRequestResponse><responseData>@</responseData></zel2:zelRequestResponse>");
        const std::size_t at = whole.find('@');
        std::string body = whole.substr(0, at);
        body.append(kText, 'a');
        body += whole.substr(at + 1);
        std::string wire;
        if (chunked) {
            wire = kChunkedHead;
            for (std::size_t from = 0; from < body.size(); from += 65536)
                wire += chunk(body.substr(from, 65536));
            wire += "0\r\n\r\n";
        } else {
            wire = zeltest::httpResponse(200, body);
        }
        body = std::string();
        (void)sendAll(fd, wire.data(), wire.size(), stop);
    });
    std::string target = "<Target><URI>" + peer.url() + "</URI><Timeout>10</Timeout>";
    if (c.maxAnswer != kDefaultMaxAnswer)
        target += "<MaxAnswerSize>" + std::to_string(c.maxAnswer) + "</MaxAnswerSize>";
    target += "</Target>";
    const Figures f = inChild(
        [&](ChildReport &out) {
            const char *slot = nullptr;
            SOAP_comms *context = childContext(target, slot);
            if (context == nullptr)
                return;
            const auto start = Clock::now();
            out.result = context->sendRequest(ZEL_COMMS_REQUEST_GENERAL, "x", false);
            out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            out.lastError = context->lastErrorNumber();
            // The size of the text (not copied: a copy would count in the peak), or the fault
            // text.
            if (slot == nullptr)
                out.fault = "no text";
            else if (out.result == ZEL_COMMS_RESPONSE_RECEIVED)
                out.fault = std::to_string(std::strlen(slot));
            else
                out.fault = slot;
        },
        60);
    const std::uint64_t budget = c.maxAnswer * 2 + 32 * kMiB;
    std::printf("[ figures  ] %s: %zu MiB text after %.2f s, peak %.1f MiB (budget %.0f MiB)\n",
                c.name, kText / kMiB, f.seconds,
                static_cast<double>(f.peakBytes) / static_cast<double>(kMiB),
                static_cast<double>(budget) / static_cast<double>(kMiB));
    ASSERT_TRUE(f.ended);
    ASSERT_EQ(ZEL_COMMS_RESPONSE_RECEIVED, f.result) << f.faultText;
    EXPECT_EQ(std::to_string(kText), f.faultText);
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LE(f.peakBytes, budget);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LargeAnswer,
    ::testing::Values(LargeAnswerCase{"ContentLength60MiB", false, kDefaultMaxAnswer, 60 * kMiB},
                      LargeAnswerCase{"Chunked60MiB", true, kDefaultMaxAnswer, 60 * kMiB},
                      // Past a power of two, under a bound that is none: the read buffer's
                      // doubling (to 64 MiB) must not count against the budget (96 MiB).
                      LargeAnswerCase{"Chunked33MiBUnderABoundOf40MiB", true, 40 * kMiB,
                                      33 * kMiB}),
    [](const ::testing::TestParamInfo<LargeAnswerCase> &row) {
        return std::string(row.param.name);
    });

// The address space this process has mapped.
std::uint64_t mappedBytes() {
    unsigned long pages = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Memory that runs out while the answer is read is named, with where the exchange was.
TEST(OutOfMemory, WhileReadingIsNamedWithWhereTheExchangeWas) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' runtime maps more address space than the limit leaves";
#endif
    ScriptedPeer peer(endless(kChunkedHead + chunk(openAnswer()), chunk(std::string(16384, 'z'))));
    const std::string target =
        "<Target><URI>" + peer.url() + "</URI><Timeout>10</Timeout></Target>";
    const Figures f = inChild(
        [&](ChildReport &out) {
            const char *slot = nullptr;
            SOAP_comms *context = childContext(target, slot);
            if (context == nullptr)
                return;
            // Room for the text to grow to a few MiB, not to the bound of 64 MiB.
            const rlimit limit{mappedBytes() + 48 * kMiB, mappedBytes() + 48 * kMiB};
            ::setrlimit(RLIMIT_AS, &limit);
            out.result = context->sendRequest(ZEL_COMMS_REQUEST_GENERAL, "x", false);
            out.fault = slot != nullptr ? slot : "";
            out.lastError = context->lastErrorNumber();
        },
        60);
    ASSERT_TRUE(f.ended);
    EXPECT_EQ(ZEL_COMMS_FAILED, f.result);
    EXPECT_NE(std::string::npos, f.faultText.find("\n\"Out of memory\"\n")) << f.faultText;
    EXPECT_NE(std::string::npos,
              f.faultText.find("\nDetail: The system ran out of memory while reading the answer "
                               "of the server 127.0.0.1:"))
        << f.faultText;
    // What the operation held and asked for when the system refused.
    EXPECT_NE(std::string::npos, f.faultText.find(" bytes of the answer's body had arrived; the "
                                                  "operation held "))
        << f.faultText;
    EXPECT_NE(std::string::npos, f.faultText.find(" bytes and asked for ")) << f.faultText;
}

} // namespace
