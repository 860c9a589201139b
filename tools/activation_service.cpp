// zel-activation-service: a local activation service for tests and demos.
//
// An HTTP/1.1 SOAP server on a loopback address that implements the seven
// operations of the activation binding. Each accepted connection is served on
// a thread of its own and kept open for further requests; connection handles
// and pending responses are shared under one mutex. Request texts may script
// the answer (see activation_service_script.h).
#include "activation_service_script.h"

#include "soapActivationBindingService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace {

using zelservice::Script;

const char kProgram[] = "zel-activation-service";

struct Options {
    int port = 0;
    std::string host = "127.0.0.1";
    bool soap12 = false;
    std::string logPath;
    bool logConnections = false;
    bool failConnect = false;
    bool failDisconnect = false;
    long maxSeconds = 0;
    bool exitOnStdinEof = false;
};

void usage(FILE *to) {
    std::fprintf(to,
                 "usage: %s [options]\n"
                 "  --port N              port to listen on (default 0: a free port)\n"
                 "  --host ADDR           loopback address to listen on (default 127.0.0.1)\n"
                 "  --soap12              write answers and faults as SOAP 1.2\n"
                 "  --log FILE            write one line per operation to FILE\n"
                 "  --log-connections     also log 'connection <n>' for each accepted "
                 "connection\n"
                 "  --fail-connect        answer zelConnect with a SOAP fault\n"
                 "  --fail-disconnect     answer zelDisconnect with a SOAP fault\n"
                 "  --max-seconds N       stop after N seconds (default 0: never)\n"
                 "  --exit-on-stdin-eof   stop when standard input closes\n"
                 "  --help                show this text\n",
                 kProgram);
}

[[noreturn]] void badUsage(const std::string &message) {
    std::fprintf(stderr, "%s: %s (see --help)\n", kProgram, message.c_str());
    std::exit(2);
}

// Accepts text only if strtol reads all of it and the value lies in the inclusive range; otherwise
// it ends the process through badUsage. An empty string is tested for separately because strtol
// leaves end at its terminator, just as it does after a full number. For example "80x" stops at
// 'x' and is refused, and a value too large for long is caught by errno, which is why errno is
// cleared first.
long numberArg(const std::string &option, const char *text, long min, long max) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || errno != 0 || v < min || v > max)
        badUsage(option + " needs a number from " + std::to_string(min) + " to " +
                 std::to_string(max) + ", got '" + text + "'");
    return v;
}

Options parseOptions(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                badUsage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help") {
            usage(stdout);
            // A help text that did not arrive (standard output closed or full) is a failure.
            if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
                std::fprintf(stderr, "%s: cannot write the help text: %s\n", kProgram,
                             std::strerror(errno));
                std::exit(5);
            }
            std::exit(0);
        } else if (arg == "--port") {
            o.port = static_cast<int>(numberArg(arg, value(), 0, 65535));
        } else if (arg == "--host") {
            o.host = value();
        } else if (arg == "--soap12") {
            o.soap12 = true;
        } else if (arg == "--log") {
            o.logPath = value();
        } else if (arg == "--log-connections") {
            o.logConnections = true;
        } else if (arg == "--fail-connect") {
            o.failConnect = true;
        } else if (arg == "--fail-disconnect") {
            o.failDisconnect = true;
        } else if (arg == "--max-seconds") {
            o.maxSeconds = numberArg(arg, value(), 0, 365L * 24 * 3600);
        } else if (arg == "--exit-on-stdin-eof") {
            o.exitOnStdinEof = true;
        } else {
            badUsage("unknown option '" + arg + "'");
        }
    }
    return o;
}

// The address to listen on; only loopback addresses are accepted.
bool loopbackAddress(const std::string &host, sockaddr_storage &addr, socklen_t &len,
                     std::string &shown) {
    // Zeroes the whole storage because only the family and address are filled in here; main adds
    // the port later.
    std::memset(&addr, 0, sizeof addr);
    // inet_pton reads numeric addresses only, so this one name is mapped by hand and no resolver
    // is involved.
    const std::string h = host == "localhost" ? "127.0.0.1" : host;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&addr);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&addr);
    if (inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
        if ((ntohl(v4->sin_addr.s_addr) >> 24) != 127)
            return false;
        v4->sin_family = AF_INET;
        len = sizeof *v4;
        shown = h;
        return true;
    }
    if (inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
        if (!IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr))
            return false;
        v6->sin6_family = AF_INET6;
        len = sizeof *v6;
        // The brackets keep the colons of the address apart from the one before the port, as in
        // [::1]:8080.
        shown = "[" + h + "]";
        return true;
    }
    return false;
}

// The namespace table with the SOAP 1.2 envelope and encoding. A connection
// reads requests with the default table and installs this one only for
// writing an answer, so that requests in either version are understood.
const Namespace kSoap12Namespaces[] = {
    {"SOAP-ENV", "http://www.w3.org/2003/05/soap-envelope", "http://www.w3.org/*/soap-envelope",
     nullptr},
    {"SOAP-ENC", "http://www.w3.org/2003/05/soap-encoding", "http://www.w3.org/*/soap-encoding",
     nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance",
     nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"zel2", "urn:", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};

// State shared by the main thread and the connection threads. The methods take mutex_ themselves,
// and it is not recursive, so none of them may call another while holding it. Handles belong to
// the service and not to a socket, so a response left pending by one connection can be collected
// through another. A Service must outlive the threads counted in threads_.
class Service {
public:
    explicit Service(Options o) : opts(std::move(o)) {}

    // Never changes after construction, so connection threads read it without the mutex.
    const Options opts;

    // Runs before any connection thread exists and therefore takes no lock. With no path it
    // succeeds and leaves log_ null, which turns log() into a no-op. An existing file is
    // truncated, and on failure errno is left for the caller's message.
    bool openLog() {
        if (opts.logPath.empty())
            return true;
        log_ = std::fopen(opts.logPath.c_str(), "w");
        return log_ != nullptr;
    }
    void closeLog() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (log_)
            std::fclose(log_);
        // Clearing the pointer makes a later log() from a thread that is still running drop its
        // line instead of writing to a closed file.
        log_ = nullptr;
    }
    void log(const std::string &line) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (log_) {
            std::fprintf(log_, "%s\n", line.c_str());
            // Flushed line by line so that a test can read the log while the service is still
            // running.
            std::fflush(log_);
        }
    }

    // Hands out 1001, 1002 and so on, without reusing a number. Handles are not recorded as open,
    // so the other operations don't check whether a handle was ever issued.
    unsigned long long connect() {
        std::lock_guard<std::mutex> lock(mutex_);
        return nextHandle_++;
    }
    void disconnect(unsigned long long handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Drops a response nobody collected; erasing a handle with nothing pending does nothing.
        pending_.erase(handle);
    }
    // A later request on the same handle replaces a response still pending.
    void setPending(unsigned long long handle, const Script &s) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_[handle] = s;
    }
    // Counts one receive on the handle; true (and the script) when it is the one
    // at which the pending response becomes ready.
    bool takeReady(unsigned long long handle, Script &out) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = pending_.find(handle);
        // A negative count is tested before the decrement, so -1 stays as it is and the response
        // never becomes ready. With polls=3, the first two receives leave 2 and 1 and return
        // false; the third reaches 0 and delivers. The entry is then erased, so a further receive
        // finds nothing.
        if (it == pending_.end() || it->second.polls < 0 || --it->second.polls > 0)
            return false;
        out = it->second;
        pending_.erase(it);
        return true;
    }

    // Waits for `ms` milliseconds, or less when the service stops.
    void pause(int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait gives up the mutex, so other connections carry on during a scripted delay.
        // wake_ is also notified whenever a thread finishes; the predicate sends the sleeper back
        // to waiting unless the service is stopping.
        wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
    }

    // Connection bookkeeping, so that stopping can end every open connection.
    unsigned long beginConnection(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The insert and the test of stopping_ share one lock with stop(). Either stop() finds
        // this descriptor in open_, or this thread sees stopping_ set; a connection can't slip
        // between the two.
        open_.insert(fd);
        if (stopping_) // accepted just before the service began to stop
            ::shutdown(fd, SHUT_RDWR);
        return ++connections_;
    }
    void endConnection(int fd) {
        std::lock_guard<std::mutex> lock(mutex_);
        open_.erase(fd);
    }
    void threadDone() {
        std::lock_guard<std::mutex> lock(mutex_);
        --threads_;
        // stop() waits on the same condition variable for the count to reach zero.
        wake_.notify_all();
    }
    void threadStarted() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++threads_;
    }
    // Ends every open connection and waits for their threads; false when some
    // thread did not finish in time.
    bool stop() {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = true;
        // shutdown makes a thread blocked on the socket return but leaves the descriptor open, so
        // closing it remains the job of the connection that owns it.
        for (int fd : open_)
            ::shutdown(fd, SHUT_RDWR);
        wake_.notify_all();
        // Releases the mutex while waiting, which the threads need in order to call endConnection
        // and threadDone. The limit of three seconds covers all the threads together, not each
        // one.
        return wake_.wait_for(lock, std::chrono::seconds(3), [this] { return threads_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    FILE *log_ = nullptr;
    unsigned long long nextHandle_ = 1001;
    std::map<unsigned long long, Script> pending_;
    std::set<int> open_;
    unsigned long connections_ = 0;
    int threads_ = 0;
    bool stopping_ = false;
};

// One accepted connection: the runtime context that serves it with
// keep-alive, and the operations it answers.
class Connection {
public:
    // Hands the accepted socket to the runtime context and stores this in its user field, which is
    // how the skeleton methods and afterAnswer find their way back. The object must therefore stay
    // at one address while it serves. Strings are exchanged as UTF-8.
    Connection(Service &service, int fd)
        : service_(service), soap_(SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING) {
        soap_.socket = fd;
        soap_.keep_alive = -1;
        soap_.max_keep_alive = 0; // no limit on requests per connection
        soap_.user = this;
        soap_.fserveloop = &Connection::afterAnswer;
        // Remembers the table installed by default, so that afterAnswer can restore it once an
        // answer has used the SOAP 1.2 one.
        readNamespaces_ = soap_.namespaces;
    }

    // Serves requests until the peer closes, a fault is sent or the service stops.
    void serve() { soap_.serve(); }

    static Connection &of(ActivationBindingService *soap) {
        return *static_cast<Connection *>(soap->user);
    }

    int connect(int timeout, ULONG64 &connectionHandle) {
        service_.log("zelConnect timeout=" + std::to_string(timeout));
        // Chosen before either outcome, so that a fault is written with the same namespace table
        // as a normal answer. The other operations follow the same order.
        answerVersion();
        if (service_.opts.failConnect)
            return soap_receiver_fault(&soap_, "connect refused (--fail-connect)", nullptr);
        connectionHandle = service_.connect();
        return SOAP_OK;
    }

    int disconnect(ULONG64 connectionHandle, bool &dummy) {
        service_.log("zelDisconnect handle=" + std::to_string(connectionHandle));
        answerVersion();
        if (service_.opts.failDisconnect)
            return soap_receiver_fault(&soap_, "disconnect refused (--fail-disconnect)", nullptr);
        service_.disconnect(connectionHandle);
        dummy = true;
        return SOAP_OK;
    }

    // Common path of the four request operations. The text is parsed as a script, and the result
    // is a sender fault for a bad directive, a stored response, or an immediate answer. The block
    // flag is only logged and does not influence the outcome. The text is percent-encoded in the
    // log so that line breaks in it can't split the entry.
    int request(const char *operation, ULONG64 h, const std::string &text, bool block,
                std::string &out) {
        service_.log(std::string(operation) + " handle=" + std::to_string(h) +
                     " block=" + (block ? "1" : "0") + " data=" + zelservice::percentEncode(text));
        answerVersion();
        Script s;
        const std::string problem = zelservice::parseScript(text, s);
        if (!problem.empty())
            return soap_sender_fault(&soap_, ("bad directive: " + problem).c_str(), nullptr);
        // A nonzero count defers the whole script, including its delay and fault, to receive();
        // out is left untouched. Only this branch replaces an earlier pending response: a bad
        // directive or an immediate answer leaves it in place.
        if (s.polls != 0) {
            service_.setPending(h, s);
            return SOAP_OK;
        }
        return answer(s, out);
    }

    int receive(ULONG64 h, std::string &out) {
        service_.log("zelReceiveDataRequest handle=" + std::to_string(h));
        answerVersion();
        Script s;
        // Not ready, never ready and nothing pending look the same to the client: a successful
        // call with out left unchanged.
        if (!service_.takeReady(h, s))
            return SOAP_OK;
        return answer(s, out);
    }

private:
    // Plays a script for both request() and receive(). The delay comes first and applies to faults
    // as well as replies; it ends early when the service stops.
    int answer(const Script &s, std::string &out) {
        if (s.delayMs > 0)
            service_.pause(s.delayMs);
        if (!s.fault) {
            out = s.response;
            return SOAP_OK;
        }
        // The fault fields are set directly so that the code is exactly the
        // scripted one, in either SOAP version.
        *soap_faultcode(&soap_) = soap_strdup(&soap_, s.faultCode.c_str());
        *soap_faultstring(&soap_) = soap_strdup(&soap_, s.faultString.c_str());
        if (!s.faultDetail.empty())
            *soap_faultdetail(&soap_) = soap_strdup(&soap_, s.faultDetail.c_str());
        // Sets the context's error state as well as returning the code. The strings were copied
        // into memory managed by the context because the script is a local of the caller and is
        // gone by the time the fault is written.
        return soap_.error = SOAP_FAULT;
    }

    // Called after the request was read, before the answer is written.
    void answerVersion() {
        if (service_.opts.soap12)
            soap_set_namespaces(&soap_, kSoap12Namespaces);
    }

    // Back to the default table after each answer, ready for the next request.
    static int afterAnswer(struct soap *soap) {
        Connection &self = *static_cast<Connection *>(soap->user);
        if (self.service_.opts.soap12)
            soap_set_namespaces(soap, self.readNamespaces_);
        return SOAP_OK;
    }

    Service &service_;
    ActivationBindingService soap_;
    const Namespace *readNamespaces_;
};

// Global because a signal handler receives no context pointer. The handler writes to the second
// end, and the poll loop in main watches the first.
int selfPipe[2] = {-1, -1};

// Limited to write, which may be called from a signal handler. The pipe is non-blocking, so a full
// one can't hang the handler, and the byte already waiting in it is enough to stop the loop. errno
// is restored for the code that was interrupted.
void onSignal(int) {
    const int saved = errno;
    const char c = 's';
    (void)!::write(selfPipe[1], &c, 1);
    errno = saved;
}

// Body of a detached thread. The main thread has already counted it with threadStarted, and the
// matching threadDone is the last thing done here.
void serveConnection(Service &service, int fd) {
    const unsigned long n = service.beginConnection(fd);
    if (service.opts.logConnections)
        service.log("connection " + std::to_string(n));
    {
        Connection conn(service, fd);
        conn.serve();
        // Taken out of the open set while conn still exists, so that stop() doesn't shut down a
        // descriptor number after the destructor has released it.
        service.endConnection(fd);
        // The runtime context closes the socket when it is destroyed here.
    }
    // Comes after the inner block so that a count of zero also means the connection contexts have
    // been destroyed.
    service.threadDone();
}

} // namespace

int main(int argc, char **argv) {
    Service service(parseOptions(argc, argv));
    const Options &opts = service.opts;

    sockaddr_storage addr;
    socklen_t addrLen = 0;
    std::string shownHost;
    if (!loopbackAddress(opts.host, addr, addrLen, shownHost)) {
        std::fprintf(stderr,
                     "%s: --host must be a loopback address (127.0.0.0/8 or ::1), got '%s'\n",
                     kProgram, opts.host.c_str());
        return 2;
    }
    if (!service.openLog()) {
        std::fprintf(stderr, "%s: cannot open log file '%s': %s\n", kProgram, opts.logPath.c_str(),
                     std::strerror(errno));
        return 1;
    }

    const int listener = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    if (listener >= 0)
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (addr.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(&addr)->sin_port = htons(static_cast<uint16_t>(opts.port));
    else
        reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port =
            htons(static_cast<uint16_t>(opts.port));
    // The tests run left to right and stop at the first failure, so errno still describes the call
    // that failed when the message is printed.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&addr), addrLen) != 0 ||
        ::listen(listener, 64) != 0) {
        std::fprintf(stderr, "%s: cannot listen on %s:%d: %s\n", kProgram, shownHost.c_str(),
                     opts.port, std::strerror(errno));
        return 1;
    }
    // With --port 0 the system picks the port, so the number to announce has to be read back from
    // the socket.
    sockaddr_storage bound;
    socklen_t boundLen = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &boundLen);
    const int port =
        ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&bound)->sin_port
                                         : reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port);

    // Must precede the sigaction calls; otherwise an early signal would write to descriptor -1 and
    // be lost.
    if (::pipe2(selfPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "%s: pipe: %s\n", kProgram, std::strerror(errno));
        return 1;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    // Writing to a peer that has closed must give an error to that connection, not end the whole
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    // Printed once the socket listens and the handlers are installed, so a parent process that
    // waits for this line can connect or send a signal at once. The flush matters when standard
    // output is a pipe, which is buffered.
    std::printf("listening on %s:%d\n", shownHost.c_str(), port);
    std::fflush(stdout);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(opts.maxSeconds);
    bool stdinOpen = opts.exitOnStdinEof;
    for (;;) {
        int timeoutMs = -1;
        if (opts.maxSeconds > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                break;
            // Capped at a minute so that the value fits an int: 365 days are 31536000000 ms, well
            // above the limit of 2147483647. Waking early is harmless, since the next round works
            // out the remaining time again.
            timeoutMs = static_cast<int>(std::min<long long>(left.count(), 60000));
        }
        // Standard input is placed last so that passing a count of 2 leaves it out when
        // --exit-on-stdin-eof is off.
        pollfd fds[3] = {{listener, POLLIN, 0}, {selfPipe[0], POLLIN, 0}, {0, POLLIN, 0}};
        const int r = ::poll(fds, stdinOpen ? 3 : 2, timeoutMs);
        if (r < 0 && errno != EINTR) {
            std::fprintf(stderr, "%s: poll: %s\n", kProgram, std::strerror(errno));
            break;
        }
        // After a timeout or an interrupted poll the revents fields hold nothing to act on. Going
        // round again checks the deadline and finds the byte a signal handler may have written.
        if (r <= 0)
            continue;
        if (fds[1].revents)
            break;
        // Input is read only to notice its end; the bytes are thrown away. Leaving them unread
        // would make poll return immediately each time.
        if (stdinOpen && fds[2].revents) {
            char buf[256];
            const ssize_t n = ::read(0, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                break;
        }
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            // Counted here and not in the new thread, so that stop() also waits for a thread that
            // has been created but has not yet run.
            service.threadStarted();
            try {
                std::thread(serveConnection, std::ref(service), fd).detach();
            } catch (const std::exception &) {
                // No thread will run to take the count back, so it is undone here; otherwise
                // stop() would wait its full three seconds.
                service.threadDone();
                ::close(fd);
            }
        }
    }

    ::close(listener);
    // The listener is closed first so that no new connections arrive while the open ones are being
    // ended. The log is closed last, which lets finishing threads still write to it.
    const bool joined = service.stop();
    service.closeLog();
    if (!joined)
        std::_Exit(0); // a connection thread is stuck: do not destroy what it uses
    return 0;
}

// The operations of the generated skeleton, answered by the connection.
int ActivationBindingService::zelConnect(int timeout, ULONG64 &connectionHandle) {
    return Connection::of(this).connect(timeout, connectionHandle);
}
int ActivationBindingService::zelDisconnect(ULONG64 connectionHandle, bool &dummy) {
    return Connection::of(this).disconnect(connectionHandle, dummy);
}
int ActivationBindingService::zelRequest(ULONG64 h, const std::string &text, bool block,
                                         std::string &out) {
    // The four request operations differ only in the name passed on for the log; the script in the
    // text decides the answer.
    return Connection::of(this).request("zelRequest", h, text, block, out);
}
int ActivationBindingService::zelActivateRequest(ULONG64 h, const std::string &text, bool block,
                                                 std::string &out) {
    return Connection::of(this).request("zelActivateRequest", h, text, block, out);
}
int ActivationBindingService::zelReturnRequest(ULONG64 h, const std::string &text, bool block,
                                               std::string &out) {
    return Connection::of(this).request("zelReturnRequest", h, text, block, out);
}
int ActivationBindingService::zelRepairRequest(ULONG64 h, const std::string &text, bool block,
                                               std::string &out) {
    return Connection::of(this).request("zelRepairRequest", h, text, block, out);
}
int ActivationBindingService::zelReceiveDataRequest(ULONG64 h, std::string &out) {
    return Connection::of(this).receive(h, out);
}
