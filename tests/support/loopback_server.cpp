/*
 * Runs a scripted HTTP server on a loopback address, with helpers for building and picking apart
 * the messages a test sends and expects. The constructor binds the socket and starts one thread,
 * and run() on that thread serves the connections from a single poll loop. Bytes read are cut into
 * whole requests by parseRequest, recorded, and answered with the next queued response, the
 * default one, or a 500. Test threads share the queue, the request record and the counters with
 * that thread under one mutex, while the connections themselves stay local to run(). stop() sets a
 * flag and wakes the poll, and the wake channel may be closed only after the thread has been
 * joined.
 */
#include "loopback_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace zeltest {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which a plain char above 0x7F can be.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Leading blanks and tabs go, and at the end CR and LF as well, so " close \r\n" becomes "close".
// A string of blanks alone gives an empty result.
std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A socket address on 127.0.0.1 or ::1.
struct LoopbackAddress {
    // sockaddr_storage is large and aligned enough for either family, so one object serves IPv4
    // and IPv6. It starts zeroed, and family() and port() mean something only once loopbackAddress
    // has filled it.
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
    ::sockaddr *sockaddr() { return reinterpret_cast<::sockaddr *>(&storage); }
    uint16_t port() const {
        if (storage.ss_family == AF_INET6)
            return ntohs(reinterpret_cast<const sockaddr_in6 &>(storage).sin6_port);
        return ntohs(reinterpret_cast<const sockaddr_in &>(storage).sin_port);
    }
};

bool loopbackAddress(const std::string &address, uint16_t port, LoopbackAddress &out) {
    out = LoopbackAddress{};
    if (address == "::1") {
        auto &a = reinterpret_cast<sockaddr_in6 &>(out.storage);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        out.length = sizeof a;
        return true;
    }
    auto &a = reinterpret_cast<sockaddr_in &>(out.storage);
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        (ntohl(a.sin_addr.s_addr) >> 24) != 127)
        return false;
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    out.length = sizeof a;
    return true;
}

#ifdef _WIN32
// Winsock under the POSIX names used below. Socket handles of a process are small values
// (the handle table is limited to 2^24 entries), so they are kept in an int as on POSIX.
using pollfd = WSAPOLLFD;
// Zero values let the shared code combine these flags into its calls on both platforms without any
// effect here.
constexpr int SOCK_CLOEXEC = 0;
constexpr int SOCK_NONBLOCK = 0;
constexpr int MSG_NOSIGNAL = 0;
using ssize_t = long long;
#undef EAGAIN
#undef EWOULDBLOCK
#undef EINTR
// socketErrno() returns Winsock codes here, so these names must carry Winsock values too. With the
// C runtime's values the comparisons in run() would take a socket that is merely not ready for a
// broken one.
constexpr int EAGAIN = WSAEWOULDBLOCK;
constexpr int EWOULDBLOCK = WSAEWOULDBLOCK;
constexpr int EINTR = WSAEINTR;

// Winsock must be started before the first socket call of the process, so a namespace-scope object
// does it during static initialisation.
struct WinsockStart {
    WinsockStart() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
} winsockStart;

int socketErrno() {
    return WSAGetLastError();
}
int openSocket(int family, int type, int protocol) {
    const SOCKET s = ::socket(family, type, protocol);
    return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
int closeSocket(int fd) {
    return ::closesocket(static_cast<SOCKET>(fd));
}
int pollSockets(pollfd *fds, size_t n, int timeoutMs) {
    return ::WSAPoll(fds, static_cast<ULONG>(n), timeoutMs);
}
int acceptSocket(int fd) {
    const SOCKET s = ::accept(static_cast<SOCKET>(fd), nullptr, nullptr);
    if (s == INVALID_SOCKET)
        return -1;
    // The non-blocking mode is set explicitly on the accepted socket. run() serves all connections
    // on one thread, so one blocking send or receive would hold up the others.
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
    return static_cast<int>(s);
}
void setNonBlocking(int fd) {
    u_long on = 1;
    ::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on);
}
ssize_t sendSome(int fd, const char *data, size_t n) {
    // Winsock's send takes an int length, so larger buffers are cut to 2^30 bytes. The caller must
    // handle a short count anyway, and writeSome goes on from where the send stopped.
    return ::send(static_cast<SOCKET>(fd), data, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
}
// Winsock cannot hold partial segments back: the bytes go out as they are written.
void corkSocket(int) {}
ssize_t recvSome(int fd, char *data, size_t n) {
    return ::recv(static_cast<SOCKET>(fd), data, static_cast<int>(n), 0);
}
// The wake-up channel: a loopback datagram socket connected to itself.
bool openWakeChannel(int &readFd, int &writeFd) {
    int fd = openSocket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    // The port is left at 0 for the system to choose, getsockname reads it back, and connecting to
    // that same address makes a send on the socket arrive at the socket itself.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (::bind(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::getsockname(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        ::connect(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        closeSocket(fd);
        return false;
    }
    setNonBlocking(fd);
    // Both ends are the same descriptor, which is why closeWakeChannel closes just one of them on
    // this platform.
    readFd = writeFd = fd;
    return true;
}
void closeWakeChannel(int readFd, int) {
    closeSocket(readFd);
}
// The byte's value has no meaning; what counts is that the channel becomes readable. It stays
// there until drained, so a wake sent before the thread enters poll is not lost.
void wake(int writeFd) {
    char c = 'x';
    ::send(static_cast<SOCKET>(writeFd), &c, 1, 0);
}
// Relies on the channel being non-blocking: the loop ends when a read finds nothing more. Bytes
// left behind would make every later poll return at once.
void drainWake(int readFd) {
    char buf[64];
    while (::recv(static_cast<SOCKET>(readFd), buf, sizeof buf, 0) > 0) {
    }
}
#else
int socketErrno() {
    return errno;
}
int openSocket(int family, int type, int protocol) {
    return ::socket(family, type, protocol);
}
int closeSocket(int fd) {
    return ::close(fd);
}
int pollSockets(pollfd *fds, size_t n, int timeoutMs) {
    return ::poll(fds, n, timeoutMs);
}
int acceptSocket(int fd) {
    // accept4 sets both flags in one step, so no child process started in between can inherit the
    // connection.
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}
void setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}
ssize_t sendSome(int fd, const char *data, size_t n) {
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE,
    // which by default ends the whole test process. With it the send fails with an error and the
    // connection is closed.
    return ::send(fd, data, n, MSG_NOSIGNAL);
}
// Partial segments wait in the socket until it is uncorked or closed.
void corkSocket(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
}
ssize_t recvSome(int fd, char *data, size_t n) {
    return ::recv(fd, data, n, 0);
}
bool openWakeChannel(int &readFd, int &writeFd) {
    int pipeFds[2];
    // Non-blocking on both ends: drainWake can stop at an empty pipe, and wake cannot hang on a
    // full one.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    readFd = pipeFds[0];
    writeFd = pipeFds[1];
    return true;
}
void closeWakeChannel(int readFd, int writeFd) {
    ::close(readFd);
    ::close(writeFd);
}
void wake(int writeFd) {
    char c = 'x';
    (void)!::write(writeFd, &c, 1);
}
void drainWake(int readFd) {
    char buf[64];
    while (::read(readFd, buf, sizeof buf) > 0) {
    }
}
#endif

// Header fields of a head (request line first, then "name: value" lines), by lower-case name.
std::vector<std::pair<std::string, std::string>> headerFields(const std::string &head) {
    std::vector<std::pair<std::string, std::string>> fields;
    // `pos` stands on the CRLF that ends the previous line, so the first search skips the request
    // or status line. Each round steps over that CRLF and takes the text up to the next one.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
        pos += 2;
        size_t end = head.find("\r\n", pos);
        // An empty line ends the head. A last line without its CRLF is dropped, so callers pass
        // the head with its line ends.
        if (end == std::string::npos || end == pos)
            break;
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            fields.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
        pos = end;
    }
    return fields;
}

struct ParsedRequest {
    size_t length = 0;          // bytes of the whole request; 0 while incomplete
    bool wantsContinue = false; // head complete, body not yet, "Expect: 100-continue"
};

// Finds the end of the first request in buf: head up to the empty line, then
// the body by Content-Length or chunked transfer coding.
ParsedRequest parseRequest(const std::string &buf) {
    // The buffer is parsed from its start on each call and no progress is kept between calls, so
    // the caller can simply append bytes and ask again. A length of 0 means wait for more.
    ParsedRequest r;
    size_t headEnd = buf.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return r;
    headEnd += 4;
    bool chunked = false;
    size_t contentLength = 0;
    bool expectContinue = false;
    for (const auto &f : headerFields(buf.substr(0, headEnd))) {
        if (f.first == "content-length")
            contentLength = static_cast<size_t>(std::strtoull(f.second.c_str(), nullptr, 10));
        else if (f.first == "transfer-encoding" &&
                 lower(f.second).find("chunked") != std::string::npos)
            chunked = true;
        else if (f.first == "expect" && lower(f.second) == "100-continue")
            expectContinue = true;
    }
    if (!chunked) {
        // With a head of 60 bytes and Content-Length 5, the request is complete at 65 bytes.
        // Anything beyond that belongs to the next request and is not counted. Without a length
        // field the body counts as empty.
        if (buf.size() >= headEnd + contentLength)
            r.length = headEnd + contentLength;
        else
            r.wantsContinue = expectContinue && buf.size() == headEnd;
        // This return is for requests that are not chunked. When both framings are given, chunked
        // wins and Content-Length is ignored.
        return r;
    }
    // Traced on the body "5\r\nhello\r\n0\r\n\r\n", counting from the body's start: size 5 is read
    // at 0, the data begins at 3, and the next size line is at 3 + 5 + 2 = 10. There size 0 moves
    // pos to 13, where the final CRLF makes the length 15.
    size_t pos = headEnd;
    for (;;) {
        size_t lineEnd = buf.find("\r\n", pos);
        if (lineEnd == std::string::npos)
            break;
        // strtoull stops at the first character that is not a hex digit, so a chunk extension
        // after the size is ignored.
        size_t size = static_cast<size_t>(std::strtoull(buf.c_str() + pos, nullptr, 16));
        pos = lineEnd + 2;
        if (size == 0) {
            // Optional trailer fields, then the empty line.
            if (buf.compare(pos, 2, "\r\n") == 0) {
                r.length = pos + 2;
                return r;
            }
            size_t end = buf.find("\r\n\r\n", pos);
            if (end != std::string::npos)
                r.length = end + 4;
            return r;
        }
        // The chunk's data and its closing CRLF must both be there before pos moves past them,
        // which also keeps pos inside the buffer for the next search.
        if (buf.size() < pos + size + 2)
            break;
        pos += size + 2;
    }
    // An interim answer is wanted only while no body byte has come. Once the client has begun to
    // send the body, it is no longer waiting for one.
    r.wantsContinue = expectContinue && buf.size() == headEnd;
    return r;
}

const char *reasonPhrase(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 407:
        return "Proxy Authentication Required";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        // Unlisted codes get a neutral phrase, so a test can use an arbitrary status and still
        // send a well-formed status line.
        return "Status";
    }
}

// Ends with the ">" that closes the Envelope start tag, so it has to come after the last namespace
// attribute.
const char kNamespacesTail[] = " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                               " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
                               " xmlns:zel2=\"urn:\">";

// The body and header are inserted as they are, without escaping, so callers pass finished XML. An
// empty header leaves out the whole Header element rather than writing an empty one.
std::string envelope(const char *envNs, const char *encNs, const std::string &body,
                     const std::string &header) {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"";
    s += envNs;
    s += "\" xmlns:SOAP-ENC=\"";
    s += encNs;
    s += "\"";
    s += kNamespacesTail;
    if (!header.empty())
        s += "<SOAP-ENV:Header>" + header + "</SOAP-ENV:Header>";
    s += "<SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>\r\n";
    return s;
}

} // namespace

// State of one client connection, used by the server thread alone and therefore without a lock. It
// goes from Reading to Writing, with Delaying before or between writes, and back to Reading unless
// the answer closes the connection. An fd of -1 marks it as closed until run() removes it.
struct LoopbackServer::Connection {
    enum class State { Reading, Delaying, Writing };
    int fd = -1;
    State state = State::Reading;
    // May hold more than one request: bytes after the current one wait here until its answer has
    // been written.
    std::string in;
    std::string out;
    size_t outPos = 0;
    // Writing stops here. It is below out.size() when the answer is to be cut short.
    size_t outLimit = 0;
    bool closeWhenWritten = false;
    bool continueSent = false;
    size_t trickleBytes = 0; // 0: write what the socket takes
    int trickleIntervalMs = 0;
    // Offset in `out` where trickling begins; the bytes before it go out without pauses.
    size_t trickleFrom = 0;
    bool reset = false;       // close with a reset
    bool resetPaused = false; // the pause before a reset that follows bytes is over
    Clock::time_point deadline;
};

LoopbackServer::LoopbackServer() : LoopbackServer(120) {}

LoopbackServer::LoopbackServer(int maxSeconds) : LoopbackServer(Family::V4, maxSeconds) {}

LoopbackServer::LoopbackServer(Family family, int maxSeconds)
    : LoopbackServer(Listen{family, 0, maxSeconds}) {}

// The thread is started last, when the port, the sockets and the wake channel are in place. The
// destructor does not run for a constructor that throws, so each failing step closes the listening
// socket itself. A limit of zero or less becomes 120 seconds.
LoopbackServer::LoopbackServer(const Listen &where)
    : maxSeconds_(where.maxSeconds > 0 ? where.maxSeconds : 120), family_(where.family) {
    const bool v6 = family_ == Family::V6;
    listenFd_ = openSocket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        throw std::runtime_error("loopback server: socket: error " + std::to_string(socketErrno()));
    sockaddr_storage storage{};
    socklen_t len;
    if (v6) {
        auto &addr = reinterpret_cast<sockaddr_in6 &>(storage);
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        addr.sin6_port = htons(where.port);
        len = sizeof addr;
    } else {
        auto &addr = reinterpret_cast<sockaddr_in &>(storage);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(where.port);
        len = sizeof addr;
    }
    auto *address = reinterpret_cast<sockaddr *>(&storage);
    if (where.port != 0) {
        // A given port may still hold connections of an earlier server in TIME_WAIT.
        int one = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&one),
                     sizeof one);
    }
    // For port 0 the system picks a free port at bind, and getsockname writes it back into
    // `storage`, from which port_ is read.
    if (::bind(listenFd_, address, len) != 0 || ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, address, &len) != 0) {
        // The error is saved first because closing the socket may overwrite it.
        int e = socketErrno();
        closeSocket(listenFd_);
        throw std::runtime_error("loopback server: bind/listen: error " + std::to_string(e));
    }
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6 &>(storage).sin6_port
                     : reinterpret_cast<sockaddr_in &>(storage).sin_port);
    // run() accepts in a loop until nothing is waiting. On a blocking listener the last accept
    // would stall the thread and every open connection.
    setNonBlocking(listenFd_);
    if (!openWakeChannel(wakeRead_, wakeWrite_)) {
        int e = socketErrno();
        closeSocket(listenFd_);
        throw std::runtime_error("loopback server: wake channel: error " + std::to_string(e));
    }
    thread_ = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
    // The thread polls the wake channel, so it must have ended before the channel is closed.
    stop();
    closeWakeChannel(wakeRead_, wakeWrite_);
}

// Can be called again: the destructor calls it even after a test did, and then joinable() is
// false. When it returns, run() has closed the connections and the listening socket. It must not
// be called on the server thread, which cannot join itself.
void LoopbackServer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake(wakeWrite_);
    if (thread_.joinable())
        thread_.join();
}

uint16_t LoopbackServer::port() const {
    // No lock is needed: port_ is set before the thread starts and does not change afterwards.
    return port_;
}

std::string LoopbackServer::url(const std::string &path) const {
    const char *host = family_ == Family::V6 ? "[::1]" : "127.0.0.1";
    return "http://" + std::string(host) + ":" + std::to_string(port_) + path;
}

// One queue serves all connections. A response goes to whichever connection completes the next
// request, so with parallel clients the order of arrival decides who gets it.
void LoopbackServer::enqueue(CannedResponse r) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(r));
}

void LoopbackServer::setDefault(CannedResponse r) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_ = std::move(r);
    hasDefault_ = true;
}

std::vector<std::string> LoopbackServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so the caller can walk it while the server goes on
    // recording.
    return requests_;
}

size_t LoopbackServer::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

size_t LoopbackServer::pendingResponses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

size_t LoopbackServer::connectionCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

void LoopbackServer::setAutoContinue(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    autoContinue_ = on;
}

// Returns false if the time runs out first. The condition is checked before waiting, so requests
// already recorded count, and it is checked again on each wake-up because new connections signal
// `changed_` too.
bool LoopbackServer::waitForRequests(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return requests_.size() >= n; });
}

// Queued responses are moved out and used once, while the default is copied because it has to
// serve again. False means there is neither, and run() then answers 500.
bool LoopbackServer::nextResponse(CannedResponse &out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.empty()) {
        out = std::move(queue_.front());
        queue_.pop_front();
        return true;
    }
    if (hasDefault_) {
        out = default_;
        return true;
    }
    return false;
}

void LoopbackServer::run() {
    const Clock::time_point endOfLife = Clock::now() + std::chrono::seconds(maxSeconds_);
    std::vector<std::unique_ptr<Connection>> conns;

    // Lingering for zero seconds makes the close send a reset instead of an orderly FIN. The entry
    // stays in `conns` with fd -1, because callers may be walking the vector, and the main loop
    // removes it later.
    auto closeConn = [](Connection &c) {
        if (c.fd >= 0 && c.reset) {
            linger abort{};
            abort.l_onoff = 1;
            abort.l_linger = 0;
            ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&abort),
                         sizeof abort);
        }
        if (c.fd >= 0)
            closeSocket(c.fd);
        c.fd = -1;
    };

    // Takes the next complete request off c.in, records it and prepares the answer.
    auto serveBuffered = [&](Connection &c) {
        while (c.fd >= 0 && c.state == Connection::State::Reading) {
            ParsedRequest p = parseRequest(c.in);
            if (p.length == 0) {
                bool autoContinue;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    autoContinue = autoContinue_;
                }
                // continueSent limits the interim answer to one per request. It is cleared once
                // the whole request has been taken.
                if (p.wantsContinue && autoContinue && !c.continueSent) {
                    c.continueSent = true;
                    c.out = "HTTP/1.1 100 Continue\r\n\r\n";
                    c.outPos = 0;
                    c.outLimit = c.out.size();
                    c.closeWhenWritten = false;
                    // The interim answer takes the normal writing path, and writeSome then returns
                    // the connection to Reading for the body.
                    c.state = Connection::State::Writing;
                }
                return;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The request is recorded and announced before its answer is chosen, so
                // waitForRequests can return while the client is still waiting.
                requests_.push_back(c.in.substr(0, p.length));
            }
            changed_.notify_all();
            // Only the served request is removed; a pipelined one behind it stays for the next
            // call.
            c.in.erase(0, p.length);
            c.continueSent = false;
            CannedResponse r;
            if (!nextResponse(r)) {
                r.bytes = httpResponse(500, "no canned response\n", "text/plain");
                r.closeAfter = true;
            }
            c.out = std::move(r.bytes);
            c.outPos = 0;
            // closeAfterBytes is npos when no cut is wanted, and min then gives the full size.
            // With 100 and an answer of 300 bytes, 100 are sent and the connection closes, even if
            // closeAfter is not set.
            c.outLimit = std::min(c.out.size(), r.closeAfterBytes);
            c.closeWhenWritten = r.closeAfter || r.closeAfterBytes != std::string::npos;
            c.trickleBytes = r.trickleBytes;
            c.trickleIntervalMs = r.trickleIntervalMs;
            c.trickleFrom = r.trickleFrom;
            c.reset = r.reset;
            c.resetPaused = false;
            if (r.delayMs > 0) {
                c.deadline = Clock::now() + std::chrono::milliseconds(r.delayMs);
                // During the delay, arriving bytes are still collected in c.in but not served, so
                // answers keep the order of their requests.
                c.state = Connection::State::Delaying;
            } else {
                c.state = Connection::State::Writing;
            }
        }
    };

    auto writeSome = [&](Connection &c) {
        while (c.outPos < c.outLimit) {
            size_t want = c.outLimit - c.outPos;
            // With trickleFrom 50, trickleBytes 10 and a limit of 75, the first 50 bytes go out
            // together and 10 more follow at once. After one pause come 10 more, and after another
            // the last 5.
            const bool trickling = c.trickleBytes > 0 && c.outPos >= c.trickleFrom;
            if (trickling)
                want = std::min(want, c.trickleBytes);
            else if (c.trickleBytes > 0)
                want = std::min(want, c.trickleFrom - c.outPos);
            // A closing answer's last bytes are held back and go out with the FIN, in one
            // segment: the client never has the whole answer while the connection still looks
            // open, so a keep-alive client cannot send its next request into the closing one.
            // A reset would throw held-back bytes away.
            if (c.closeWhenWritten && !c.reset && c.outPos + want == c.outLimit)
                corkSocket(c.fd);
            ssize_t n = sendSome(c.fd, c.out.data() + c.outPos, want);
            if (n < 0) {
                const int e = socketErrno();
                if (e == EINTR)
                    continue;
                // A full socket buffer is no failure: the state stays Writing, and poll reports
                // when there is room again. Other errors close the connection.
                if (e != EAGAIN && e != EWOULDBLOCK)
                    closeConn(c);
                return;
            }
            c.outPos += static_cast<size_t>(n);
            if (trickling && c.outPos < c.outLimit) {
                // The next few bytes after a pause (the delay path writes them).
                c.deadline = Clock::now() + std::chrono::milliseconds(c.trickleIntervalMs);
                c.state = Connection::State::Delaying;
                return;
            }
        }
        // A reset can make the peer drop data it has received but not yet read, so it gets 200 ms
        // to read the bytes. resetPaused lets the second pass go on to the close. With nothing
        // sent there is nothing to wait for.
        if (c.closeWhenWritten && c.reset && c.outLimit > 0 && !c.resetPaused) {
            c.resetPaused = true;
            c.deadline = Clock::now() + std::chrono::milliseconds(200);
            c.state = Connection::State::Delaying;
            return;
        }
        if (c.closeWhenWritten) {
            closeConn(c);
            return;
        }
        c.out.clear();
        c.outPos = c.outLimit = 0;
        c.state = Connection::State::Reading;
        // A request already buffered is prepared here, since no new input might arrive to trigger
        // it. Its answer is written in a later round of the main loop.
        serveBuffered(c);
    };

    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                break;
        }
        Clock::time_point now = Clock::now();
        if (now >= endOfLife)
            break;

        // Delays that ran out start writing.
        Clock::time_point wake = endOfLife;
        for (auto &c : conns) {
            if (c->fd >= 0 && c->state == Connection::State::Delaying) {
                if (c->deadline <= now) {
                    c->state = Connection::State::Writing;
                    writeSome(*c);
                    // A trickle waits again after each few bytes.
                    if (c->fd >= 0 && c->state == Connection::State::Delaying)
                        wake = std::min(wake, c->deadline);
                } else {
                    wake = std::min(wake, c->deadline);
                }
            }
        }
        // Closed entries must be gone before the poll list is built, as the list pairs with
        // `conns` by position and needs valid descriptors.
        conns.erase(std::remove_if(conns.begin(), conns.end(),
                                   [](const std::unique_ptr<Connection> &c) { return c->fd < 0; }),
                    conns.end());

        std::vector<pollfd> fds;
        auto entry = [](int fd, short events) {
            pollfd p{};
            p.fd = static_cast<decltype(p.fd)>(fd);
            p.events = events;
            return p;
        };
        fds.push_back(entry(wakeRead_, POLLIN));
        fds.push_back(entry(listenFd_, POLLIN));
        for (auto &c : conns) {
            // A delaying connection is watched for input as well, so that a client hanging up
            // during the pause is noticed.
            short events = c->state == Connection::State::Writing ? POLLOUT : POLLIN;
            fds.push_back(entry(c->fd, events));
        }
        // The cast drops fractions, so 2.7 ms would become 2 and poll would return before the
        // deadline. Adding 1 gives 3. The cap of 60000 keeps the value within an int, and a longer
        // wait just takes several rounds.
        auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
        int rc = pollSockets(fds.data(), fds.size(),
                             static_cast<int>(std::min<long long>(waitMs, 60000)));
        if (rc < 0) {
            if (socketErrno() == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
            drainWake(wakeRead_);
        // Connections first: fds[2 + i] belongs to conns[i] as they were before accepting.
        for (size_t i = 0; i < conns.size(); ++i) {
            Connection &c = *conns[i];
            short re = fds[2 + i].revents;
            if (!re || c.fd < 0)
                continue;
            if (c.state == Connection::State::Writing) {
                // Errors and hang-ups go to writeSome too: its send fails and closes the
                // connection. Ignored, they would make poll return at once again and again.
                if (re & (POLLOUT | POLLERR | POLLHUP))
                    writeSome(c);
                continue;
            }
            // Reading or delaying: take what arrived; the peer closing ends the connection.
            char buf[16384];
            ssize_t n = recvSome(c.fd, buf, sizeof buf);
            const int e = n < 0 ? socketErrno() : 0;
            if (n > 0) {
                c.in.append(buf, static_cast<size_t>(n));
                if (c.state == Connection::State::Reading)
                    serveBuffered(c);
                if (c.fd >= 0 && c.state == Connection::State::Writing)
                    writeSome(c);
            } else if (n == 0 || (e != EAGAIN && e != EWOULDBLOCK && e != EINTR)) {
                // A receive of 0 bytes means the client has closed its sending side, and any
                // answer still being delayed is dropped. Errors that only mean "try again" leave
                // the connection open.
                closeConn(c);
            }
        }
        // Accepting comes after the loop above because new connections have no entry in `fds` yet.
        if (fds[1].revents & POLLIN) {
            for (;;) {
                int fd = acceptSocket(listenFd_);
                if (fd < 0)
                    break;
                auto c = std::make_unique<Connection>();
                c->fd = fd;
                conns.push_back(std::move(c));
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // Connections are counted on accept, including those that never send a
                    // request.
                    ++connections_;
                }
                changed_.notify_all();
            }
        }
    }
    // Reached on stop, at the end of the lifetime or when poll fails. Unfinished answers are cut
    // off here.
    for (auto &c : conns)
        closeConn(*c);
    closeSocket(listenFd_);
    listenFd_ = -1;
}

// Content-Length is the body's size in bytes, so binary bodies work. extraHeaders may hold several
// lines, and a missing last CRLF is added: "X-A: 1" and "X-A: 1\r\n" give the same message.
std::string httpResponse(int status, const std::string &body, const std::string &contentType,
                         const std::string &extraHeaders) {
    std::string s = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    if (!contentType.empty())
        s += "Content-Type: " + contentType + "\r\n";
    s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!extraHeaders.empty()) {
        s += extraHeaders;
        if (extraHeaders.size() < 2 ||
            extraHeaders.compare(extraHeaders.size() - 2, 2, "\r\n") != 0)
            s += "\r\n";
    }
    s += "\r\n";
    s += body;
    return s;
}

std::string chunkedHttpResponse(int status, const std::vector<std::string> &chunks) {
    std::string s = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    s += "Content-Type: text/xml; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const auto &c : chunks) {
        // A chunk of size zero marks the end of the body, so an empty string would cut the message
        // short.
        if (c.empty())
            continue;
        char size[32];
        // Chunk sizes are written in hex without a prefix: 26 bytes give "1a".
        std::snprintf(size, sizeof size, "%zx\r\n", c.size());
        s += size;
        s += c;
        s += "\r\n";
    }
    s += "0\r\n\r\n";
    return s;
}

std::string soap11Envelope(const std::string &bodyContent, const std::string &header) {
    return envelope("http://schemas.xmlsoap.org/soap/envelope/",
                    "http://schemas.xmlsoap.org/soap/encoding/", bodyContent, header);
}

std::string soap12Envelope(const std::string &bodyContent, const std::string &header) {
    return envelope("http://www.w3.org/2003/05/soap-envelope",
                    "http://www.w3.org/2003/05/soap-encoding", bodyContent, header);
}

std::string readDataFile(const std::string &relativePath) {
    std::string path = std::string(ZEL_TEST_DATA_DIR) + "/" + relativePath;
    // Binary mode keeps line ends and byte counts as they are in the file on Windows too.
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read test data file " + path);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string httpHead(const std::string &message) {
    size_t end = message.find("\r\n\r\n");
    // The head includes its closing empty line, which headerFields needs to see the last field.
    // Without that line the whole message is returned.
    return end == std::string::npos ? message : message.substr(0, end + 4);
}

std::string httpBody(const std::string &message) {
    size_t end = message.find("\r\n\r\n");
    // The bytes are returned as sent: a chunked body still contains its size lines.
    return end == std::string::npos ? std::string() : message.substr(end + 4);
}

// The name matches in any letter case, and the first of several equal fields wins. A missing field
// and one with an empty value both give an empty string.
std::string httpHeader(const std::string &message, const std::string &name) {
    std::string want = lower(name);
    for (const auto &f : headerFields(httpHead(message)))
        if (f.first == want)
            return f.second;
    return "";
}

uint16_t unusedLoopbackPort() {
    return unusedLoopbackPort("127.0.0.1");
}

uint16_t unusedLoopbackPort(const std::string &address) {
    LoopbackAddress addr;
    // Port 0 asks the system to choose a free port, which getsockname then reads back. Closing the
    // socket gives the port up again, so the number is not reserved for the caller.
    if (!loopbackAddress(address, 0, addr))
        throw std::runtime_error("unusedLoopbackPort: not a loopback address: " + address);
    int fd = openSocket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("unusedLoopbackPort: socket failed");
    socklen_t len = addr.length;
    if (::bind(fd, addr.sockaddr(), addr.length) != 0 ||
        ::getsockname(fd, addr.sockaddr(), &len) != 0) {
        closeSocket(fd);
        throw std::runtime_error("unusedLoopbackPort: bind failed on " + address);
    }
    closeSocket(fd);
    return addr.port();
}

// Tries a real bind and listen and gives up the socket again. `why` is written only on failure.
// SO_REUSEADDR matches what the server's constructor sets for a given port, so old connections in
// TIME_WAIT do not count as occupied.
bool canBindLoopback(const std::string &address, uint16_t port, std::string &why) {
    LoopbackAddress addr;
    if (!loopbackAddress(address, port, addr)) {
        why = address + " is not a loopback address";
        return false;
    }
    int fd = openSocket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = "no socket for " + address + ": error " + std::to_string(socketErrno());
        return false;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&one), sizeof one);
    bool ok = ::bind(fd, addr.sockaddr(), addr.length) == 0 && ::listen(fd, 1) == 0;
    if (!ok)
        why = "cannot listen on " + urlHost(address) + ":" + std::to_string(port) + ": error " +
              std::to_string(socketErrno());
    closeSocket(fd);
    return ok;
}

std::string urlHost(const std::string &address) {
    // A colon occurs only in IPv6 addresses here, and those need brackets in a URL to keep them
    // apart from the port: "::1" becomes "[::1]".
    return address.find(':') != std::string::npos ? "[" + address + "]" : address;
}

// Finds the first start tag written exactly as "<name>", so one with attributes or a prefix does
// not match. The text comes back as it stands, with entities left undecoded, and "(none)" tells a
// missing element from an empty one.
std::string elementText(const std::string &document, const std::string &name) {
    const std::size_t start = document.find("<" + name + ">");
    const std::size_t end = document.find("</" + name + ">");
    if (start == std::string::npos || end == std::string::npos)
        return "(none)";
    // The 2 stands for "<" and ">". In "<a>hi</a>" start is 0 and end is 5, so the text begins at
    // 0 + 1 + 2 = 3 and is 5 - 0 - 1 - 2 = 2 long.
    return document.substr(start + name.size() + 2, end - start - name.size() - 2);
}

} // namespace zeltest
