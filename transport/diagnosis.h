// The diagnosis of the way to a service: what the client of this build does before the first
// request of an exchange (the proxy it takes, name resolution, the TCP connect, the proxy's
// answer to the credentials, the tunnel, the TLS handshake), one step at a time and through the
// client's own set-up, reporting what the client did. Each client folder implements diagnose().
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transport/client_options.h"
#include "transport/proxy_decision.h"

namespace zel::transport::diagnosis {

enum class Outcome {
    kOk,
    kFailed,
    kNotUsed,      // the step does not apply (no proxy, plain HTTP)
    kNotReached,   // an earlier step failed
    kNotAvailable, // the platform cannot show the step; the summary says why
};

struct Step {
    Outcome outcome = Outcome::kNotReached;
    double milliseconds = -1;         // < 0: no time to show
    std::string summary;              // one line: what the client did, or the failure
    std::vector<std::string> details; // further lines (certificate fields, ...)
    std::string nextStep;             // for a failure: what to do next, one line
};

// The steps diagnose() reports, in their order.
enum StepIndex { kProxyInUse, kResolution, kTcpConnect, kProxyAuthentication, kProxyTunnel, kTls };
constexpr int kStepCount = 6;

// The proxy of a target description's ProxyDetails, as the runtime hands it to the transport.
struct ExplicitProxy {
    std::string host; // as written (an IPv6 literal with or without brackets)
    int port = 0;
    bool hasUser = false, hasPassword = false;
    std::string user, password;
};

struct Input {
    std::string uri; // an endpoint without blanks that splits by the transport's rules
    bool hasProxy = false;
    ExplicitProxy proxy;
    // The connect time-out the transport gives the client; unset: the client's default.
    bool connectTimeoutSet = false;
    std::uint32_t connectTimeoutMs = 0;
    ClientOptions options; // the client's options (trust anchors)
    // Called before a step that may wait long, with the longest wait in milliseconds.
    std::function<void(StepIndex step, std::uint32_t upToMs)> beforeWait;
};

struct Result {
    Step steps[kStepCount];
    // What the client used: the connect time-out, and the proxy ("" when it went direct, else
    // its host and port as "host:port").
    std::uint32_t connectTimeoutMs = 0;
    bool proxyKnown = false; // false: the client cannot tell (the platform hides it)
    std::string proxyAuthority;
    // Where the proxy choice came from, and what was passed over (Source::Unknown: the client
    // cannot tell).
    ProxyDecision proxyDecision;
};

// Runs the steps in order and stops at the first failing one; the steps after it stay
// kNotReached. Texts may hold a password (the client's own error texts); the caller redacts.
Result diagnose(const Input &input);

// What the steps say. A client runs the probes and reports what it saw; these word the steps and
// their next steps, the same for every client. `failure` is the client's own text of an error.

// The proxy of ProxyDetails: "ProxyDetails: http://host:port, user 'u' with a password".
std::string explicitProxySummary(const ExplicitProxy &proxy);
// The system's proxy settings could not be read; the requests go direct.
void proxySettingsUnreadable(Step &step, const std::string &summary);
// The proxy URL of a setting or a proxy variable the client cannot use.
void proxyUrlUnusable(Step &step, const std::string &failure);

// The first host resolved to these addresses (in the resolver's order, each shown once), or not
// (name "": the failure text names the host itself).
void resolved(Step &step, bool viaProxy, const std::string &name,
              const std::vector<std::string> &addresses);
void notResolved(Step &step, bool viaProxy, const std::string &name, const std::string &failure);

// The TCP connect to the first host: to the address and port, within the connect time-out.
enum class ConnectFailure { kRefused, kTimedOut, kOther };
void connected(Step &step, bool viaProxy, const std::string &address, int port,
               std::uint32_t timeoutMs);
void notConnected(Step &step, bool viaProxy, const std::string &host, int port,
                  const std::string &failure, ConnectFailure why, std::uint32_t timeoutMs);

// The steps a direct way or plain HTTP does not take.
void noProxy(Step &authentication, Step &tunnel);
void plainHttpTunnel(Step &tunnel);
void plainHttpTls(Step &tls);

// "HTTP 200 OK": an answer's status as a client without the status line shows it.
std::string statusText(std::uint32_t code, const std::string &reason);

// The credentials a client gave the proxy, and what it saw of the proxy's challenge.
struct ProxyCredentials {
    bool configured = false;  // the client sent credentials
    bool fromDetails = false; // those of ProxyDetails, else a proxy variable's
    bool hasUser = false;     // ProxyDetails name a user
    std::string user;
    bool variableMayHold = false; // the client also takes them from a proxy variable
    std::string askedFirst;       // the schemes of a first 407 the client answered, or ""
};
// The proxy refused the request with 407, asking for `schemes` ("" when not shown).
void proxyRefused(Step &authentication, const std::string &statusLine, const std::string &schemes,
                  const ProxyCredentials &credentials);
// The proxy let the request through; headStatus: its answer to a HEAD request, or "".
void proxyAccepted(Step &authentication, const ProxyCredentials &credentials,
                   const std::string &headStatus);
// The proxy accepted the connection but gave no answer to the request.
void proxyGaveNoAnswer(Step &step, const std::string &failure);

// What a proxy's error answer says of its own way to the service ("" when it says nothing): a
// 5xx with a connect or name failure named in X-Squid-Error.
std::string proxyCannotReach(long code, const std::string &proxyError, const std::string &service);
// The proxy could not reach the service it was to forward a plain HTTP request to.
void forwardFailed(Step &tunnel, const std::string &reach, const std::string &statusLine,
                   const std::string &proxyError, const std::string &service);
// CONNECT to `object` (host:port) refused: the proxy's status line, else the client's failure;
// reach: what the proxy's answer says of its way to the service (proxyCannotReach), or "".
void tunnelRefused(Step &tunnel, const std::string &object, const std::string &statusLine,
                   const std::string &failure, const std::string &reach,
                   const std::string &proxyError);
// The proxy's answer to CONNECT did not come whole.
void tunnelBroken(Step &tunnel, const std::string &object, const std::string &failure);
// The tunnel is open; statusLine "": the client does not show the proxy's answer.
void tunnelOpened(Step &tunnel, const std::string &object, const std::string &statusLine,
                  const char *client);

// The certificate a server presented, as the client reads it.
struct Certificate {
    bool present = false;
    std::string subject, issuer, start, expire; // the dates as "Jan  1 00:00:00 2021 GMT"
    std::vector<std::string> names;
    bool namesShown = true; // false: the client cannot show them
};
// The problems a client found in a certificate that was not accepted.
struct CertificateProblems {
    bool expired = false, notYetValid = false;
    bool dateInvalid = false; // expired or not yet valid, the client cannot tell which
    bool otherName = false;   // it does not name the host
    bool untrustedIssuer = false;
    bool listed = false; // the client looked at every problem (each gets a line)
};
// The handshake succeeded; serviceAnswer: the status the service answered, or "". The
// certificate's lines follow when the client read it; `client` names the client where it
// cannot show a part.
void tlsVerified(Step &tls, const std::string &host, const std::string &serviceAnswer,
                 const Certificate &certificate, const char *client);
// The handshake failed: the certificate's lines, the problems found and the first one's next
// step (the certificate may be absent: the problems come from the client's error).
void tlsFailed(Step &tls, const std::string &failure, const std::string &host,
               const Certificate &certificate, const CertificateProblems &problems,
               const char *client);

} // namespace zel::transport::diagnosis
