// Throughput, CPU time, instructions, peak memory and connections of
// sequential exchanges: the library next to the runtime's own client (built
// from the runtime's packages, as a user builds it) and raw libcurl, in one
// run, each in a worker process of its own against a fixed-bytes server of
// its own; servers and clients run on separate CPUs.
//
//   zel-bench-throughput [--quick] [--callgrind]

#include "api/zelcomms.h"
#include "bench_curl.h"
#include "bench_support.h"
#include "soapActivationBindingProxy.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef ZEL_RUNTIME_CLIENT_PATH
#error "ZEL_RUNTIME_CLIENT_PATH must name the zel-bench-runtime-client binary"
#endif

using namespace zelbench;

namespace {

// The goals at the end of the run look for exact sizes in this list (200 B, 64 KiB, 4 MiB, 16
// MiB), so a changed entry silently drops its goal lines. The first size run also supplies the
// request heads that are printed.
const std::vector<size_t> kSizes = {200,         4 * 1024,        64 * 1024,
                                    1024 * 1024, 4 * 1024 * 1024, 16 * 1024 * 1024};

// Uses a larger unit only when the size divides evenly: 65536 gives "64 KiB", 1572864 gives "1536
// KiB" and 1500 stays "1500 B". No two sizes therefore share a name through rounding.
std::string sizeName(size_t n) {
    if (n >= 1024 * 1024 && n % (1024 * 1024) == 0)
        return std::to_string(n / (1024 * 1024)) + " MiB";
    if (n >= 1024 && n % 1024 == 0)
        return std::to_string(n / 1024) + " KiB";
    return std::to_string(n) + " B";
}

// Content-Length of an HTTP head (lower-cased or not), or -1.
long contentLength(const std::string &head) {
    std::string l = lower(head);
    // The leading line break keeps the name from matching inside another header's name. The start
    // line comes before the headers, so the first header has a line break in front of it too.
    size_t at = l.find("\r\ncontent-length:");
    if (at == std::string::npos)
        return -1;
    // 17 is the length of the searched text, two for the line break and 15 for the name with its
    // colon. atol() skips blanks after the colon and stops at the line's end.
    return std::atol(l.c_str() + at + 17);
}

// --- Workers ---------------------------------------------------------------------------------

// The library through its public interface (the built shared library).
class LibraryClient final : public WorkerClient {
public:
    // One context is opened here and used until the destructor, so the exchanges of a worker share
    // it and whatever connection it keeps.
    LibraryClient(uint16_t port, const std::string &request) : request_(request) {
        std::string target = targetDescriptionFor(port);
        int32_t rc = zelCommsOpenContext(target.c_str(), &ctx_, nullptr, nullptr);
        if (rc != ZEL_COMMS_OPENED)
            fail("zelCommsOpenContext returned " + std::to_string(rc));
    }
    ~LibraryClient() override { zelCommsCloseContext(ctx_); }
    void exchange() override {
        int32_t rc =
            zelCommsSendRequest(ctx_, ZEL_COMMS_REQUEST_GENERAL, request_.c_str(), &slot_, 0);
        if (rc != ZEL_COMMS_RESPONSE_RECEIVED)
            fail("zelCommsSendRequest returned " + std::to_string(rc) + ", last error " +
                 std::to_string(zelCommsGetLastError(ctx_)) + ": " + (slot_ ? slot_ : "(no text)"));
    }
    // Compares the text of the latest exchange through the pointer the library stored in slot_.
    // This class does not free that text; a null pointer counts as a wrong answer.
    bool check(const std::string &expected) override { return slot_ && expected == slot_; }

private:
    std::string request_;
    zelCommsContext *ctx_ = nullptr;
    const char *slot_ = nullptr;
};

// Raw libcurl over the runtime client's request bytes: its body, and its own
// Content-Type and SOAPAction (no 100-continue wait); the response body is
// collected whole. No XML is read.
class RawCurlClient : public WorkerClient {
public:
    RawCurlClient(uint16_t port, const std::string &wire) : url_(endpointFor(port)) {
        const CapturedPost post = capturedPost(wire);
        body_ = post.body;
        curl_global_init(CURL_GLOBAL_DEFAULT);
        for (const std::string &line : post.headers)
            headers_ = curl_slist_append(headers_, line.c_str());
        headers_ = curl_slist_append(headers_, "Expect:");
    }
    ~RawCurlClient() override {
        curl_slist_free_all(headers_);
        curl_global_cleanup();
    }
    bool check(const std::string &expected) override {
        return response_.find(expected) != std::string::npos;
    }

protected:
    // The options of one POST of the captured bytes.
    void setPost(CURL *easy) {
        // libcurl keeps pointers to the body and the header list instead of copying them, so both
        // are members that outlive the transfers. The size is given explicitly, so the body need
        // not end at a zero byte.
        curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
        // An empty proxy string switches proxies off for this handle, even if the environment
        // names one.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body_.data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onData);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    }
    // The transfer result and the HTTP status are both needed: libcurl reports CURLE_OK for a
    // completed exchange even if the server answered with an error status.
    static void checkResult(CURLcode rc, long status) {
        if (rc != CURLE_OK || status != 200)
            fail(std::string("libcurl exchange failed: ") + curl_easy_strerror(rc) + ", status " +
                 std::to_string(status));
    }
    std::string response_;

private:
    // Called by libcurl once per received piece, so a large answer arrives over many calls and is
    // appended. Returning anything but the number of bytes given would make libcurl abort the
    // transfer.
    static size_t onData(char *data, size_t size, size_t count, void *self) {
        static_cast<RawCurlClient *>(self)->response_.append(data, size * count);
        return size * count;
    }
    std::string url_;
    std::string body_;
    curl_slist *headers_ = nullptr;
};

// One reused easy handle (keep-alive).
class CurlClient final : public RawCurlClient {
public:
    CurlClient(uint16_t port, const std::string &wire) : RawCurlClient(port, wire) {
        // The options are set once and stay on the handle, so an exchange is a single
        // curl_easy_perform() on a connection the handle keeps open.
        curl_ = curl_easy_init();
        if (!curl_)
            fail("curl_easy_init failed");
        setPost(curl_);
    }
    ~CurlClient() override { curl_easy_cleanup(curl_); }
    void exchange() override {
        // Emptied before each transfer because onData() appends; otherwise check() could find the
        // expected text in an older answer.
        response_.clear();
        CURLcode rc = curl_easy_perform(curl_);
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        checkResult(rc, status);
    }

private:
    CURL *curl_ = nullptr;
};

// As the library must use a libcurl that may carry state from one transfer into the next:
// a fresh easy handle for every request, the connection kept in the cache of a multi
// handle between them, no signals, the fewest options that send the bytes. The floor for
// a client on that rule.
class FreshCurlClient final : public RawCurlClient {
public:
    FreshCurlClient(uint16_t port, const std::string &wire) : RawCurlClient(port, wire) {
        multi_ = curl_multi_init();
        if (!multi_)
            fail("curl_multi_init failed");
    }
    ~FreshCurlClient() override { curl_multi_cleanup(multi_); }
    void exchange() override {
        response_.clear();
        CURL *easy = curl_easy_init();
        if (!easy)
            fail("curl_easy_init failed");
        setPost(easy);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        long status = 0;
        const CURLcode rc = performOnMulti(multi_, easy, &status);
        curl_easy_cleanup(easy);
        checkResult(rc, status);
    }

private:
    CURLM *multi_ = nullptr;
};

// --- The fixed-bytes server ------------------------------------------------------------------

// A forked process on 127.0.0.1 that reads each request (head, then as many
// body bytes as its Content-Length says) and writes back fixed bytes: the
// connect response for a zelConnect, the request response for anything else.
// It keeps every connection open, one thread per connection, counts the
// connections it accepts and keeps the head of the first request. It stops
// when told, when the parent dies, and after 30 minutes in any case.
class FixedServer {
public:
    // What stop() brings back from the server process: connections accepted, requests counted, and
    // the first request's head without its closing blank line.
    struct Stats {
        size_t accepted = 0;
        size_t requests = 0;
        std::string firstHead;
    };

    FixedServer(const std::string &connectResponse, const std::string &response, int cpu) {
        // No port is set in the address, so the kernel picks a free one and getsockname() reads it
        // back. Listening starts before the fork, so a client can connect as soon as the
        // constructor returns, even if the child has not yet reached its loop.
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(listener_, 64) != 0)
            fail("the fixed-bytes server cannot listen");
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Two pipes tie the processes together. The parent closes its end of control to ask for
        // the stop, and the child writes its counts to stats. O_CLOEXEC keeps both out of programs
        // started later.
        int control[2], stats[2];
        if (pipe2(control, O_CLOEXEC) != 0 || pipe2(stats, O_CLOEXEC) != 0)
            fail(std::string("pipe: ") + std::strerror(errno));
        // Output still buffered at the fork would exist in both processes; flushing first leaves
        // the child with no copy of it.
        std::fflush(stdout);
        pid_ = fork();
        if (pid_ < 0)
            fail(std::string("fork: ") + std::strerror(errno));
        if (pid_ == 0) {
            // Only its own descriptors: a worker's pipe held open here would
            // hide the worker's end from the parent.
            for (int fd = 3; fd < 4096; ++fd)
                if (fd != listener_ && fd != control[0] && fd != stats[1])
                    close(fd);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            alarm(1800);
            if (cpu >= 0)
                pinToCpu(cpu);
            serve(connectResponse, response, control[0], stats[1]);
            // _exit() skips the atexit handlers inherited from the parent. One of them deletes the
            // temporary directory, which the parent is still using.
            _exit(0);
        }
        // The parent drops the child's ends. If it kept the write end of stats open, stop() would
        // never reach end of file.
        close(control[0]);
        close(stats[1]);
        close(listener_);
        listener_ = -1;
        control_ = control[1];
        stats_ = stats[0];
    }
    // Kills the child only if stop() was not called, since stop() sets pid_ to -1. The read end of
    // stats stays open through stop() and is closed here in either case.
    ~FixedServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (control_ >= 0)
            close(control_);
        if (stats_ >= 0)
            close(stats_);
    }
    // A copy would kill the same process and close the same descriptors a second time.
    FixedServer(const FixedServer &) = delete;
    FixedServer &operator=(const FixedServer &) = delete;

    uint16_t port() const { return port_; }

    // Ends the server and collects its counts. Closing the control pipe is the signal; the child
    // then writes its text and closes stats, so reading to end of file yields the whole report.
    // The process is reaped after that, which leaves the destructor no child to kill.
    Stats stop() {
        close(control_);
        control_ = -1;
        std::string text;
        char buf[4096];
        for (;;) {
            ssize_t n = read(stats_, buf, sizeof buf);
            if (n > 0)
                text.append(buf, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                break;
        }
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        Stats s;
        std::istringstream in(text);
        in >> s.accepted >> s.requests;
        // The report is two numbers, a newline and the raw head, such as "1 3001" followed by the
        // request line. get() removes just that newline, and the rest is taken byte for byte
        // because the head has blanks and line breaks of its own.
        in.get();
        s.firstHead.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return s;
    }

private:
    void serve(const std::string &connectResponse, const std::string &response, int control,
               int statsOut) {
        std::atomic<size_t> accepted{0}, requests{0};
        std::mutex headMutex;
        std::string firstHead;
        for (;;) {
            // Waits without a time limit for a new connection or the parent's signal. Nothing is
            // written to the control pipe: its closing shows as POLLHUP, which poll() reports
            // unasked, so any bit in revents ends the loop.
            struct pollfd p[2] = {{listener_, POLLIN, 0}, {control, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (p[1].revents)
                break; // the parent closed the control pipe
            if (p[0].revents & POLLIN) {
                int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    continue;
                ++accepted;
                // The descriptor is captured by value because the variable ends with this turn of
                // the loop, while the thread lives on. The counters, the mutex and the two answers
                // are shared by reference between the connection threads.
                std::thread([&, fd] {
                    serveConnection(fd, connectResponse, response, requests, headMutex, firstHead);
                }).detach();
            }
        }
        std::string out;
        {
            std::lock_guard<std::mutex> lock(headMutex);
            out = std::to_string(accepted.load()) + " " + std::to_string(requests.load()) + "\n" +
                  firstHead;
        }
        const char *q = out.data();
        size_t left = out.size();
        // A pipe may take less than offered in one write, so the rest is offered again until
        // nothing is left.
        while (left > 0) {
            ssize_t n = write(statsOut, q, left);
            if (n <= 0)
                break;
            q += n;
            left -= static_cast<size_t>(n);
        }
        close(statsOut);
    }

    // Serves one connection until the client closes it or an error occurs. Each turn reads a head,
    // skips the body by its length and sends one answer, so a client that sends its requests in
    // sequence gets them answered in that order.
    static void serveConnection(int fd, const std::string &connectResponse,
                                const std::string &response, std::atomic<size_t> &requests,
                                std::mutex &headMutex, std::string &firstHead) {
        int one = 1;
        // Without Nagle's algorithm the tail of an answer leaves at once instead of waiting for an
        // acknowledgement, a delay that would show up in the measured times.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<char> buf(256 * 1024);
        std::string pending; // bytes read past the end of the last request
        for (;;) {
            std::string head = std::move(pending);
            pending.clear();
            size_t end;
            // The whole text is searched again after each read, because the blank line may be
            // split between two reads. Whatever came after it is already part of the body.
            while ((end = head.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = read(fd, buf.data(), buf.size());
                if (n <= 0) {
                    close(fd);
                    return;
                }
                head.append(buf.data(), static_cast<size_t>(n));
            }
            // Body bytes that arrived with the head. With the blank line at 180 and 1000 bytes
            // read, 816 are body; for a Content-Length of 4096 the loop below then reads and
            // discards the other 3280.
            size_t have = head.size() - (end + 4);
            // Keeps the last header's line break but not the blank line, so contentLength() and
            // the header searches see complete lines.
            std::string headOnly = head.substr(0, end + 2);
            long length = contentLength(headOnly);
            if (length < 0 || lower(headOnly).find("transfer-encoding:") != std::string::npos) {
                close(fd); // every client here sends a Content-Length
                return;
            }
            // Skip the body (keeping what belongs to the next request).
            size_t want = static_cast<size_t>(length);
            if (have > want) {
                // Not expected from these sequential clients, but kept correct.
                pending.assign(head, end + 4 + want, std::string::npos);
                have = want;
            }
            size_t left = want - have;
            while (left > 0) {
                ssize_t n = read(fd, buf.data(), std::min(buf.size(), left));
                if (n <= 0) {
                    close(fd);
                    return;
                }
                left -= static_cast<size_t>(n);
            }
            // The atomic increment returns the old value, so exactly one connection thread sees 0
            // and stores the head. The lock is for serve(), which reads the head from another
            // thread.
            if (requests++ == 0) {
                std::lock_guard<std::mutex> lock(headMutex);
                firstHead = headOnly;
            }
            // The closing quote is part of the search, so the match is a quoted value ending in
            // that name, as in the SOAPAction header. The answer is bound by reference, which
            // avoids copying megabytes for each request.
            const std::string &answer = lower(headOnly).find("zelconnect\"") != std::string::npos
                                            ? connectResponse
                                            : response;
            const char *p = answer.data();
            size_t todo = answer.size();
            while (todo > 0) {
                // MSG_NOSIGNAL turns a client that has gone away into an error return instead of a
                // SIGPIPE that would end the server. A large answer may take several sends, so the
                // position moves on by what was accepted.
                ssize_t n = send(fd, p, todo, MSG_NOSIGNAL);
                if (n <= 0) {
                    close(fd);
                    return;
                }
                p += n;
                todo -= static_cast<size_t>(n);
            }
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    // The parent's ends of the two pipes: control_ is closed but not written to, stats_ is read.
    // The value -1 means there is nothing to close.
    int control_ = -1, stats_ = -1;
};

// --- Preparation -----------------------------------------------------------------------------

// Runs a program to its end; fails unless it exits 0.
void runProgram(const std::vector<std::string> &args) {
    int status = waitProcess(startProcess(args));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("\"" + args[0] + "\" failed");
}

// Sends request bytes to 127.0.0.1:port and returns the response (a head with
// a Content-Length and that many body bytes).
std::string rawExchange(uint16_t port, const std::string &request) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        fail("cannot connect to the activation service");
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        fail("cannot send to the activation service");
    std::string in;
    char buf[65536];
    size_t end = std::string::npos;
    long length = -1;
    for (;;) {
        // The head is searched for until it is found once; its Content-Length then fixes the
        // total. A blank line at 150 and a length of 900 mean the answer is complete at 1054
        // bytes, whether or not the service closes the connection.
        if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
            length = contentLength(in.substr(0, end + 2));
            if (length < 0)
                fail("the activation service's response has no Content-Length");
        }
        if (end != std::string::npos && in.size() >= end + 4 + static_cast<size_t>(length))
            break;
        struct pollfd p = {fd, POLLIN, 0};
        // The limit of 20 seconds applies to each wait for more bytes, not to the answer as a
        // whole.
        if (poll(&p, 1, 20000) <= 0)
            fail("the activation service did not answer");
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            fail("the activation service closed before it answered");
        in.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return in.substr(0, end + 4 + static_cast<size_t>(length));
}

// The runtime's XML work alone, built as the library builds the runtime (its compile-time
// settings and generated code): the proxy writes the request of the text into a string and
// reads this size's fixed answer from another, with no socket and no transport. A client that
// lets the runtime write and read its messages cannot take less than this on top of its HTTP.
class XmlClient final : public WorkerClient {
public:
    // The single fetch below is this client's one contact with its server, so the server counts
    // one connection and one request however many exchanges follow.
    XmlClient(uint16_t port, const std::string &request, const std::string &wire)
        : request_(request), proxy_(SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING) {
        answer_ = rawExchange(port, wire); // the fixed bytes of this size, fetched once
        proxy_.fopen = nullptr;            // everything goes to and comes from the streams
    }
    ~XmlClient() override { proxy_.destroy(); }
    void exchange() override {
        // str() replaces the text and clear() resets the state flags. Both are needed, above all
        // for in_: reading an answer to its end can leave the end-of-file flag set, and the next
        // read would fail at once.
        out_.str(std::string());
        out_.clear();
        proxy_.os = &out_;
        // The 1 stands where the other client passes its handle. No service looks at it here,
        // because the request ends up in a string.
        int rc = proxy_.send_zelRequest(nullptr, nullptr, 1, std::string(request_), false);
        proxy_.os = nullptr;
        if (rc == SOAP_OK) {
            in_.str(answer_);
            in_.clear();
            proxy_.is = &in_;
            rc = proxy_.recv_zelRequest(response_);
            proxy_.is = nullptr;
        }
        // Frees what the proxy allocated for this exchange, on failure as well, so memory does not
        // grow with the number of exchanges. The text to check is in response_, which belongs to
        // this class.
        proxy_.destroy();
        if (rc != SOAP_OK)
            fail("the runtime's XML alone failed with " + std::to_string(rc));
    }
    bool check(const std::string &expected) override { return response_ == expected; }

private:
    std::string request_;
    std::string answer_;
    ActivationBindingProxy proxy_;
    std::ostringstream out_;
    std::istringstream in_;
    std::string response_;
};

// The service's answers, made into fixed bytes for any size (and kept
// alive): the response
// to a 200 B text is cut around that text's echo, and the Content-Length of
// its head is set for each size.
struct Responses {
    std::string connect;
    std::string head, before, after; // head without its Content-Length value
    // The body grows with the text, so its length is computed anew and put where
    // captureResponses() left the \x01 mark. With 300 bytes before the echo, an echo of 205 and
    // 100 after it, the mark becomes 605.
    std::string forSize(size_t size) const {
        std::string body = before + responseTextFor(requestTextFor(size)) + after;
        return head.substr(0, head.find('\x01')) + std::to_string(body.size()) +
               head.substr(head.find('\x01') + 1) + body;
    }
};

// The service ends a connection after its answer; the fixed bytes keep it.
std::string keepAlive(std::string response) {
    const std::string close = "\r\nConnection: close\r\n";
    size_t at = response.find(close);
    if (at != std::string::npos)
        response.replace(at, close.size(), "\r\nConnection: keep-alive\r\n");
    return response;
}

// Runs the real service once and turns its answers into templates. The runtime's client writes the
// two requests to files, rawExchange() sends them, the zelConnect first, and the service process
// ends with this function. Later measurements use the templates alone.
Responses captureResponses(const std::string &dir) {
    ServiceProcess service;
    const std::string file = dir + "/capture";
    runProgram({ZEL_RUNTIME_CLIENT_PATH, "--port", std::to_string(service.port()), "--size", "200",
                "--capture", file});
    Responses r;
    r.connect = keepAlive(rawExchange(service.port(), readFile(file + ".connect")));
    std::string answer = keepAlive(rawExchange(service.port(), readFile(file)));
    // The blank line and the Content-Length looked up below are sure to be present, because
    // rawExchange() fails without them.
    size_t end = answer.find("\r\n\r\n") + 4;
    std::string head = answer.substr(0, end), body = answer.substr(end);
    const std::string echo = responseTextFor(requestTextFor(200));
    // The echo has to stand in the body unescaped. If it does not, there is no place to cut, and
    // answers for other sizes could not be built.
    size_t at = body.find(echo);
    if (at == std::string::npos)
        fail("the service's response does not hold the echo of the text");
    r.before = body.substr(0, at);
    r.after = body.substr(at + echo.size());
    // Replaces the digits of the Content-Length by a \x01 byte, which does not occur in header
    // text. "Content-Length: 605" keeps its name and blank; the number goes and the line break
    // stays. The offset from the lower-cased copy is valid in the original because both have the
    // same length.
    std::string l = lower(head);
    size_t cl = l.find("\r\ncontent-length:") + 17;
    while (cl < head.size() && head[cl] == ' ')
        ++cl;
    size_t clEnd = head.find("\r\n", cl);
    r.head = head.substr(0, cl) + '\x01' + head.substr(clEnd);
    return r;
}

// --- Measurement -----------------------------------------------------------------------------

enum ClientKind { kLibrary, kRuntime, kCurl, kCurlFresh, kXml, kClientCount };
// Indexed by ClientKind, so the names have to stay in the enum's order. The same index selects
// rows, servers and workers.
const char *const kClientNames[kClientCount] = {"library", "runtime's own client",
                                                "libcurl (same bytes)", "libcurl, fresh handle",
                                                "runtime's XML alone"};

// The runtime's client is a program of its own; the other kinds run this program again with
// --worker. The library and the runtime's client build their request themselves, while the rest
// get the captured bytes as a file. A new kind needs a name here and a matching branch in main().
std::vector<std::string> workerArgs(ClientKind kind, uint16_t port, size_t size, int cpu,
                                    const std::string &captureFile) {
    std::vector<std::string> a;
    if (kind == kRuntime)
        a = {ZEL_RUNTIME_CLIENT_PATH};
    else
        a = {selfPath(), "--worker",
             kind == kLibrary     ? "library"
             : kind == kCurl      ? "curl"
             : kind == kCurlFresh ? "curl-fresh"
                                  : "xml"};
    a.insert(a.end(), {"--port", std::to_string(port), "--size", std::to_string(size)});
    if (cpu >= 0)
        a.insert(a.end(), {"--cpu", std::to_string(cpu)});
    if (kind == kCurl || kind == kCurlFresh || kind == kXml)
        a.insert(a.end(), {"--request-file", captureFile});
    return a;
}

// One client's figures for one size. The lists grow by one entry per repetition, and entry r of
// each client comes from the same round, which ratio() depends on.
struct Row {
    std::vector<double> wall, cpu; // per repetition, seconds for N exchanges
    std::vector<double> faults;    // per repetition, minor page faults in N exchanges
    std::vector<double> syscalls;  // per repetition, system calls in N exchanges (-1: not counted)
    long baseHwm = 0, hwm = 0;     // KiB
    size_t connections = 0;
    std::string firstHead;
    double instructions = -1; // per exchange, from callgrind
};

struct SizeResult {
    size_t size = 0;
    long n = 0;
    Row rows[kClientCount];
    // Divides within each repetition and takes the median of the quotients, so a slow phase that
    // hits both clients cancels out. Times {1.0, 2.0, 1.2} against {1.0, 2.0, 1.0} give quotients
    // {1, 1, 1.2} and a median of 1.0; dividing the medians would give 1.2. lo and hi receive the
    // smallest and largest quotient.
    double ratio(ClientKind a, ClientKind b, bool cpu, double *lo = nullptr,
                 double *hi = nullptr) const {
        std::vector<double> q;
        for (size_t r = 0; r < rows[a].wall.size(); ++r)
            q.push_back(cpu ? rows[a].cpu[r] / rows[b].cpu[r] : rows[a].wall[r] / rows[b].wall[r]);
        if (lo)
            *lo = *std::min_element(q.begin(), q.end());
        if (hi)
            *hi = *std::max_element(q.begin(), q.end());
        return median(q);
    }
    // Microseconds per exchange: a median repetition of 0.6 s with n = 3000 is 200 us. n has to be
    // set before this is called.
    double us(ClientKind k) const { return median(rows[k].wall) / static_cast<double>(n) * 1e6; }
    double faults(ClientKind k) const { return median(rows[k].faults) / static_cast<double>(n); }
    // System calls per exchange in the median repetition, -1 where they were not counted.
    double syscalls(ClientKind k) const {
        const double m = median(rows[k].syscalls);
        return m < 0 ? -1 : m / static_cast<double>(n);
    }
    std::string syscallsText(ClientKind k) const {
        char buf[32];
        if (syscalls(k) < 0)
            return "-";
        std::snprintf(buf, sizeof buf, "%.1f", syscalls(k));
        return buf;
    }
    double cpuUs(ClientKind k) const { return median(rows[k].cpu) / static_cast<double>(n) * 1e6; }
    // The least a client on libcurl's fresh-handle rule that lets the runtime write and read
    // its messages can take: the two floors added.
    double floorUs() const { return us(kCurlFresh) + us(kXml); }
    // Peak resident memory over the worker's start, per byte of text.
    double bytesPerTextByte(ClientKind k) const {
        // The peaks are in KiB, hence the factor 1024. A worker that starts at 10240 KiB and peaks
        // at 26624 KiB with a 4 MiB text used 4.0 bytes per byte of text.
        return static_cast<double>(rows[k].hwm - rows[k].baseHwm) * 1024.0 /
               static_cast<double>(size);
    }
    // The same as text; below 1 MiB the libraries' own memory outweighs the text.
    std::string perTextByte(ClientKind k) const {
        if (size < 1024 * 1024)
            return "-";
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", bytesPerTextByte(k));
        return buf;
    }
};

// What the measuring functions share, filled in by runOrchestrator() before the first of them
// runs. A CPU of -1 means that the process is not pinned.
struct Setup {
    std::string dir;
    Responses responses;
    int serverCpu = -1, clientCpu = -1;
    double targetSeconds = 0.6;
    int repetitions = 7;
};

// The file's existence serves as the cache, so a size is captured once per run and reused by the
// timing, callgrind and Wine measurements.
std::string captureFor(const Setup &setup, size_t size) {
    std::string file = setup.dir + "/request." + std::to_string(size);
    struct stat st;
    if (stat(file.c_str(), &st) != 0) {
        // Any port: the capture writes no byte to the network.
        runProgram({ZEL_RUNTIME_CLIENT_PATH, "--port", "9", "--size", std::to_string(size),
                    "--capture", file});
    }
    return file;
}

void measureSize(const Setup &setup, SizeResult &res) {
    const std::string response = setup.responses.forSize(res.size);
    const std::string capture = captureFor(setup, res.size);
    std::unique_ptr<FixedServer> servers[kClientCount];
    std::unique_ptr<WorkerProcess> workers[kClientCount];
    for (int k = 0; k < kClientCount; ++k) {
        servers[k] =
            std::make_unique<FixedServer>(setup.responses.connect, response, setup.serverCpu);
        workers[k] = std::make_unique<WorkerProcess>(workerArgs(
            static_cast<ClientKind>(k), servers[k]->port(), res.size, setup.clientCpu, capture));
    }
    for (int k = 0; k < kClientCount; ++k) {
        std::istringstream in(workers[k]->ready());
        in >> res.rows[k].baseHwm;
    }
    // N from the library's speed, so that one repetition takes about
    // targetSeconds.
    long probe = 1;
    double t = 0;
    for (;;) {
        t = std::atof(workers[kLibrary]->command("run " + std::to_string(probe)).c_str());
        if (t > 0.1 || probe >= 1000000)
            break;
        probe *= 4;
    }
    res.n = std::max(3L, std::min(1000000L, static_cast<long>(setup.targetSeconds * probe / t)));
    for (int r = 0; r < setup.repetitions; ++r) {
        for (int j = 0; j < kClientCount; ++j) {
            int k = (j + r) % kClientCount;
            std::istringstream in(workers[k]->command("run " + std::to_string(res.n)));
            double wall = 0, cpu = 0, faults = 0, syscalls = -1;
            in >> wall >> cpu >> faults >> syscalls;
            res.rows[k].wall.push_back(wall);
            res.rows[k].cpu.push_back(cpu);
            res.rows[k].faults.push_back(faults);
            res.rows[k].syscalls.push_back(syscalls);
        }
    }
    for (int k = 0; k < kClientCount; ++k) {
        const WorkerProcess::Ending ending = workers[k]->end();
        res.rows[k].hwm = ending.hwm;
        if (!ending.right)
            fail(std::string(kClientNames[k]) + ": wrong response after the run");
        if (!workers[k]->finish())
            fail(std::string(kClientNames[k]) + ": the worker failed");
        FixedServer::Stats s = servers[k]->stop();
        res.rows[k].connections = s.accepted;
        res.rows[k].firstHead = s.firstHead;
    }
}

// Instructions per exchange under callgrind: N exchanges counted after the
// warm-up, in a worker that runs under valgrind.
void countInstructions(const Setup &setup, SizeResult &res) {
    // Programs run many times slower under valgrind, so the count falls as the text grows: 200
    // exchanges up to 4 KiB, 20 up to 64 KiB, 4 up to 1 MiB and 2 above. The total is divided by
    // the same n at the end.
    const long n = res.size <= 4096 ? 200 : res.size <= 65536 ? 20 : res.size <= 1048576 ? 4 : 2;
    const std::string response = setup.responses.forSize(res.size);
    const std::string capture = captureFor(setup, res.size);
    for (int k = 0; k < kClientCount; ++k) {
        FixedServer server(setup.responses.connect, response, setup.serverCpu);
        // The file name carries client and size, so the runs do not overwrite one another.
        const std::string out =
            setup.dir + "/callgrind." + std::to_string(k) + "." + std::to_string(res.size);
        std::vector<std::string> args = {"valgrind", "--tool=callgrind", "--quiet",
                                         "--compress-strings=no", "--callgrind-out-file=" + out};
        auto w = workerArgs(static_cast<ClientKind>(k), server.port(), res.size, setup.clientCpu,
                            capture);
        args.insert(args.end(), w.begin(), w.end());
        WorkerProcess worker(args);
        worker.ready();
        worker.command("count " + std::to_string(n));
        worker.command("end");
        if (!worker.finish())
            fail(std::string(kClientNames[k]) + ": the worker under callgrind failed");
        server.stop();
        // Callgrind numbers the dumps it makes during a run by adding .1, .2 and so on to the file
        // name; the first one is read here. A negative total means that it held no figures.
        double total = callgrindInstructions(out + ".1");
        if (total < 0)
            fail("no callgrind figures in " + out + ".1");
        res.rows[k].instructions = total / static_cast<double>(n);
    }
}

// Needs both the build's support and a valgrind that starts on this machine. Otherwise
// runOrchestrator() prints a note in place of the figures.
bool callgrindAvailable() {
#ifdef ZEL_HAVE_CALLGRIND
    return std::system("valgrind --version >/dev/null 2>&1") == 0;
#else
    return false;
#endif
}

// Takes KiB and returns the number in MiB: 26624 gives "26.0". The column headings supply the
// unit.
std::string kib(long kb) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(kb) / 1024.0);
    return buf;
}

// 180000 gives "180.0 k" and 2500000 gives "2.50 M". A negative value means not counted and prints
// as a dash.
std::string instructions(double v) {
    if (v < 0)
        return "-";
    char buf[32];
    if (v >= 1e6)
        std::snprintf(buf, sizeof buf, "%.2f M", v / 1e6);
    else
        std::snprintf(buf, sizeof buf, "%.1f k", v / 1e3);
    return buf;
}

void printSize(const SizeResult &res) {
    std::printf("\nRequest text %s, N = %ld exchanges per repetition\n", sizeName(res.size).c_str(),
                res.n);
    std::printf("  %-22s %12s %12s %12s %12s %12s %12s %12s %6s\n", "client", "us/exchange",
                "CPU us/exch.", "faults/exch.", "calls/exch.", "base MiB", "peak MiB",
                "B/text byte", "conn.");
    for (int k = 0; k < kClientCount; ++k) {
        const Row &r = res.rows[k];
        std::printf("  %-22s %12.1f %12.1f %12.1f %12s %12s %12s %12s %6zu\n", kClientNames[k],
                    res.us(static_cast<ClientKind>(k)), res.cpuUs(static_cast<ClientKind>(k)),
                    median(r.faults) / static_cast<double>(res.n),
                    res.syscallsText(static_cast<ClientKind>(k)).c_str(), kib(r.baseHwm).c_str(),
                    kib(r.hwm).c_str(), res.perTextByte(static_cast<ClientKind>(k)).c_str(),
                    r.connections);
    }
    // ratio() fills the range variables through its pointers, so each pair of calls has to come
    // before the line that prints them. A ratio below 1 means that the first client named took
    // less time.
    double lo, hi, clo, chi;
    double t = res.ratio(kLibrary, kRuntime, false, &lo, &hi);
    double c = res.ratio(kLibrary, kRuntime, true, &clo, &chi);
    std::printf("  library / runtime's own client: time %.3fx (%.3f..%.3f), CPU %.3fx "
                "(%.3f..%.3f)\n",
                t, lo, hi, c, clo, chi);
    t = res.ratio(kLibrary, kCurl, false, &lo, &hi);
    c = res.ratio(kLibrary, kCurl, true, &clo, &chi);
    std::printf("  library / libcurl:              time %.3fx (%.3f..%.3f), CPU %.3fx "
                "(%.3f..%.3f)\n",
                t, lo, hi, c, clo, chi);
    t = res.ratio(kCurlFresh, kRuntime, false, &lo, &hi);
    c = res.ratio(kCurlFresh, kRuntime, true, &clo, &chi);
    std::printf("  libcurl, fresh handle / runtime's own client: time %.3fx (%.3f..%.3f), CPU "
                "%.3fx (%.3f..%.3f)\n",
                t, lo, hi, c, clo, chi);
    std::printf("  libcurl, fresh handle + runtime's XML alone: %.1f us, %.3fx the runtime's own "
                "client\n",
                res.floorUs(), res.floorUs() / res.us(kRuntime));
    std::fflush(stdout);
}

void printHead(const char *name, const std::string &head) {
    std::printf("  %s:\n", name);
    std::istringstream lines(head);
    std::string line;
    while (std::getline(lines, line)) {
        // The head's lines end in a carriage return as well, which would disturb the terminal if
        // it were printed.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            std::printf("    %s\n", line.c_str());
    }
}

// The Windows DLL under Wine next to the Linux .so and a plain WinInet POST loop of the same
// bytes under Wine, each against a fixed-bytes server of its own, repetitions in rotating order.
// With parts, the loop also runs with each of the DLL's client's steps added alone, and with
// all of them.
struct WineClient {
    std::string name;
    std::vector<std::string> args; // after --port P --size N
    bool native = false;           // the .so's worker, not one under Wine
    std::vector<double> wall, cpu; // seconds for n exchanges, per repetition
    size_t connections = 0;
    double perSecond(long n) const { return static_cast<double>(n) / median(wall); }
    double cpuUs(long n) const { return median(cpu) / static_cast<double>(n) * 1e6; }
};

// The last two are no steps of the DLL: its hand-off as it was, and the platform's cookie
// store left out.
const char *const kWineParts[] = {"connect",   "options", "headers", "queries",    "notices",
                                  "available", "thread",  "copy",    "thread-std", "no-cookies"};

// Leaves the timing lists empty; measureWine() appends to them.
WineClient wineClient(std::string name, std::vector<std::string> args, bool native = false) {
    WineClient c;
    c.name = std::move(name);
    c.args = std::move(args);
    c.native = native;
    return c;
}

// The first three places are fixed: measureWine() takes its speed probe from entry 1, and
// reportWine() reads entries 0, 1 and 2 by number. Further clients may only be added after them.
std::vector<WineClient> wineClients(bool parts) {
    std::vector<WineClient> c = {wineClient(".so", {}, true),
                                 wineClient("DLL under Wine", {"--client", "dll"}),
                                 wineClient("WinInet loop under Wine", {"--client", "wininet"})};
    if (parts) {
        std::string all;
        for (const char *part : kWineParts) {
            c.push_back(
                wineClient(std::string("loop + ") + part, {"--client", "wininet", "--with", part}));
            // Joins the DLL's own steps with commas, "connect,options" and so on to "copy", for
            // the last client. The two names left out here are still measured one at a time.
            if (std::strcmp(part, "thread-std") != 0 && std::strcmp(part, "no-cookies") != 0)
                all += (all.empty() ? "" : ",") + std::string(part);
        }
        c.push_back(
            wineClient("loop + all the DLL's steps", {"--client", "wininet", "--with", all}));
    }
    return c;
}

long measureWine(const Setup &setup, const std::string &wineWorker, size_t size,
                 std::vector<WineClient> &clients) {
    const std::string response = setup.responses.forSize(size);
    const std::string capture = captureFor(setup, size);
    std::vector<std::unique_ptr<FixedServer>> servers;
    std::vector<std::unique_ptr<WorkerProcess>> workers;
    for (WineClient &c : clients) {
        servers.push_back(
            std::make_unique<FixedServer>(setup.responses.connect, response, setup.serverCpu));
        const uint16_t port = servers.back()->port();
        std::vector<std::string> args =
            c.native
                ? workerArgs(kLibrary, port, size, setup.clientCpu, "")
                : std::vector<std::string>{ZEL_WINE_RUN,         wineWorker, "--port",
                                           std::to_string(port), "--size",   std::to_string(size),
                                           "--request-file",     capture};
        if (!c.native)
            args.insert(args.end(), c.args.begin(), c.args.end());
        workers.push_back(std::make_unique<WorkerProcess>(args));
    }
    for (auto &w : workers)
        w->ready();
    // N from the DLL's speed.
    long n = 0;
    for (long probe = 1;; probe *= 4) {
        const double t = std::atof(workers[1]->command("run " + std::to_string(probe)).c_str());
        if (t > 0.1 || probe >= 1000000) {
            n = std::max(3L,
                         static_cast<long>(setup.targetSeconds * static_cast<double>(probe) / t));
            break;
        }
    }
    for (int r = 0; r < setup.repetitions; ++r)
        for (size_t j = 0; j < clients.size(); ++j) {
            const size_t k = (j + static_cast<size_t>(r)) % clients.size();
            std::istringstream in(workers[k]->command("run " + std::to_string(n)));
            double wall = 0, cpu = 0;
            in >> wall >> cpu;
            clients[k].wall.push_back(wall);
            clients[k].cpu.push_back(cpu);
        }
    for (size_t k = 0; k < clients.size(); ++k) {
        if (!workers[k]->end().right || !workers[k]->finish())
            fail(clients[k].name + ": the worker failed");
        clients[k].connections = servers[k]->stop().accepted;
    }
    return n;
}

void reportWine(const Setup &setup, const std::string &wineWorker, const std::vector<size_t> &sizes,
                bool parts) {
    std::printf("\nThe Windows DLL under Wine (%s) next to the Linux .so and a plain WinInet\n"
                "POST loop of the runtime client's request bytes under Wine (one session, one\n"
                "connection object, per exchange a request object, one send, reads to the end);\n"
                "same fixed-bytes servers, %d repetition(s) in rotating order; exchanges per\n"
                "second of the median repetition; conn.: TCP connections each server accepted\n",
                wineWorker.c_str(), setup.repetitions);
    std::printf("| text | .so exchanges/s | DLL under Wine exchanges/s | WinInet loop under Wine "
                "exchanges/s | DLL / loop (time; range over the repetitions) | conn. .so / DLL / "
                "loop |\n"
                "|---|---|---|---|---|---|\n");
    for (size_t size : sizes) {
        std::vector<WineClient> clients = wineClients(false);
        const long n = measureWine(setup, wineWorker, size, clients);
        const double so = clients[0].perSecond(n), dll = clients[1].perSecond(n),
                     loop = clients[2].perSecond(n);
        // The DLL's time over the loop's within each repetition (they ran next to each other).
        std::vector<double> q;
        for (size_t r = 0; r < clients[1].wall.size() && r < clients[2].wall.size(); ++r)
            q.push_back(clients[1].wall[r] / clients[2].wall[r]);
        std::printf("| %s | %.0f | %.0f | %.0f | %.2f (%.2f-%.2f) | %zu / %zu / %zu |\n",
                    sizeName(size).c_str(), so, dll, loop, loop / dll,
                    *std::min_element(q.begin(), q.end()), *std::max_element(q.begin(), q.end()),
                    clients[0].connections, clients[1].connections, clients[2].connections);
        std::fflush(stdout);
        if (size == 200)
            std::printf("  200 B: the DLL %.2fx the plain WinInet loop (median of the repetitions'"
                        " ratios %.2fx), goal <= 1.1x: %s\n",
                        loop / dll, median(q), median(q) <= 1.1 ? "met" : "NOT met");
    }
    if (!parts)
        return;
    const size_t size = sizes.front();
    std::printf("\nWhere the DLL's time goes under Wine (%s): the plain loop with one step of the\n"
                "DLL's client added at a time, and with all of them (us per exchange, wall and\n"
                "CPU of the worker, CPU counting Wine's threads in the process but not the\n"
                "wineserver)\n"
                "| client | exchanges/s | us/exchange | CPU us/exch. | over the loop us | conn. |\n"
                "|---|---|---|---|---|---|\n",
                sizeName(size).c_str());
    std::vector<WineClient> clients = wineClients(true);
    const long n = measureWine(setup, wineWorker, size, clients);
    const double loopUs = 1e6 / clients[2].perSecond(n);
    for (const WineClient &c : clients) {
        const double us = 1e6 / c.perSecond(n);
        std::printf("| %s | %.0f | %.1f | %.1f | %+.1f | %zu |\n", c.name.c_str(), c.perSecond(n),
                    us, c.cpuUs(n), c.native ? 0.0 : us - loopUs, c.connections);
    }
    std::fflush(stdout);
}

int runOrchestrator(std::map<std::string, std::string> &opts) {
    const bool quick = opts.count("quick") != 0;
    const bool callgrind = opts.count("callgrind") != 0;
    Setup setup;
    setup.targetSeconds = opts.count("seconds") ? std::atof(opts["seconds"].c_str())
                          : quick               ? 0.2
                                                : 0.6;
    setup.repetitions = opts.count("repetitions")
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
    // Servers on one CPU, clients on another: the last two this process may use.
    std::vector<int> cpus = allowedCpus();
    if (opts.count("cpus")) {
        cpus.clear();
        std::istringstream in(opts["cpus"]);
        std::string item;
        while (std::getline(in, item, ','))
            cpus.push_back(std::atoi(item.c_str()));
    }
    if (cpus.size() >= 2) {
        setup.serverCpu = cpus[cpus.size() - 2];
        setup.clientCpu = cpus[cpus.size() - 1];
    }
    const bool counting = callgrind && callgrindAvailable();

    char dirTemplate[] = "/tmp/zel-bench-XXXXXX";
    if (!mkdtemp(dirTemplate))
        fail("cannot make a temporary directory");
    setup.dir = dirTemplate;
    static std::string removeDir;
    removeDir = "rm -rf '" + setup.dir + "'";
    if (opts.count("keep"))
        std::fprintf(stderr, "captures and callgrind files are kept in %s\n", setup.dir.c_str());
    else
        std::atexit([] {
            if (std::system(removeDir.c_str()) != 0)
                std::fprintf(stderr, "could not remove a temporary directory\n");
        });

    const bool wineOnly = opts.count("wine-only") != 0;
    const std::string wineWorker =
        opts.count("wine-worker") ? opts["wine-worker"] : ZEL_WINE_WORKER;
    const bool haveWineWorker = !wineWorker.empty() && access(wineWorker.c_str(), R_OK) == 0;
    if (wineOnly) {
        // Only the table of the DLL under Wine, the plain WinInet loop and the .so.
        if (!haveWineWorker)
            fail("--wine-only: no " + (wineWorker.empty() ? std::string("worker") : wineWorker) +
                 " (build it with scripts/build-windows.sh --all, or name it with --wine-worker)");
        setup.responses = captureResponses(setup.dir);
        reportWine(setup, wineWorker, sizes, opts.count("wine-parts") != 0);
        return 0;
    }

    std::printf("zel-bench-throughput%s%s: sequential exchanges on one context, loopback\n",
                quick ? " --quick" : "", callgrind ? " --callgrind" : "");
    std::printf(
        "Request: an ordinary request text of the row's size, type general; the response\n"
        "text is \"echo:\" + the text. Each client runs in a worker process of its own on\n"
        "CPU %d against a fixed-bytes server of its own on CPU %d, which writes the bytes the\n"
        "local activation service answers (captured once), without reading the XML.\n"
        "  library:              zelCommsSendRequest on one context (libzelcomms.so)\n"
        "  runtime's own client: ActivationBindingProxy generated by the installed soapcpp2,\n"
        "                        linked against the installed libgsoap++, its own sockets,\n"
        "                        SOAP_IO_KEEPALIVE|SOAP_C_UTFSTRING, destroy() after each\n"
        "  libcurl (same bytes): the runtime client's request bytes POSTed with one reused\n"
        "                        easy handle (keep-alive); response body collected, not parsed\n"
        "N exchanges per client and repetition, %d repetition(s) in rotating order; the\n"
        "median repetition is shown, ratios are the median (and range) of the ratios within\n"
        "each repetition. CPU: the worker's own CPU time. base / peak MiB: the worker's\n"
        "VmHWM with the request text built, before the client exists / after the run;\n"
        "B/text byte: (peak - base) / text size. conn.: TCP connections the server accepted\n"
        "from the worker (warm-up and all repetitions).\n",
        setup.clientCpu, setup.serverCpu, setup.repetitions);
    std::fflush(stdout);

    setup.responses = captureResponses(setup.dir);

    std::vector<SizeResult> results;
    for (size_t size : sizes) {
        SizeResult res;
        res.size = size;
        measureSize(setup, res);
        printSize(res);
        results.push_back(std::move(res));
    }
    if (counting) {
        std::printf("\nInstructions per exchange (callgrind, after the warm-up)\n");
        for (auto &res : results) {
            countInstructions(setup, res);
            std::printf("  %-8s library %s, runtime's own client %s, libcurl %s, libcurl with a "
                        "fresh handle %s, the runtime's XML alone %s\n",
                        sizeName(res.size).c_str(),
                        instructions(res.rows[kLibrary].instructions).c_str(),
                        instructions(res.rows[kRuntime].instructions).c_str(),
                        instructions(res.rows[kCurl].instructions).c_str(),
                        instructions(res.rows[kCurlFresh].instructions).c_str(),
                        instructions(res.rows[kXml].instructions).c_str());
            std::fflush(stdout);
        }
    } else if (callgrind) {
        std::printf("\nInstructions per exchange: valgrind (callgrind) is not available\n");
    }

    // The DLL under Wine, where the Windows build's worker exists.
    if (haveWineWorker)
        reportWine(setup, wineWorker, sizes, opts.count("wine-parts") != 0);
    else
        std::printf("\nThe Windows DLL under Wine: not measured (no %s; build it with\n"
                    "scripts/build-windows.sh --all, or name it with --wine-worker)\n",
                    wineWorker.empty() ? "worker" : wineWorker.c_str());

    std::printf("\nThe head of each client's first request, as its server saw it:\n");
    for (int k = 0; k < kClientCount; ++k)
        printHead(kClientNames[k], results.front().rows[k].firstHead);

    std::printf("\nSummary (us per exchange; ratio = library / runtime's own client, median of\n"
                "the repetitions; instructions per exchange library / runtime; peak MiB library /\n"
                "runtime)\n");
    std::printf("| text | library us | runtime us | ratio | libcurl us | libcurl fresh us | CPU "
                "ratio | instructions | peak MiB | B/text byte | conn. |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const auto &res : results) {
        std::printf("| %s | %.1f | %.1f | %.2fx | %.1f | %.1f | %.2fx | %s / %s | %s / %s | %s / "
                    "%s | %zu / %zu / %zu |\n",
                    sizeName(res.size).c_str(), res.us(kLibrary), res.us(kRuntime),
                    res.ratio(kLibrary, kRuntime, false), res.us(kCurl), res.us(kCurlFresh),
                    res.ratio(kLibrary, kRuntime, true),
                    instructions(res.rows[kLibrary].instructions).c_str(),
                    instructions(res.rows[kRuntime].instructions).c_str(),
                    kib(res.rows[kLibrary].hwm).c_str(), kib(res.rows[kRuntime].hwm).c_str(),
                    res.perTextByte(kLibrary).c_str(), res.perTextByte(kRuntime).c_str(),
                    res.rows[kLibrary].connections, res.rows[kRuntime].connections,
                    res.rows[kCurl].connections);
    }

    std::printf("\nAgainst the goals\n");
    auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
    for (const auto &res : results) {
        double lo, hi;
        double t = res.ratio(kLibrary, kRuntime, false, &lo, &hi);
        if (res.size == 200) {
            std::printf("  200 B: time %.3fx (%.3f..%.3f), goal <= 1.0x: %s\n", t, lo, hi,
                        verdict(t <= 1.0));
            double flo, fhi;
            double f = res.ratio(kCurlFresh, kRuntime, false, &flo, &fhi);
            std::printf("  200 B: libcurl alone with a fresh easy handle per request, no XML: "
                        "%.3fx (%.3f..%.3f)\n",
                        f, flo, fhi);
            std::printf("  200 B: that and the runtime's XML alone (%.1f us): %.3fx, the least a "
                        "client on both can take\n",
                        res.us(kXml), res.floorUs() / res.us(kRuntime));
            if (res.rows[kLibrary].instructions >= 0)
                std::printf("  200 B: %s instructions per exchange, goal <= 195 k: %s\n",
                            instructions(res.rows[kLibrary].instructions).c_str(),
                            verdict(res.rows[kLibrary].instructions <= 195e3));
        } else if (res.size >= 64 * 1024) {
            std::printf("  %s: time %.3fx (%.3f..%.3f), goal <= 1.0x: %s\n",
                        sizeName(res.size).c_str(), t, lo, hi, verdict(t <= 1.0));
            if (res.size == 64 * 1024) {
                const double calls = res.syscalls(kLibrary), faults = res.faults(kLibrary);
                if (calls >= 0)
                    std::printf("  64 KiB: %.1f system calls per exchange (runtime's client %s), "
                                "goal <= 12: %s\n",
                                calls, res.syscallsText(kRuntime).c_str(), verdict(calls <= 12));
                else
                    std::printf("  64 KiB: system calls not counted (no access to the kernel's "
                                "raw_syscalls tracepoint)\n");
                std::printf("  64 KiB: %.2f page faults per exchange after the warm-up, goal 0: "
                            "%s\n",
                            faults, verdict(faults == 0));
            }
        }
        if (res.size == 4 * 1024 * 1024 || res.size == 16 * 1024 * 1024) {
            const double lib = res.bytesPerTextByte(kLibrary);
            const double rt = res.bytesPerTextByte(kRuntime);
            std::printf("  %s: %.2f bytes per text byte over the start against %.2f, goal <= 5 "
                        "and <= the runtime's: %s\n",
                        sizeName(res.size).c_str(), lib, rt, verdict(lib <= 5.0 && lib <= rt));
            std::printf("  %s: peak %s MiB against %s MiB (starting at %s and %s MiB): %s\n",
                        sizeName(res.size).c_str(), kib(res.rows[kLibrary].hwm).c_str(),
                        kib(res.rows[kRuntime].hwm).c_str(),
                        kib(res.rows[kLibrary].baseHwm).c_str(),
                        kib(res.rows[kRuntime].baseHwm).c_str(),
                        res.rows[kLibrary].hwm <= res.rows[kRuntime].hwm ? "no higher" : "higher");
        }
    }
    bool one = true;
    for (const auto &res : results)
        one = one && res.rows[kLibrary].connections == 1;
    std::printf("  one TCP connection per context: %s\n", verdict(one));
    std::printf("  (memory over 10,000 exchanges: zel-bench-memory)\n");
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    clearProxyEnvironment();
    auto opts = parseOptions(argc, argv);
    if (opts.count("worker")) {
        const std::string kind = opts["worker"];
        const std::string wire = kind == "library" ? std::string() : readFile(opts["request-file"]);
        return runWorker(opts, [&](uint16_t port, const std::string &request) {
            if (kind == "library")
                return std::unique_ptr<WorkerClient>(new LibraryClient(port, request));
            if (kind == "xml")
                return std::unique_ptr<WorkerClient>(new XmlClient(port, request, wire));
            if (kind == "curl-fresh")
                return std::unique_ptr<WorkerClient>(new FreshCurlClient(port, wire));
            return std::unique_ptr<WorkerClient>(new CurlClient(port, wire));
        });
    }
    if (opts.count("help")) {
        std::printf("usage: zel-bench-throughput [--quick] [--callgrind] [--sizes B,B,...]\n"
                    "       [--repetitions R] [--seconds S] [--cpus SERVER,CLIENT] [--keep]\n"
                    "       [--wine-worker build-windows/bench/zel-bench-worker.exe] "
                    "[--wine-parts] [--wine-only]\n");
        return 0;
    }
    signal(SIGPIPE, SIG_IGN);
    return runOrchestrator(opts);
}
