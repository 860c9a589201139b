// A scripted HTTP server on 127.0.0.1 for tests.
//
// It accepts any number of connections on a port of its own (port 0: the
// system picks a free one), serves them from one thread with poll(), keeps
// each connection open for further requests, records the exact bytes of every
// request it receives (head and body) and answers each one with the next
// canned response, written byte for byte. It stops and joins its thread in
// the destructor, and by itself after a time limit so that a hung test never
// leaves it running.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zeltest {

struct CannedResponse {
    std::string bytes; // exact bytes written back (status line, headers, body)
    size_t closeAfterBytes = std::string::npos; // close the connection after this many bytes
    bool closeAfter = false;                    // close the connection after writing
    int delayMs = 0;                            // wait before answering
    // Write the bytes a few at a time: trickleBytes, then a pause of trickleIntervalMs, and so
    // on (0: all at once).
    size_t trickleBytes = 0;
    int trickleIntervalMs = 0;
    // Bytes written at once before the trickle starts (e.g. the head, to trickle the body only).
    size_t trickleFrom = 0;
    // Close with a reset (SO_LINGER 0) instead of a FIN. Bytes written before the reset get
    // 200 ms to reach the client first, so that it holds them when the reset arrives.
    bool reset = false;
};

class LoopbackServer { // 127.0.0.1, port 0, own thread; keep-alive; stops in destructor
public:
    enum class Family { V4, V6 }; // 127.0.0.1 or ::1

    LoopbackServer();
    // The server stops by itself after maxSeconds (the default constructor: 120).
    explicit LoopbackServer(int maxSeconds);
    // On ::1 with V6 (throws std::runtime_error when the system has no IPv6 loopback).
    explicit LoopbackServer(Family family, int maxSeconds = 120);
    // Where to listen: the address family and a port (0: one the system picks); throws
    // std::runtime_error when that cannot be bound (see canBindLoopback).
    struct Listen {
        Family family = Family::V4;
        uint16_t port = 0;
        int maxSeconds = 120;
    };
    explicit LoopbackServer(const Listen &where);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    uint16_t port() const;
    // "http://127.0.0.1:<port><path>", or "http://[::1]:<port><path>"
    std::string url(const std::string &path = "/") const;
    void enqueue(CannedResponse r); // served in order, one per request received
    // Served when the queue is empty. With neither, a request is answered with
    // a 500 and its connection closed.
    void setDefault(CannedResponse r);
    std::vector<std::string> requests() const; // exact bytes of each request (head + body)
    size_t connectionCount() const;            // TCP connections accepted so far
    bool waitForRequests(size_t n, int timeoutMs) const;

    // Extensions.
    size_t requestCount() const;
    // Number of canned responses still waiting in the queue.
    size_t pendingResponses() const;
    // When on (the default), a request head with "Expect: 100-continue" is
    // answered with an interim "HTTP/1.1 100 Continue" before its body is read.
    void setAutoContinue(bool on);
    // Stop serving and close every connection now (the destructor does this too).
    void stop();

private:
    struct Connection;
    void run();
    bool nextResponse(CannedResponse &out);

    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    uint16_t port_ = 0;
    int maxSeconds_ = 120;
    Family family_ = Family::V4;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<CannedResponse> queue_;
    bool hasDefault_ = false;
    CannedResponse default_;
    std::vector<std::string> requests_;
    size_t connections_ = 0;
    bool autoContinue_ = true;
    bool stopping_ = false;

    std::thread thread_;
};

// "HTTP/1.1 <status> <reason>", Content-Type (left out when contentType is
// empty), Content-Length of body, then extraHeaders (complete header lines;
// a missing final CRLF is added), an empty line and the body.
std::string httpResponse(int status, const std::string &body,
                         const std::string &contentType = "text/xml; charset=utf-8",
                         const std::string &extraHeaders = ""); // adds Content-Length
// A response whose body is sent with chunked transfer coding, one chunk per
// non-empty element of chunks, then the last chunk.
std::string chunkedHttpResponse(int status, const std::vector<std::string> &chunks);
// An XML declaration and a SOAP 1.1 / 1.2 envelope declaring the prefixes
// SOAP-ENV, SOAP-ENC, xsi, xsd and zel2 ("urn:"). A non-empty header is
// wrapped in a SOAP-ENV:Header element; an empty one writes no Header.
std::string soap11Envelope(const std::string &bodyContent, const std::string &header = "");
std::string soap12Envelope(const std::string &bodyContent, const std::string &header = "");
// The bytes of a file under tests/data/; throws std::runtime_error when it cannot be read.
std::string readDataFile(const std::string &relativePath); // under tests/data/

// Extensions.
// The head of an HTTP message up to and including the empty line, and what follows it.
std::string httpHead(const std::string &message);
std::string httpBody(const std::string &message);
// The value of the first header field of that name (case-insensitive) in a
// head, without surrounding white space; empty when there is none.
std::string httpHeader(const std::string &message, const std::string &name);
// The text of the first element of that name in an XML document (a fault document), or
// "(none)" when it has none.
std::string elementText(const std::string &document, const std::string &name);
// A loopback port on which nothing listens (bound once, then released), for refused connections.
uint16_t unusedLoopbackPort();
// The same on a loopback address of its own ("127.0.0.1" or "::1").
uint16_t unusedLoopbackPort(const std::string &address);
// Whether a listening socket can be bound on the loopback address ("127.0.0.1" or "::1") and
// port (0: any) now; when not, why holds the reason (no IPv6 here, port taken, no privilege).
bool canBindLoopback(const std::string &address, uint16_t port, std::string &why);
// The host of a URL for a loopback address: "127.0.0.1", or "[::1]" for "::1".
std::string urlHost(const std::string &address);

} // namespace zeltest
