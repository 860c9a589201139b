// What an HTTP client can tell the trace of an exchange (ZELCOMMS_TRACE): facts only. The trace
// writer (transport/trace.h) formats and redacts them; a client never writes trace text itself.
// A client is handed a sink per session (Client::setTraceSink) and reports on the thread of the
// client operation that saw the fact; without a sink it reports nothing.
#pragma once

#include <string>
#include <string_view>

namespace zel::transport {

// The TLS session of a connection and the peer's certificate, as far as the client can tell
// (empty fields: not known).
struct TlsFacts {
    std::string version; // "TLSv1.3"
    std::string cipher;
    std::string subject;
    std::string issuer;
    std::string notBefore;
    std::string notAfter;
};

class TraceSink {
public:
    virtual ~TraceSink() = default;
    // The proxy a request goes through ("host:port", or a URL as the setting gives it; empty:
    // direct) and where that choice comes from ("environment variable https_proxy", "system
    // settings", ...).
    virtual void proxyUsed(std::string_view proxy, std::string_view source) = 0;
    // The address a new connection went to ("127.0.0.1:3128"), or a connection reused.
    virtual void connectedTo(std::string_view address, bool reused) = 0;
    virtual void tlsSession(const TlsFacts &facts) = 0;
    // A request head as it went out (a CONNECT to a proxy too): its lines, each ended by a line
    // end, the empty last line optional.
    virtual void requestHead(std::string_view head) = 0;
    // Lines of an answer head as they came in (a proxy's 407 or its answer to a CONNECT too):
    // one line or several, each ended by a line end.
    virtual void answerHead(std::string_view lines) = 0;
    // Anything else the client sees that support may need, one line.
    virtual void clientNote(std::string_view text) = 0;
};

} // namespace zel::transport
