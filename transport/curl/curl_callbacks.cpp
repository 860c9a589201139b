#include "transport/curl/curl_callbacks.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "transport/curl/curl_objects.h"
#include "transport/http_text.h"

namespace zel::transport::curl {

namespace {

// Basic, Digest or NTLM, as curl's mask; 0 for another scheme.
unsigned long authScheme(const char *data, size_t len, size_t skip) {
    return toCurlAuth(challengeScheme(std::string_view(data + skip, len - skip)) &
                      ~static_cast<unsigned>(kProxySchemeOther));
}

int portOf(const sockaddr_storage &addr) {
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(addr).sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(addr).sin6_port);
    return -1;
}

// Ends the transfer at one of our bounds: returned from a callback, 0 makes curl stop it.
size_t refuse(Request &r, Request::Refusal why) {
    r.refusal = why;
    r.failure = inet::kErrorHttpInvalidServerResponse;
    return 0;
}

bool identityCoding(std::string_view coding) {
    return coding.empty() || (coding.size() == 8 && equalNoCase(coding, "identity"));
}

} // namespace

std::uint64_t socketBytesReceived(curl_socket_t socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return 0;
    return info.tcpi_bytes_received;
}

void countWire(Request &r, bool closing) {
    if (r.wireSocket == CURL_SOCKET_BAD)
        return;
    if (!r.wireStarted) {
        // Counted from the first look on: what came before it the callbacks have counted
        // (all but its framing).
        if (!closing) {
            r.wireStart = r.wireLast = socketBytesReceived(r.wireSocket);
            r.wireStarted = true;
            if (!r.wireBaseSet) {
                r.wireBase = r.account.answerBytesTaken();
                r.wireBaseSet = true;
            }
            return;
        }
    } else {
        const std::uint64_t now = socketBytesReceived(r.wireSocket);
        if (now > r.wireLast)
            r.wireLast = now;
        if (closing)
            r.wireBefore += r.wireLast - r.wireStart;
    }
    if (closing) {
        r.wireSocket = CURL_SOCKET_BAD;
        r.wireStarted = false;
    }
}

std::uint64_t wireBytes(const Request &r) {
    const std::uint64_t taken = r.account.answerBytesTaken();
    if (!r.wireBaseSet)
        return taken;
    const std::uint64_t wire =
        r.wireBase + r.wireBefore + (r.wireStarted ? r.wireLast - r.wireStart : 0);
    return std::max(wire, taken);
}

size_t onHeader(char *data, size_t size, size_t n, void *user) {
    auto &r = *static_cast<Request *>(user);
    size_t len = size * n;
    r.lastActivity = Clock::now();
    r.receivedBytes += len;
    r.account.answerSeen = true;
    r.headBytes += len;
    // Every head line counts, trailers and interim answers included, before curl keeps it.
    if (!r.account.takeHead(len))
        return refuse(r, Request::Refusal::AnswerSize);
    if (r.headBytes > kMaxHeadBytes)
        return refuse(r, Request::Refusal::HeadSize);
    Session &s = *r.connection->session;
    // The line's first letter, lower-cased, picks the one name it can start with: most lines
    // are compared with none.
    const unsigned char lead = len == 0 ? 0 : static_cast<unsigned char>(data[0]) | 0x20;
    if (lead == 'h' && startsWithNoCase(data, len, "HTTP/")) {
        const char *sp = static_cast<const char *>(std::memchr(data, ' ', len));
        r.blockStatus = sp ? std::strtol(sp + 1, nullptr, 10) : 0;
        if (r.blockStatus >= 100 && r.blockStatus < 200 && ++r.interimAnswers > kMaxInterimAnswers)
            return refuse(r, Request::Refusal::Interim);
        r.blockCoding.clear();
        // "HTTP/1.1 503 Service Unavailable": what follows the code and its blank.
        r.blockReason.clear();
        if (sp) {
            const char *end = data + len;
            const char *p = sp + 1;
            while (p < end && *p >= '0' && *p <= '9')
                ++p;
            if (p < end && *p == ' ')
                r.blockReason = std::string(trimView(std::string_view(p + 1, end - p - 1)));
        }
        r.blockHasLocation = false;
        r.blockLocation.clear();
        r.blockServerAuth = r.blockProxyAuth = 0;
    } else if (lead == 'c' && !r.account.headComplete &&
               startsWithNoCase(data, len, "content-encoding:")) {
        r.blockCoding = std::string(trimView(std::string_view(data + 17, len - 17)));
    } else if (lead == 'l' && startsWithNoCase(data, len, "location:")) {
        r.blockHasLocation = true;
        r.blockLocation = std::string(trimView(std::string_view(data + 9, len - 9)));
    } else if (lead == 'w' && startsWithNoCase(data, len, "www-authenticate:")) {
        r.blockServerAuth |= authScheme(data, len, 17);
    } else if (lead == 'p' && startsWithNoCase(data, len, "proxy-authenticate:")) {
        r.blockProxyAuth |= authScheme(data, len, 19);
        // A forwarded request's Digest challenge is kept for the session's later requests
        // (a tunnel's CONNECT answer never reaches this callback). A transfer that answers
        // Digest itself takes the nonce's first count with its answer.
        if (!(r.flags & inet::kFlagSecure) &&
            parseDigestChallenge(std::string_view(data + 19, len - 19), s.proxyDigest) &&
            (r.proxyAuthUsed & CURLAUTH_DIGEST) && !r.ownProxyDigest)
            s.proxyDigest.used = 1;
    } else if (len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n')) {
        // The end of a head: it is the final one unless curl goes on by itself
        // (an interim 1xx, a redirect it follows, an authentication round).
        long st = r.blockStatus;
        bool followed = st >= 300 && st < 400 && r.blockHasLocation;
        if (followed) {
            r.redirected = true;
            r.redirectStatus = static_cast<std::uint32_t>(st);
            r.redirectLocation = r.blockLocation;
            // A 303 would have curl send a GET without the body in place of the request: the
            // send fails instead (a GET may follow it).
            if (st == 303 && r.verb != "GET") {
                r.failure = inet::kErrorHttpRedirectFailed;
                return 0;
            }
        }
        bool authRound = (st == 401 && r.hasServerCredentials) ||
                         (st == 407 && r.proxyPlan.engine != ProxyCredentialPlan::Engine::Off);
        if (st >= 200 && !followed && !authRound && !r.account.headComplete) {
            // A body in a coding the client does not decode is no SOAP message.
            if (!identityCoding(r.blockCoding))
                return refuse(r, Request::Refusal::Coding);
            r.account.headComplete = true;
            r.offeredServerAuth = r.blockServerAuth;
            r.offeredProxyAuth = r.blockProxyAuth;
        }
    }
    return len;
}

size_t onWrite(char *data, size_t size, size_t n, void *user) {
    auto &r = *static_cast<Request *>(user);
    size_t len = size * n;
    r.account.headComplete = true; // curl hands over only the final response's body
    r.lastActivity = Clock::now();
    if (r.received.size() - r.receivedPos >= kReceiveBufferLimit) {
        r.paused = true;
        r.account.bodyOffered = len;
        return CURL_WRITEFUNC_PAUSE; // curl keeps these bytes and offers them again
    }
    r.account.bodyOffered = 0;
    r.receivedBytes += len;
    r.account.answerSeen = true;
    if (!r.account.takeBody(len))
        return refuse(r, Request::Refusal::AnswerSize);
    if (r.receivedPos > 0 && r.receivedPos == r.received.size()) {
        r.received.clear();
        r.receivedPos = 0;
    } else if (r.receivedPos >= kReceiveBufferLimit) {
        r.received.erase(0, r.receivedPos);
        r.receivedPos = 0;
    }
    if (!r.receiveReserved) {
        r.receiveReserved = true;
        curl_off_t length = -1;
        if (curl_easy_getinfo(r.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length > 0)
            r.received.reserve(static_cast<size_t>(
                std::min<curl_off_t>(length, kReceiveBufferLimit + CURL_MAX_WRITE_SIZE)));
    }
    r.received.append(data, len);
    return len;
}

size_t onRead(char *buffer, size_t size, size_t n, void *user) {
    auto &r = *static_cast<Request *>(user);
    size_t room = size * n;
    size_t left = r.uploadLength - r.uploadPos;
    size_t take = std::min(room, left);
    if (take > 0) {
        std::memcpy(buffer, r.upload + r.uploadPos, take);
        r.uploadPos += take;
        r.lastActivity = Clock::now();
    }
    return take;
}

int onSeek(void *user, curl_off_t offset, int origin) {
    auto &r = *static_cast<Request *>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > r.uploadLength)
        return CURL_SEEKFUNC_CANTSEEK;
    r.uploadPos = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

int onProgress(void *user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto &r = *static_cast<Request *>(user);
    if (dlnow != r.lastDown || ulnow != r.lastUp) {
        r.lastDown = dlnow;
        r.lastUp = ulnow;
        r.lastActivity = Clock::now();
    }
    return 0;
}

curl_socket_t onOpenSocket(void *user, curlsocktype, struct curl_sockaddr *address) {
    auto &s = *static_cast<Session *>(user);
    int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0)
        return CURL_SOCKET_BAD;
    s.socketUser[fd] = Session::SocketUse{};
    return fd;
}

int onCloseSocket(void *user, curl_socket_t sock) {
    auto &s = *static_cast<Session *>(user);
    auto it = s.socketUser.find(sock);
    Request *r = nullptr;
    if (it != s.socketUser.end()) {
        r = it->second.user;
        s.socketUser.erase(it);
    }
    if (r != nullptr && r->wireSocket == sock)
        countWire(*r, true);
    int rc = ::close(sock);
    if (r && s.callback)
        s.callback(r, r->context, inet::kStatusConnectionClosed, nullptr, 0);
    return rc;
}

// The connection (new or kept) is ready for this request, which from now on
// owns its socket. The table holds every open socket of the session, so the
// socket is the one with both this local and this peer port. A socket's ports
// do not change once it is connected: they are asked of the system once per
// connection, not once per request, and not at all when one socket alone has
// no ports known (the request's then, as no other can be).
int onConnectionReady(void *user, char *, char *, int peerPort, int localPort) {
    auto &r = *static_cast<Request *>(user);
    Session &s = *r.connection->session;
    // From here on what arrives on the socket is the answer's.
    const auto take = [&r](curl_socket_t socket, Session::SocketUse &use) {
        use.user = &r;
        countWire(r, true);
        r.wireSocket = socket;
        return CURL_PREREQFUNC_OK;
    };
    std::pair<const curl_socket_t, Session::SocketUse> *unknown = nullptr;
    std::size_t unknowns = 0;
    for (auto &entry : s.socketUser) {
        Session::SocketUse &use = entry.second;
        if (use.peerPort < 0) {
            unknown = &entry;
            ++unknowns;
        } else if (use.localPort == localPort && use.peerPort == peerPort) {
            return take(entry.first, use);
        }
    }
    if (unknowns == 1) {
        unknown->second.localPort = localPort;
        unknown->second.peerPort = peerPort;
        return take(unknown->first, unknown->second);
    }
    for (auto &entry : s.socketUser) {
        Session::SocketUse &use = entry.second;
        if (use.peerPort < 0) {
            sockaddr_storage local{}, peer{};
            socklen_t localLen = sizeof local, peerLen = sizeof peer;
            if (::getsockname(entry.first, reinterpret_cast<sockaddr *>(&local), &localLen) != 0 ||
                ::getpeername(entry.first, reinterpret_cast<sockaddr *>(&peer), &peerLen) != 0)
                continue; // not connected (yet): not this request's
            use.localPort = portOf(local);
            use.peerPort = portOf(peer);
        }
        if (use.localPort == localPort && use.peerPort == peerPort)
            return take(entry.first, use);
    }
    return CURL_PREREQFUNC_OK;
}

} // namespace zel::transport::curl
