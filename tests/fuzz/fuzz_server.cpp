/*
 * Runs one HTTP server on a loopback port, in a detached thread, and answers each complete request
 * with the next entry of a script. Fuzz input becomes script entries through frameAnswer, and
 * reset installs a script and waits until the thread has closed the connections it held. The
 * thread cuts requests out of the received bytes, logs them, sends the answers and closes a
 * connection whose answer does not mark its own end. Script, log and generation counters are
 * shared under one mutex, while the connections belong to the thread alone.
 */
#include "fuzz_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zelfuzz {

namespace {

using Clock = std::chrono::steady_clock;

// Tests whether b stands in a at the given position, whatever follows it. Only a is lowered, so b
// must be given in lower case.
bool equalNoCase(const std::string &a, std::size_t pos, const char *b) {
    const std::size_t n = std::strlen(b);
    if (a.size() < pos + n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[pos + i])) != b[i])
            return false;
    return true;
}

// The end of a chunked body starting at `pos`, or 0 while incomplete.
std::size_t chunkedEnd(const std::string &buf, std::size_t pos) {
    // Each pass reads one size line and steps over its data. For "4\r\nabcd\r\n0\r\n\r\n" from
    // position 0, the first chunk moves the position to 9, the zero size to 12, and the empty line
    // found there gives 14.
    for (;;) {
        const std::size_t eol = buf.find("\r\n", pos);
        if (eol == std::string::npos)
            return 0;
        std::size_t size = 0, i = pos;
        // Stops at the first character that is no hex digit, so a chunk extension is ignored. A
        // line without any digit counts as size 0 and ends the data.
        for (; i < eol && std::isxdigit(static_cast<unsigned char>(buf[i])); ++i) {
            const int c = std::tolower(static_cast<unsigned char>(buf[i]));
            size = size * 16 + static_cast<std::size_t>(c <= '9' ? c - '0' : c - 'a' + 10);
            // The limit is checked at every digit, so the size cannot overflow, and no connection
            // waits for more than a gigabyte.
            if (size > (1u << 30))
                return eol + 2; // absurd: take the head as the request
        }
        pos = eol + 2;
        if (size == 0) {
            // Trailers, up to an empty line.
            for (;;) {
                const std::size_t end = buf.find("\r\n", pos);
                if (end == std::string::npos)
                    return 0;
                if (end == pos)
                    return end + 2;
                pos = end + 2;
            }
        }
        // The additional 2 is the line end after the chunk's data; it is stepped over without
        // being compared.
        if (buf.size() < pos + size + 2)
            return 0;
        pos += size + 2;
    }
}

// Changes the last letter of the word wherever it occurs, in any case: "Location: /a" becomes
// "Locatiox: /a". The length stays the same, so lengths stated in the input still hold.
void defuseLocations(std::string &bytes) {
    static const char kName[] = "location";
    for (std::size_t i = 0; i + 8 <= bytes.size(); ++i) {
        std::size_t k = 0;
        while (k < 8 && std::tolower(static_cast<unsigned char>(bytes[i + k])) == kName[k])
            ++k;
        if (k == 8)
            bytes[i + 7] = 'x';
    }
}

// Whether a head (up to its empty line) has a field of that name whose value contains `token`.
bool headHas(const std::string &buf, std::size_t headEnd, const char *name, const char *token) {
    // Starts at the first line end, so the request or status line is not searched.
    std::size_t pos = buf.find("\r\n");
    while (pos != std::string::npos && pos < headEnd) {
        pos += 2;
        const std::size_t eol = buf.find("\r\n", pos);
        // The name is passed with its colon, so that it cannot match the beginning of a longer
        // field name. Name and token must both be in lower case.
        if (equalNoCase(buf, pos, name)) {
            const std::string value = buf.substr(pos, eol - pos);
            std::string lower;
            for (char c : value)
                lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower.find(token) != std::string::npos)
                return true;
        }
        pos = eol;
    }
    return false;
}

// Whether an answer frames its end itself (interim heads, then a final head
// with a body of known length), so that the connection can stay open after
// it. Any other answer ends with the connection, as a server's would.
bool framesItsEnd(const std::string &bytes) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t headEnd = bytes.find("\r\n\r\n", start);
        if (headEnd == std::string::npos || bytes.compare(start, 5, "HTTP/") != 0)
            return false;
        const std::size_t space = bytes.find(' ', start);
        if (space == std::string::npos || space > headEnd)
            return false;
        const long status = std::strtol(bytes.c_str() + space + 1, nullptr, 10);
        // An interim head has no body, so the next head begins right after its empty line.
        if (status >= 100 && status < 200) {
            start = headEnd + 4;
            continue;
        }
        // These statuses have no body by the HTTP rules, so any byte after the head would be left
        // over.
        if (status == 204 || status == 304)
            return bytes.size() == headEnd + 4;
        // Keeps the line end of the last field, so that it is terminated like the others.
        const std::string head = bytes.substr(start, headEnd + 2 - start);
        // Looked at before the content length, which chunked coding overrides. Bytes beyond the
        // last chunk make the comparison fail, and so does an incomplete body, for which
        // chunkedEnd gives 0.
        if (headHas(head, head.size(), "transfer-encoding:", "chunked"))
            return chunkedEnd(bytes, headEnd + 4) == bytes.size();
        const std::size_t at = [&] {
            std::size_t pos = head.find("\r\n");
            while (pos != std::string::npos) {
                pos += 2;
                if (equalNoCase(head, pos, "content-length:"))
                    return pos + 15;
                pos = head.find("\r\n", pos);
            }
            return std::string::npos;
        }();
        if (at == std::string::npos)
            return false;
        return bytes.size() == headEnd + 4 + std::strtoul(head.c_str() + at, nullptr, 10);
    }
}

} // namespace

// The first byte steers the framing and the rest is the answer. Bits 0 and 1 choose the framing,
// bit 2 closes afterwards, bit 3 drops, bits 4 to 6 set the chunk size and bit 7 adds a redirect.
// 0x92, for example, means chunked in pieces of 8 bytes with a redirect.
Answer frameAnswer(std::string_view piece) {
    Answer answer;
    if (piece.empty()) {
        answer.drop = true;
        return answer;
    }
    const unsigned mode = static_cast<unsigned char>(piece[0]);
    std::string bytes(piece.substr(1));
    // Done before the head is extended, or the Location field added below would be altered too.
    defuseLocations(bytes);
    answer.closeAfter = (mode & 4) != 0;
    answer.drop = (mode & 8) != 0;
    const unsigned framing = mode & 3;
    // Values 0 and 3 leave the bytes exactly as they came.
    if (framing == 1 || framing == 2) {
        // Without an empty line the whole input is the head and the body is empty.
        std::size_t split = bytes.find("\r\n\r\n");
        std::string head = bytes.substr(0, split);
        std::string body = split == std::string::npos ? std::string() : bytes.substr(split + 4);
        if (mode & 0x80)
            head += "\r\nLocation: /moved";
        if (framing == 1) {
            head += "\r\nContent-Length: " + std::to_string(body.size());
        } else {
            head += "\r\nTransfer-Encoding: chunked";
            // Gives sizes from 1 to 50 in steps of 7, never 0, which would keep the loop below
            // from advancing.
            const std::size_t chunk = ((mode >> 4) & 7) * 7 + 1;
            std::string chunked;
            char size[24];
            for (std::size_t pos = 0; pos < body.size(); pos += chunk) {
                const std::string part = body.substr(pos, chunk);
                std::snprintf(size, sizeof size, "%zx\r\n", part.size());
                chunked += size;
                chunked += part;
                chunked += "\r\n";
            }
            // The zero chunk is written for an empty body as well, where the loop adds nothing.
            chunked += "0\r\n\r\n";
            body = chunked;
        }
        bytes = head + "\r\n\r\n" + body;
    }
    answer.bytes = std::move(bytes);
    return answer;
}

// Returns the length of the first complete request in the buffer, or 0 while more bytes are
// needed. A request without a length or chunked coding ends with its head.
std::size_t requestLength(const std::string &buf) {
    const std::size_t headEnd = buf.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return 0;
    const std::size_t bodyStart = headEnd + 4;
    std::size_t contentLength = 0;
    bool chunked = false;
    std::size_t pos = buf.find("\r\n");
    while (pos != std::string::npos && pos < headEnd) {
        pos += 2;
        if (equalNoCase(buf, pos, "content-length:"))
            contentLength = std::strtoul(buf.c_str() + pos + 15, nullptr, 10);
        else if (equalNoCase(buf, pos, "transfer-encoding:") &&
                 buf.find("chunked", pos) < buf.find("\r\n", pos))
            chunked = true;
        pos = buf.find("\r\n", pos);
    }
    if (chunked)
        return chunkedEnd(buf, bodyStart);
    if (buf.size() < bodyStart + contentLength)
        return 0;
    return bodyStart + contentLength;
}

struct FuzzServer::Connection {
    int fd = -1;
    std::string in;
    std::string out;
    // How much of the output has been sent. Both are reset together once everything is out, so an
    // empty output means that nothing is pending.
    std::size_t outPos = 0;
    // Also stops further requests in the input from being answered.
    bool closeWhenWritten = false;
    bool answered = false;  // an answer has gone out: the idle rule applies
    bool continued = false; // the request being read was told "100 Continue"
    Clock::time_point lastActivity = Clock::now();
};

FuzzServer &FuzzServer::instance() {
    // Never deleted, because the detached thread goes on using the object until the process ends.
    static FuzzServer *server = new FuzzServer();
    return *server;
}

FuzzServer::FuzzServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which is read back below.
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0)
        std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    int pipeFds[2];
    // Non-blocking at both ends: the thread can read until the pipe is empty, and reset never
    // hangs on a full one, which is readable and wakes the thread anyway.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        std::abort();
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    // Started last, since the thread uses the descriptors set above.
    thread_ = std::thread([this] { run(); });
    thread_.detach();
}

std::string FuzzServer::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FuzzServer::reset(std::vector<Answer> script) {
    std::unique_lock<std::mutex> lock(mutex_);
    script_ = std::move(script);
    next_ = 0;
    requests_.clear();
    const std::uint64_t wanted = ++generation_;
    const char byte = 1;
    (void)!::write(wakeWrite_, &byte, 1);
    // Waiting releases the mutex, which the thread needs to report the generation as served.
    caughtUp_.wait(lock, [&] { return served_ >= wanted; });
}

std::vector<std::string> FuzzServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void FuzzServer::run() {
    std::vector<std::unique_ptr<Connection>> conns;
    // A closed connection is only marked with -1 and stays in the list until the end of the round,
    // so that positions keep matching the poll entries.
    auto closeConn = [](Connection &c) {
        if (c.fd >= 0)
            ::close(c.fd);
        c.fd = -1;
    };
    for (;;) {
        // Entry 0 is the wake pipe, entry 1 the listening socket and entry i + 2 connection i.
        // Writability is asked for only with output pending, as an idle socket would otherwise end
        // every poll at once. The short timeout lets the idle rule below run without traffic.
        std::vector<pollfd> fds;
        fds.push_back({wakeRead_, POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        for (auto &c : conns)
            fds.push_back(
                {c->fd, static_cast<short>(POLLIN | (c->outPos < c->out.size() ? POLLOUT : 0)), 0});
        ::poll(fds.data(), fds.size(), 5);

        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(wakeRead_, drain, sizeof drain) > 0) {
            }
            for (auto &c : conns)
                closeConn(*c);
            conns.clear();
            std::lock_guard<std::mutex> lock(mutex_);
            // Set after the connections are closed, since it is what lets reset return.
            served_ = generation_;
            caughtUp_.notify_all();
            // The remaining poll entries belong to connections that no longer exist.
            continue;
        }
        if (fds[1].revents & POLLIN) {
            for (;;) {
                int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0)
                    break;
                auto c = std::make_unique<Connection>();
                c->fd = fd;
                conns.push_back(std::move(c));
            }
        }
        const auto now = Clock::now();
        // Connections accepted in this round have no poll entry yet; the first bound leaves them
        // for the next one.
        for (std::size_t i = 0; i + 2 < fds.size() && i < conns.size(); ++i) {
            Connection &c = *conns[i];
            const short ev = fds[i + 2].revents;
            // Hang-ups and errors are also sent through recv, which then reports the end or the
            // error.
            if (ev & (POLLIN | POLLHUP | POLLERR)) {
                char buf[16384];
                const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
                if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
                    closeConn(c);
                    continue;
                }
                if (n > 0) {
                    c.in.append(buf, static_cast<std::size_t>(n));
                    c.lastActivity = now;
                }
            }
            // Every complete request gets the next answer of the script.
            while (c.fd >= 0 && !c.closeWhenWritten) {
                const std::size_t len = requestLength(c.in);
                if (len == 0) {
                    // A head that waits for "100 Continue" gets it, as from a server.
                    const std::size_t headEnd = c.in.find("\r\n\r\n");
                    // The flag keeps the interim answer from being repeated while the body is
                    // still arriving; it is cleared once the request is answered.
                    if (headEnd != std::string::npos && !c.continued &&
                        headHas(c.in, headEnd, "expect:", "100-continue")) {
                        c.out.append("HTTP/1.1 100 Continue\r\n\r\n");
                        c.continued = true;
                    }
                    break;
                }
                Answer answer;
                bool have = false;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // Logged before the script is consulted, so a request that gets no answer is
                    // recorded too.
                    requests_.push_back(c.in.substr(0, len));
                    if (next_ < script_.size()) {
                        answer = script_[next_++];
                        have = true;
                    }
                }
                c.in.erase(0, len);
                // A script that has run out acts like a drop: the connection closes without an
                // answer.
                if (!have || answer.drop) {
                    closeConn(c);
                    break;
                }
                c.out.append(answer.bytes);
                c.closeWhenWritten = answer.closeAfter || !framesItsEnd(answer.bytes);
                c.continued = false;
                c.answered = true;
                c.lastActivity = now;
            }
            // Tried at once, without waiting for the next poll; what the socket does not take is
            // sent in later rounds. MSG_NOSIGNAL turns a vanished peer into an error instead of a
            // signal.
            if (c.fd >= 0 && c.outPos < c.out.size()) {
                const ssize_t n =
                    ::send(c.fd, c.out.data() + c.outPos, c.out.size() - c.outPos, MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    closeConn(c);
                    continue;
                }
                if (n > 0) {
                    c.outPos += static_cast<std::size_t>(n);
                    c.lastActivity = now;
                }
                if (c.outPos == c.out.size()) {
                    c.out.clear();
                    c.outPos = 0;
                }
            }
            if (c.fd >= 0 && c.out.empty() && c.closeWhenWritten)
                closeConn(c);
            // Applies only after an answer and with nothing half read, so a client still sending
            // its request is not cut off.
            if (c.fd >= 0 && c.answered && c.out.empty() && c.in.empty() &&
                now - c.lastActivity > std::chrono::milliseconds(kIdleMs))
                closeConn(c);
        }
        // The index stays put after an erase, because the next connection moves into that place.
        for (std::size_t i = 0; i < conns.size();)
            if (conns[i]->fd < 0)
                conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
            else
                ++i;
    }
}

} // namespace zelfuzz
