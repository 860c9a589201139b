// zel-bench-worker.exe: the throughput benchmark's worker for Windows, run under Wine by
// zel-bench-throughput. It speaks the benchmark's worker protocol on standard input and output:
//   --port P --size N          the fixed-bytes server, and the size of the request text
//   "ready <peak KiB> <KiB>"   after one warm-up exchange
//   "run N"  -> "<wall s> <cpu s>"   N exchanges
//   "end"    -> "<peak KiB> <KiB> ok|wrong"
//
// Two clients:
//   --client dll (default)     zelCommsSendRequest on one context of zelcomms.dll, through its
//                              public header
//   --client wininet --request-file F [--with PARTS]
//                              a plain WinInet POST loop of the bytes in F (the request that the
//                              runtime's own client writes, head and body, as the Linux raw
//                              clients send it): one session and one connection object for the
//                              run, per exchange a request object, one HttpSendRequestA with the
//                              body and its Content-Type and SOAPAction, reads until the end.
//                              PARTS (comma-separated) adds what the DLL's client does on top,
//                              one by one, to find what each costs (see kParts).
#include <windows.h>

#include <psapi.h>
#include <wininet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "api/zelcomms.h"
#include "bench_text.h"

namespace {

[[noreturn]] void fail(const std::string &message) {
    std::fprintf(stderr, "zel-bench-worker: %s\n", message.c_str());
    std::exit(1);
}

void reply(const std::string &line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

double cpuSeconds() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto seconds = [](const FILETIME &t) {
        ULARGE_INTEGER v;
        v.LowPart = t.dwLowDateTime;
        v.HighPart = t.dwHighDateTime;
        return static_cast<double>(v.QuadPart) * 1e-7;
    };
    return seconds(kernel) + seconds(user);
}

std::string memoryKb() {
    PROCESS_MEMORY_COUNTERS m{};
    m.cb = sizeof(m);
    GetProcessMemoryInfo(GetCurrentProcess(), &m, sizeof(m));
    return std::to_string(m.PeakWorkingSetSize / 1024) + " " +
           std::to_string(m.WorkingSetSize / 1024);
}

class Client {
public:
    virtual ~Client() = default;
    virtual void exchange() = 0;
    // Whether the last response carried the expected text.
    virtual bool check(const std::string &expected) const = 0;
};

class DllClient final : public Client {
public:
    DllClient(uint16_t port, const std::string &request) : request_(request) {
        const std::string target = targetDescriptionFor(port);
        if (zelCommsOpenContext(target.c_str(), &ctx_, nullptr, nullptr) != ZEL_COMMS_OPENED)
            fail("zelCommsOpenContext failed");
    }
    ~DllClient() override { zelCommsCloseContext(ctx_); }
    void exchange() override {
        const int32_t rc =
            zelCommsSendRequest(ctx_, ZEL_COMMS_REQUEST_GENERAL, request_.c_str(), &slot_, 0);
        if (rc != ZEL_COMMS_RESPONSE_RECEIVED)
            fail("zelCommsSendRequest returned " + std::to_string(rc) + ": " +
                 (slot_ ? slot_ : "(no text)"));
    }
    bool check(const std::string &expected) const override {
        return slot_ != nullptr && expected == slot_;
    }

private:
    std::string request_;
    zelCommsContext *ctx_ = nullptr;
    const char *slot_ = nullptr;
};

// What the DLL's client does per exchange beyond the plain loop, each to be added alone.
enum Part {
    kConnect,   // a connection object per exchange (InternetConnectA and its close)
    kOptions,   // per request: connect, receive and send time-outs, proxy credentials cleared
    kHeaders,   // the runtime's six header lines added one at a time (add-if-new)
    kQueries,   // after the send: status, raw head and Content-Length read as texts
    kNotices,   // a status callback on the session (the platform then reports every step)
    kAvailable, // InternetQueryDataAvailable before every read
    kThread,    // every send and read made on a thread of its own, the caller waiting
    kThreadStd, // the same with the C++ library's lock and condition variable
    kCopy,      // the body and every read go through buffers of the call, copied
    kNoCookies, // not the DLL's: requests without the platform's cookie store
    kPartCount
};
const char *const kParts[kPartCount] = {"connect", "options",   "headers", "queries",
                                        "notices", "available", "thread",  "thread-std",
                                        "copy",    "no-cookies"};

// WinInet's functions, looked up at start: the worker is linked with zelcomms.dll only.
struct WinInet {
    decltype(&InternetOpenA) open;
    decltype(&InternetConnectA) connect;
    decltype(&HttpOpenRequestA) openRequest;
    decltype(&HttpAddRequestHeadersA) addHeaders;
    decltype(&HttpSendRequestA) send;
    decltype(&HttpQueryInfoA) query;
    decltype(&InternetQueryDataAvailable) available;
    decltype(&InternetReadFile) read;
    decltype(&InternetSetOptionA) setOption;
    decltype(&InternetSetOptionW) setOptionW;
    decltype(&InternetSetStatusCallbackA) setCallback;
    decltype(&InternetCloseHandle) close;

    WinInet() {
        HMODULE m = LoadLibraryA("wininet.dll");
        if (m == nullptr)
            fail("cannot load wininet.dll");
        auto get = [m](auto &f, const char *name) {
            f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(
                reinterpret_cast<void *>(GetProcAddress(m, name)));
            if (f == nullptr)
                fail(std::string("wininet.dll has no ") + name);
        };
        get(open, "InternetOpenA");
        get(connect, "InternetConnectA");
        get(openRequest, "HttpOpenRequestA");
        get(addHeaders, "HttpAddRequestHeadersA");
        get(send, "HttpSendRequestA");
        get(query, "HttpQueryInfoA");
        get(available, "InternetQueryDataAvailable");
        get(read, "InternetReadFile");
        get(setOption, "InternetSetOptionA");
        get(setOptionW, "InternetSetOptionW");
        get(setCallback, "InternetSetStatusCallbackA");
        get(close, "InternetCloseHandle");
    }
};

// The two ways to hand a call over: the C++ library's lock and condition variable (over
// winpthreads: kernel objects), and the platform's slim lock and condition variable, which the
// DLL's client uses.
class StdSync {
public:
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
        changed_.wait(lock);
        lock.release();
    }
    void waitFor(std::chrono::milliseconds time) {
        std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
        changed_.wait_until(lock, std::chrono::steady_clock::now() + time);
        lock.release();
    }
    void notifyAll() { changed_.notify_all(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

class SlimSync {
public:
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
    void wait() { SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0); }
    void waitFor(std::chrono::milliseconds time) {
        SleepConditionVariableSRW(&changed_, &lock_, static_cast<DWORD>(time.count()), 0);
    }
    void notifyAll() { WakeAllConditionVariable(&changed_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
};

class Caller {
public:
    virtual ~Caller() = default;
    // A read is waited for with a deadline, a send without (as in the DLL).
    virtual void run(std::function<void()> call, bool timed) = 0;
};

// One thread that makes the calls handed to it while the caller waits, as the DLL's client
// makes its blocking calls.
template <typename Sync> class Handoff final : public Caller {
public:
    Handoff()
        : thread_([this] {
              std::lock_guard<Sync> lock(sync_);
              for (;;) {
                  while (!quit_ && !job_)
                      sync_.wait();
                  if (!job_)
                      return;
                  std::function<void()> job = std::move(job_);
                  job_ = nullptr;
                  sync_.unlock();
                  job();
                  sync_.lock();
                  done_ = true;
                  sync_.notifyAll();
              }
          }) {}
    ~Handoff() override {
        {
            std::lock_guard<Sync> lock(sync_);
            quit_ = true;
            sync_.notifyAll();
        }
        thread_.join();
    }
    void run(std::function<void()> call, bool timed) override {
        std::lock_guard<Sync> lock(sync_);
        job_ = std::move(call);
        done_ = false;
        sync_.notifyAll();
        while (!done_) {
            if (timed)
                sync_.waitFor(std::chrono::seconds(60));
            else
                sync_.wait();
        }
    }

private:
    Sync sync_;
    std::function<void()> job_;
    bool done_ = true;
    bool quit_ = false;
    std::thread thread_;
};

// A Unix path as Wine's drive Z: names it.
std::string windowsPath(const std::string &path) {
    return !path.empty() && path[0] == '/' ? "Z:" + path : path;
}

std::string readFile(const std::string &path) {
    std::string text;
    if (!readWholeFile(windowsPath(path), text))
        fail("cannot read " + path);
    return text;
}

void CALLBACK ignoreNotice(HINTERNET, DWORD_PTR, DWORD, LPVOID, DWORD) {}

class WinInetLoop final : public Client {
public:
    WinInetLoop(uint16_t port, const std::string &wire, const bool (&with)[kPartCount])
        : port_(port) {
        std::copy(std::begin(with), std::end(with), std::begin(with_));
        CapturedPost post;
        if (!parseCapturedPost(wire, post))
            fail("the captured request has no header end");
        body_ = post.body;
        for (const std::string &line : post.headers)
            headers_ += line + "\r\n";
        // What the runtime hands the DLL's header hook, one line each.
        const std::string host = "127.0.0.1:" + std::to_string(port);
        headerLines_ = {"Host: " + host + "\r\n",
                        "User-Agent: gSOAP/2.8\r\n",
                        "Content-Type: text/xml; charset=utf-8\r\n",
                        "Content-Length: " + std::to_string(body_.size()) + "\r\n",
                        "Connection: keep-alive\r\n",
                        "SOAPAction: \"urn:#zelRequest\"\r\n"};
        // As the DLL's session: the system's proxy settings (none here), synchronous.
        session_ = api_.open("gSOAP", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
        if (session_ == nullptr)
            fail("InternetOpenA failed: " + std::to_string(GetLastError()));
        if (with_[kNotices])
            api_.setCallback(session_, ignoreNotice);
        if (!with_[kConnect])
            connection_ = openConnection();
        if (with_[kThread])
            handoff_ = std::make_unique<Handoff<SlimSync>>();
        else if (with_[kThreadStd])
            handoff_ = std::make_unique<Handoff<StdSync>>();
    }
    ~WinInetLoop() override {
        handoff_.reset();
        if (connection_ != nullptr)
            api_.close(connection_);
        api_.close(session_);
    }

    void exchange() override {
        response_.clear();
        const HINTERNET connection = with_[kConnect] ? openConnection() : connection_;
        const DWORD flags = INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_CACHE_WRITE |
                            INTERNET_FLAG_NO_AUTO_REDIRECT |
                            (with_[kNoCookies] ? INTERNET_FLAG_NO_COOKIES : 0);
        const HINTERNET r = api_.openRequest(connection, "POST", "/activation", "HTTP/1.1", nullptr,
                                             nullptr, flags, context());
        if (r == nullptr)
            fail("HttpOpenRequestA failed: " + std::to_string(GetLastError()));
        if (with_[kOptions]) {
            DWORD connectMs = 10000, receiveMs = 600000, sendMs = 600000;
            api_.setOption(r, INTERNET_OPTION_CONNECT_TIMEOUT, &connectMs, sizeof(connectMs));
            api_.setOption(r, INTERNET_OPTION_RECEIVE_TIMEOUT, &receiveMs, sizeof(receiveMs));
            api_.setOption(r, INTERNET_OPTION_SEND_TIMEOUT, &sendMs, sizeof(sendMs));
            api_.setOptionW(r, INTERNET_OPTION_PROXY_USERNAME, nullptr, 0);
            api_.setOptionW(r, INTERNET_OPTION_PROXY_PASSWORD, nullptr, 0);
        }
        if (with_[kHeaders])
            for (const std::string &line : headerLines_)
                api_.addHeaders(r, line.c_str(), static_cast<DWORD>(line.size()),
                                HTTP_ADDREQ_FLAG_ADD_IF_NEW);
        const std::string &headers = with_[kHeaders] ? noHeaders_ : headers_;
        BOOL sent = FALSE;
        if (with_[kCopy]) {
            auto h = std::make_shared<std::string>(headers);
            auto b = std::make_shared<std::string>(body_);
            call([&, h, b] { sent = sendOn(r, *h, *b); }, false);
        } else {
            call([&] { sent = sendOn(r, headers, body_); }, false);
        }
        if (!sent)
            fail("HttpSendRequestA failed: " + std::to_string(GetLastError()));
        DWORD status = 0, length = sizeof(status);
        if (!api_.query(r, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length,
                        nullptr) ||
            status != 200)
            fail("status " + std::to_string(status));
        if (with_[kQueries]) {
            queryText(r, HTTP_QUERY_STATUS_CODE);
            queryText(r, HTTP_QUERY_RAW_HEADERS_CRLF);
            queryText(r, HTTP_QUERY_CONTENT_LENGTH);
        }
        char buffer[65536];
        for (;;) {
            DWORD got = 0;
            BOOL ok = FALSE;
            auto readInto = [&](char *into, DWORD wanted) {
                if (with_[kAvailable]) {
                    DWORD available = 0;
                    if (!api_.available(r, &available, 0, 0))
                        return;
                    if (available != 0 && available < wanted)
                        wanted = available;
                }
                ok = api_.read(r, into, wanted, &got);
            };
            if (with_[kCopy]) {
                auto bytes = std::make_shared<std::vector<char>>(sizeof(buffer));
                call(
                    [&, bytes] {
                        readInto(bytes->data(), static_cast<DWORD>(bytes->size()));
                        bytes->resize(ok ? got : 0);
                    },
                    true);
                if (got != 0)
                    std::memcpy(buffer, bytes->data(), got);
            } else {
                call([&] { readInto(buffer, sizeof(buffer)); }, true);
            }
            if (!ok)
                fail("InternetReadFile failed: " + std::to_string(GetLastError()));
            if (got == 0)
                break;
            response_.append(buffer, got);
        }
        api_.close(r);
        if (with_[kConnect])
            api_.close(connection);
    }
    bool check(const std::string &expected) const override {
        return response_.find(expected) != std::string::npos;
    }

private:
    HINTERNET openConnection() {
        const HINTERNET c = api_.connect(session_, "127.0.0.1", port_, nullptr, nullptr,
                                         INTERNET_SERVICE_HTTP, 0, context());
        if (c == nullptr)
            fail("InternetConnectA failed: " + std::to_string(GetLastError()));
        return c;
    }
    // The platform reports only to handles with a context value.
    DWORD_PTR context() { return with_[kNotices] ? reinterpret_cast<DWORD_PTR>(this) : 0; }
    BOOL sendOn(HINTERNET r, const std::string &headers, const std::string &body) {
        return api_.send(r, headers.empty() ? nullptr : headers.c_str(),
                         static_cast<DWORD>(headers.size()), const_cast<char *>(body.data()),
                         static_cast<DWORD>(body.size()));
    }
    void call(std::function<void()> f, bool timed) {
        if (handoff_ != nullptr)
            handoff_->run(std::move(f), timed);
        else
            f();
    }
    void queryText(HINTERNET r, DWORD level) {
        std::vector<char> buffer(256);
        for (;;) {
            DWORD length = static_cast<DWORD>(buffer.size());
            DWORD index = 0;
            if (api_.query(r, level, buffer.data(), &length, &index) ||
                GetLastError() != ERROR_INSUFFICIENT_BUFFER || length <= buffer.size())
                return;
            buffer.resize(length + 1);
        }
    }

    WinInet api_;
    uint16_t port_;
    bool with_[kPartCount] = {};
    std::string body_;
    std::string headers_; // Content-Type and SOAPAction, for HttpSendRequestA
    const std::string noHeaders_;
    std::vector<std::string> headerLines_;
    HINTERNET session_ = nullptr;
    HINTERNET connection_ = nullptr;
    std::unique_ptr<Caller> handoff_;
    std::string response_;
};

} // namespace

int main(int argc, char **argv) {
    long port = 0, size = -1;
    std::string client = "dll", requestFile, with;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0)
            port = std::atol(argv[i + 1]);
        else if (std::strcmp(argv[i], "--size") == 0)
            size = std::atol(argv[i + 1]);
        else if (std::strcmp(argv[i], "--client") == 0)
            client = argv[i + 1];
        else if (std::strcmp(argv[i], "--request-file") == 0)
            requestFile = argv[i + 1];
        else if (std::strcmp(argv[i], "--with") == 0)
            with = argv[i + 1];
    }
    if (port <= 0 || size < 0 || (client != "dll" && client != "wininet") ||
        (client == "wininet" && requestFile.empty()))
        fail("usage: zel-bench-worker --port P --size N [--client dll | --client wininet "
             "--request-file F [--with PART,...]]");
    bool parts[kPartCount] = {};
    std::istringstream items(with);
    for (std::string item; std::getline(items, item, ',');) {
        int k = 0;
        while (k < kPartCount && item != kParts[k])
            ++k;
        if (k == kPartCount)
            fail("unknown part \"" + item + "\"");
        parts[k] = true;
    }
    const std::string request = requestTextFor(static_cast<size_t>(size));
    const std::string expected = responseTextFor(request);
    std::unique_ptr<Client> c;
    if (client == "dll")
        c = std::make_unique<DllClient>(static_cast<uint16_t>(port), request);
    else
        c = std::make_unique<WinInetLoop>(static_cast<uint16_t>(port), readFile(requestFile),
                                          parts);
    c->exchange();
    if (!c->check(expected))
        fail("wrong response to the warm-up exchange");
    reply("ready " + memoryKb());
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.compare(0, 4, "run ") == 0) {
            const long n = std::atol(line.c_str() + 4);
            const auto w0 = std::chrono::steady_clock::now();
            const double c0 = cpuSeconds();
            for (long i = 0; i < n; ++i)
                c->exchange();
            const double wall =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
            char buf[128];
            std::snprintf(buf, sizeof buf, "%.9f %.9f", wall, cpuSeconds() - c0);
            reply(buf);
        } else if (line == "end") {
            const bool ok = c->check(expected);
            const std::string memory = memoryKb();
            c.reset();
            reply(memory + (ok ? " ok" : " wrong"));
            return 0;
        } else {
            fail("unknown command \"" + line + "\"");
        }
    }
    return 0;
}
