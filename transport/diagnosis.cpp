// The words of the diagnosis: each step's summary and next step from what a client saw.
#include "transport/diagnosis.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "transport/http_text.h"
#include "transport/url.h"

namespace zel::transport::diagnosis {
namespace {

std::string whose(bool viaProxy) {
    return viaProxy ? "the proxy" : "the service";
}

// "10 s", or "1500 ms" when it is no whole number of seconds.
std::string timeoutText(std::uint32_t ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string joined(const std::vector<std::string> &items) {
    std::string out;
    for (const auto &item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

std::string userText(const ProxyCredentials &c) {
    if (!c.fromDetails)
        return "the credentials of the proxy variable";
    return c.hasUser ? "user '" + c.user + "'" : "the password of ProxyDetails";
}

std::string afterChallenge(const ProxyCredentials &c) {
    return c.askedFirst.empty() ? "" : " (after it asked for " + c.askedFirst + ")";
}

void failed(Step &step, std::string summary, std::string nextStep) {
    step.outcome = Outcome::kFailed;
    step.summary = std::move(summary);
    step.nextStep = std::move(nextStep);
}

void notUsed(Step &step, const char *why) {
    step = {Outcome::kNotUsed, -1, why, {}, ""};
}

} // namespace

std::string explicitProxySummary(const ExplicitProxy &proxy) {
    return "ProxyDetails: http://" + authority(proxy.host, proxy.port) +
           (proxy.hasUser ? ", user '" + proxy.user + "'" : ", no user") +
           (proxy.hasPassword ? " with a password" : "");
}

void proxySettingsUnreadable(Step &step, const std::string &summary) {
    step.summary = summary;
    step.nextStep = "the requests go direct; if this network allows only a proxy, correct the "
                    "desktop's proxy settings or name the proxy in ProxyDetails";
}

void proxyUrlUnusable(Step &step, const std::string &failure) {
    failed(step, step.summary + ": " + failure,
           "correct the proxy setting; in a proxy variable's URL a password with '@', '#', '%' "
           "or blanks must be percent-encoded (%40, %23, %25, %20)");
}

void resolved(Step &step, bool viaProxy, const std::string &name,
              const std::vector<std::string> &addresses) {
    std::vector<std::string> once;
    for (const auto &address : addresses)
        if (std::find(once.begin(), once.end(), address) == once.end())
            once.push_back(address);
    step.outcome = Outcome::kOk;
    step.summary = whose(viaProxy) + " '" + name + "': " + joined(once);
}

void notResolved(Step &step, bool viaProxy, const std::string &name, const std::string &failure) {
    failed(step, name.empty() ? failure : whose(viaProxy) + " '" + name + "': " + failure,
           "the name of " + whose(viaProxy) +
               " does not resolve here: check its spelling and this machine's DNS settings");
}

void connected(Step &step, bool viaProxy, const std::string &address, int port,
               std::uint32_t timeoutMs) {
    step.outcome = Outcome::kOk;
    step.summary = whose(viaProxy) + " " + address + " port " + std::to_string(port) +
                   ", connect time-out " + timeoutText(timeoutMs);
}

void notConnected(Step &step, bool viaProxy, const std::string &host, int port,
                  const std::string &failure, ConnectFailure why, std::uint32_t timeoutMs) {
    const std::string timeout = timeoutText(timeoutMs);
    std::string next;
    switch (why) {
    case ConnectFailure::kRefused:
        next = "nothing listens there: check the port, and that " + whose(viaProxy) +
               " runs on that machine";
        break;
    case ConnectFailure::kTimedOut:
        next = "no answer to the connection attempt within the " + timeout +
               " connect time-out: check the address, and whether a firewall drops the "
               "connection";
        break;
    case ConnectFailure::kOther:
        next = "check the address and the network path to " + whose(viaProxy);
        break;
    }
    failed(step,
           whose(viaProxy) + " " + bracketedHost(host) + " port " + std::to_string(port) + ": " +
               failure + "; connect time-out " + timeout,
           next);
}

void noProxy(Step &authentication, Step &tunnel) {
    notUsed(authentication, "no proxy");
    notUsed(tunnel, "no proxy");
}

void plainHttpTunnel(Step &tunnel) {
    notUsed(tunnel, "plain HTTP: the proxy forwards each request");
}

void plainHttpTls(Step &tls) {
    notUsed(tls, "plain HTTP");
}

std::string statusText(std::uint32_t code, const std::string &reason) {
    return "HTTP " + std::to_string(code) + (reason.empty() ? "" : " " + reason);
}

void proxyRefused(Step &authentication, const std::string &statusLine, const std::string &schemes,
                  const ProxyCredentials &credentials) {
    std::string summary = "the proxy answered '" + statusLine + "'" +
                          (schemes.empty() ? "" : "; it asks for " + schemes);
    if (credentials.configured)
        failed(authentication,
               summary + "; it refused " + userText(credentials) + afterChallenge(credentials),
               "the proxy refused " + userText(credentials) +
                   ": check Userid and Passwd in ProxyDetails" +
                   (credentials.variableMayHold ? " (or the proxy variable's user and password)"
                                                : ""));
    else
        failed(authentication, summary + "; no credentials were configured",
               "the proxy asks for " + (schemes.empty() ? "" : schemes + " ") +
                   "credentials: set Userid and Passwd in ProxyDetails");
}

void proxyAccepted(Step &authentication, const ProxyCredentials &credentials,
                   const std::string &headStatus) {
    authentication.outcome = Outcome::kOk;
    authentication.summary =
        !credentials.configured
            ? "the proxy asked for no credentials"
            : "the proxy accepted " + userText(credentials) + afterChallenge(credentials);
    if (!headStatus.empty())
        authentication.summary += " (it answered a HEAD request with '" + headStatus + "')";
}

void proxyGaveNoAnswer(Step &step, const std::string &failure) {
    failed(step, "the proxy gave no answer: " + failure,
           "the proxy accepts connections but does not answer: check that it is an HTTP proxy "
           "and that it runs");
}

std::string proxyCannotReach(long code, const std::string &proxyError, const std::string &service) {
    if (code < 500 || code > 599 || proxyError.empty())
        return "";
    const std::string &e = proxyError;
    if (e.rfind("ERR_CONNECT_FAIL", 0) == 0) {
        std::string what = "the proxy could not connect to the service " + service;
        const std::string number = trim(e.substr(16));
        if (!number.empty() && std::isdigit(static_cast<unsigned char>(number[0])))
            what += " (system error " + number + " on the proxy's machine" +
                    (number == "111" ? ": connection refused" : "") + ")";
        return what;
    }
    if (e.rfind("ERR_DNS_FAIL", 0) == 0)
        return "the proxy could not resolve the service's name";
    if (e.rfind("ERR_READ_TIMEOUT", 0) == 0 || e.rfind("ERR_CONNECT_TIMEOUT", 0) == 0)
        return "the service did not answer the proxy in time";
    return "";
}

void forwardFailed(Step &tunnel, const std::string &reach, const std::string &statusLine,
                   const std::string &proxyError, const std::string &service) {
    failed(tunnel, reach + ": it answered '" + statusLine + "' with X-Squid-Error: " + proxyError,
           reach + ": check that the service runs at " + service +
               " and that the proxy may reach it (the URI's path is not the problem)");
}

void tunnelRefused(Step &tunnel, const std::string &object, const std::string &statusLine,
                   const std::string &failure, const std::string &reach,
                   const std::string &proxyError) {
    std::string summary =
        "CONNECT " + object + ": " + (statusLine.empty() ? failure : "'" + statusLine + "'");
    if (!reach.empty())
        failed(tunnel, summary + " with X-Squid-Error: " + proxyError,
               reach + ": check that the service runs at " + object +
                   " and that the proxy may reach it");
    else
        failed(tunnel, summary,
               "the proxy gives no tunnel to " + object +
                   ": ask its administrators to allow CONNECT to that host and port");
}

void tunnelBroken(Step &tunnel, const std::string &object, const std::string &failure) {
    failed(tunnel, "CONNECT " + object + ": " + failure, "");
}

void tunnelOpened(Step &tunnel, const std::string &object, const std::string &statusLine,
                  const char *client) {
    tunnel.outcome = Outcome::kOk;
    tunnel.summary =
        "CONNECT " + object + ": " +
        (statusLine.empty() ? std::string(client) + " opened the tunnel (it does not show the "
                                                    "proxy's answer)"
                            : "'" + statusLine + "'");
}

namespace {

void certificateLines(Step &tls, const Certificate &c, const char *client) {
    if (!c.present)
        return;
    const std::string names = !c.namesShown     ? std::string("not shown by ") + client
                              : c.names.empty() ? std::string("none")
                                                : joined(c.names);
    tls.details.push_back(std::string("the certificate presented") +
                          (tls.outcome == Outcome::kOk ? ":" : " (not accepted):"));
    tls.details.push_back("  subject:    " + c.subject);
    tls.details.push_back("  issuer:     " + c.issuer);
    tls.details.push_back("  names:      " + names);
    tls.details.push_back("  valid from: " + c.start);
    tls.details.push_back("  expires:    " + c.expire);
}

} // namespace

void tlsVerified(Step &tls, const std::string &host, const std::string &serviceAnswer,
                 const Certificate &certificate, const char *client) {
    tls.outcome = Outcome::kOk;
    tls.summary = "certificate verified for '" + host + "'" +
                  (serviceAnswer.empty() ? "" : " (the service answered '" + serviceAnswer + "')");
    certificateLines(tls, certificate, client);
}

void tlsFailed(Step &tls, const std::string &failure, const std::string &host,
               const Certificate &certificate, const CertificateProblems &problems,
               const char *client) {
    failed(tls, failure, "");
    certificateLines(tls, certificate, client);
    const Certificate &c = certificate;
    // Every problem found, the first one's next step.
    std::vector<std::string> found, next;
    if (problems.expired) {
        found.push_back("it expired on " + c.expire);
        next.push_back("the certificate expired on " + c.expire +
                       ": check this machine's clock, or have the certificate renewed");
    }
    if (problems.notYetValid) {
        found.push_back("it is valid only from " + c.start);
        next.push_back("the certificate is valid only from " + c.start +
                       ": check this machine's clock");
    }
    if (problems.dateInvalid && !problems.expired && !problems.notYetValid) {
        found.push_back("it is expired or not yet valid");
        next.push_back("the certificate is expired or not yet valid: check this machine's clock, "
                       "or have the certificate renewed");
    }
    if (problems.otherName) {
        if (c.present && c.namesShown) {
            const std::string names = joined(c.names);
            found.push_back("its names are " + (names.empty() ? "none" : names) + ", not " + host);
            next.push_back("the certificate names " + (names.empty() ? "nothing" : names) +
                           ", not " + host +
                           ": use a URI with one of those names, or have a certificate issued "
                           "for " +
                           host);
        } else {
            found.push_back("it does not name " + host);
            next.push_back("the certificate does not name " + host +
                           ": use a URI with one of its names, or have a certificate issued for " +
                           host);
        }
    }
    if (problems.untrustedIssuer) {
        found.push_back("its issuer is not trusted here");
        next.push_back(c.present && !c.issuer.empty()
                           ? "the certificate's issuer '" + c.issuer +
                                 "' is not trusted on this machine: install the issuing CA's "
                                 "certificate in the trust store, or use a certificate from a "
                                 "trusted CA"
                           : "the certificate's issuer is not trusted on this machine: install "
                             "the issuing CA's certificate in the trust store");
    }
    if (problems.listed)
        for (const auto &p : found)
            tls.details.push_back("  problem:    " + p);
    tls.nextStep = !next.empty()
                       ? next.front()
                       : "the TLS handshake failed: check that the service speaks TLS on that port";
}

} // namespace zel::transport::diagnosis
