// The diagnosis over libcurl: each transfer is set up by the client's own option steps on a
// session, connection and request made as the transport makes them (the same proxy, proxy
// credentials and their scheme, connect time-out, trust store), and stopped once the connection
// is ready (connect-only), except the probe of a proxy's answer for plain HTTP, which sends one
// HEAD request through the proxy. What libcurl did is read from what it reports: its notes on
// the proxy variables it read, the address it connected to, the heads it received and the
// certificate.
#include "transport/diagnosis.h"

#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>

#include "transport/curl/curl_objects.h"
#include "transport/curl/curl_proxy_config.h"
#include "transport/curl/curl_request_setup.h"
#include "transport/http_text.h"
#include "transport/url.h"

namespace zel::transport::diagnosis {
namespace {

using curl::Clock;
using curl::Connection;
using curl::Request;
using curl::Session;

// What libcurl reported of one transfer.
struct Observed {
    struct Head {
        long code = 0;
        std::string statusLine;
        std::vector<std::string> schemes; // of its Proxy-Authenticate lines
        std::string proxyError;           // its X-Squid-Error value: why the proxy failed
        // Counted from Observed::start. It stays -1 while the blank line that ends the head has
        // not arrived, which lets run() tell a complete answer from one cut off in the middle.
        double endMs = -1;                // when the head was complete
    };
    std::vector<std::string> notes; // libcurl's informational texts
    std::vector<Head> heads;
    // Zero point of connectedMs and endMs; transfer() sets it right before the perform call, so
    // the times of one transfer can be subtracted from each other but not from those of another.
    Clock::time_point start;
    double connectedMs = -1; // when libcurl noted the TCP connection (also to a proxy)
};

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string line(const char *data, size_t size) {
    std::string text(data, size);
    // libcurl hands over text with its line ending and without a terminating null, so the length
    // is taken from size and CR and LF are cut here. A header's blank line thereby becomes an
    // empty string, which onDebug relies on.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    return text;
}

// libcurl's notes and incoming heads; what goes out (credentials) is not kept.
int onDebug(CURL *, curl_infotype type, char *data, size_t size, void *user) {
    auto &o = *static_cast<Observed *>(user);
    if (type == CURLINFO_TEXT) {
        o.notes.push_back(line(data, size));
        if (o.connectedMs < 0 && o.notes.back().rfind("Connected to ", 0) == 0)
            o.connectedMs = msSince(o.start);
    } else if (type == CURLINFO_HEADER_IN) {
        const std::string text = line(data, size);
        if (text.rfind("HTTP/", 0) == 0) {
            Observed::Head head;
            head.statusLine = text;
            const size_t space = text.find(' ');
            if (space != std::string::npos)
                head.code = std::strtol(text.c_str() + space + 1, nullptr, 10);
            o.heads.push_back(head);
        } else if (o.heads.empty()) {
        } else if (text.empty()) {
            o.heads.back().endMs = msSince(o.start);
        } else if (text.size() > 14 && equalNoCase(text.substr(0, 14), "X-Squid-Error:")) {
            o.heads.back().proxyError = trim(text.substr(14));
        } else if (text.size() > 19 && equalNoCase(text.substr(0, 19), "Proxy-Authenticate:")) {
            const size_t begin = text.find_first_not_of(" \t", 19);
            if (begin != std::string::npos)
                o.heads.back().schemes.push_back(
                    text.substr(begin, text.find_first_of(" \t,", begin) - begin));
        }
    }
    return 0;
}

size_t discard(char *, size_t size, size_t n, void *) {
    // Any other count than the full one would make libcurl end the transfer with a write error.
    return size * n;
}

// One transfer of the request as the client sets it up.
struct Transfer {
    enum class Mode { kConnectOnly, kHead };
    CURLcode rc = CURLE_OK;
    // Filled by onDebug while the transfer runs; unlike the figures read through easy, it stays
    // valid after the next transfer.
    Observed seen;

    long number(CURLINFO info) const {
        // The 0 stands when libcurl does not fill the value in, so 0 also means "not known".
        long value = 0;
        curl_easy_getinfo(easy, info, &value);
        return value;
    }
    double ms(CURLINFO info) const {
        // Meant for the _TIME_T figures, which libcurl writes as a curl_off_t in microseconds:
        // 12500 becomes 12.5 ms. Another kind of info would write a different type through the
        // pointer.
        curl_off_t value = 0;
        curl_easy_getinfo(easy, info, &value);
        return static_cast<double>(value) / 1000.0;
    }
    std::string text(CURLINFO info) const {
        char *value = nullptr;
        curl_easy_getinfo(easy, info, &value);
        // The string belongs to the handle, so it is copied before the handle can change or go.
        return value != nullptr ? value : "";
    }
    // "client error 7: Failed to connect to ...": libcurl's own text of the failure, else the
    // text of its code.
    std::string failure(const char *errorText) const {
        // errorText is the request's one buffer, shared by its transfers, so this has to be called
        // before another transfer is run on the request.
        std::string out = "client error " + std::to_string(static_cast<int>(rc));
        out += errorText[0] != '\0' ? std::string(": ") + errorText
                                    : std::string(" (") + curl_easy_strerror(rc) + ")";
        const long osError = number(CURLINFO_OS_ERRNO);
        if (osError != 0)
            out += " [system error " + std::to_string(osError) + ": " +
                   std::strerror(static_cast<int>(osError)) + "]";
        return out;
    }
    // Borrowed from the request, which Diagnosis cleans up; a copy of Transfer shares it. Read
    // figures through it only until the next transfer() call, and it stays null when no handle
    // could be prepared.
    CURL *easy = nullptr;
};

std::string schemesOf(const Observed::Head &head) {
    if (head.schemes.empty())
        return "no scheme";
    std::string out;
    for (const auto &s : head.schemes)
        out += (out.empty() ? "" : ", ") + s;
    return out;
}

// The session, connection and request of the transport's first send for the input.
class Diagnosis {
public:
    explicit Diagnosis(const Input &input)
        : in_(input), connection_(&session_), request_(&connection_) {
        splitUrl(input.uri.c_str(), parts_);
        secure_ = parts_.scheme == inet::kSchemeHttps;
        host_ = bareHost(parts_.host);
        session_.accessType = input.hasProxy ? inet::kOpenTypeProxy : inet::kOpenTypePreconfig;
        if (input.hasProxy) {
            session_.proxy = "http://" + authority(input.proxy.host, input.proxy.port);
            // The diagnosis meets the proxy as a first request does, whatever the process knows.
            session_.proxySchemeAsked = true;
            session_.hasProxyUser = input.proxy.hasUser;
            session_.hasProxyPassword = input.proxy.hasPassword;
            session_.proxyUser = input.proxy.user;
            session_.proxyPassword = input.proxy.password;
        }
        if (input.options.connectTimeoutMs != 0)
            session_.connectMs = input.options.connectTimeoutMs;
        if (input.connectTimeoutSet)
            session_.connectMs = input.connectTimeoutMs;
        connection_.host = parts_.host;
        connection_.port = parts_.port;
        request_.verb = "POST";
        request_.object = parts_.path;
        request_.flags = inet::kFlagKeepConnection | (secure_ ? inet::kFlagSecure : 0);
    }
    ~Diagnosis() {
        if (request_.easy != nullptr)
            curl_easy_cleanup(request_.easy);
        curl_slist_free_all(request_.proxyHeaderList);
    }
    Diagnosis(const Diagnosis &) = delete;
    Diagnosis &operator=(const Diagnosis &) = delete;

    Result run();

private:
    // A transfer of the request, set up by the client's steps; with verify false the
    // certificate is fetched as presented, unverified.
    Transfer transfer(Transfer::Mode mode, bool verify = true) {
        Transfer t;
        if (request_.easy == nullptr)
            request_.easy = curl_easy_init();
        curl::TransferSetUp setUp(request_, in_.options);
        if (request_.easy == nullptr || !setUp.freshHandle()) {
            t.rc = CURLE_OUT_OF_MEMORY;
            return t;
        }
        setUp.buildUrl();
        setUp.setTransfer();
        setUp.setRedirects();
        setUp.setTls();
        setUp.setProxy();
        setUp.withoutFirstConnectLine();
        setUp.setCredentials();
        setUp.setHeaders();
        t.easy = request_.easy;
        if (!setUp.ok()) {
            t.rc = CURLE_OUT_OF_MEMORY;
            return t;
        }
        CURL *e = t.easy;
        curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, onDebug);
        curl_easy_setopt(e, CURLOPT_DEBUGDATA, &t.seen);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, discard);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(e, CURLOPT_CERTINFO, 1L);
        // A stalled proxy answer ends with the receive time-out after the connect one.
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(session_.connectMs) +
                             static_cast<long>(session_.receiveMs));
        if (mode == Transfer::Mode::kConnectOnly)
            curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
        else
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        if (!verify) {
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        t.seen.start = Clock::now();
        t.rc = curl_easy_perform(e);
        // What libcurl notes later (closing the connection with the handle) has no reader.
        curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, nullptr);
        curl_easy_setopt(e, CURLOPT_DEBUGDATA, nullptr);
        return t;
    }

    // The transfer, once more with the scheme the proxy asked for when its 407 named one the
    // credentials answer and the first attempt did not use, as the client resends.
    Transfer answered(Transfer::Mode mode, std::vector<Observed::Head> &earlier) {
        Transfer t = transfer(mode);
        // The order of the tests matters: learnProxySchemes() acts on the request and is reached
        // only after a final 407. There is at most one repeat, so a second 407 is returned to the
        // caller as a refusal.
        if (!t.seen.heads.empty() && t.seen.heads.back().code == 407 &&
            curl::learnProxySchemes(request_)) {
            // Saved before t is overwritten, to let run() say what the proxy first asked for.
            // Without a repeat, earlier is left as it was, so the caller has to pass it empty.
            earlier = t.seen.heads;
            t = transfer(mode);
        }
        return t;
    }

    void proxyInUse(const Transfer &t, Step &step);
    void resolution(const Transfer &t, Step &step);
    bool tcpConnect(const Transfer &t, Step &step);
    void tls(const Transfer &t, Step &step, double from);

    // The system's proxy library chose a proxy.
    bool systemProxy() const {
        return session_.systemList && session_.systemIndex < session_.systemProxies.size() &&
               !session_.systemProxies[session_.systemIndex].empty();
    }
    bool viaProxy() const { return in_.hasProxy || !envProxyNote_.empty() || systemProxy(); }
    // The credentials sent to the proxy: those of ProxyDetails, else of the proxy variable.
    ProxyCredentials credentials(const std::vector<Observed::Head> &earlier) const {
        ProxyCredentials c;
        c.configured = in_.hasProxy ? in_.proxy.hasUser || in_.proxy.hasPassword
                                    : envProxyNote_.find('@') != std::string::npos;
        c.fromDetails = in_.hasProxy;
        c.hasUser = in_.proxy.hasUser;
        c.user = in_.proxy.user;
        c.variableMayHold = true;
        if (!earlier.empty())
            c.askedFirst = schemesOf(earlier.back());
        return c;
    }

    // A reference, so the input must outlive this object; diagnose() keeps both within one call.
    const Input &in_;
    UrlParts parts_;
    bool secure_ = false;
    std::string host_; // without brackets
    // The order of these three is needed: the connection is built with the session's address and
    // the request with the connection's. They are destroyed in reverse, so neither pointer
    // outlasts its target.
    Session session_;
    Connection connection_;
    Request request_;
    std::string envProxyNote_; // libcurl's note on the proxy variable it took
    std::string noProxyNote_;  // its note on no_proxy
    // Filled by resolution() from libcurl's "Connected to" note; both stay empty when no
    // connection was made.
    std::string connectedName, connectedIp;
    long connectedPort = 0;
};

// The quoted value of a note "Uses proxy env variable NAME == 'VALUE'".
std::string variableOf(const std::string &note) {
    const std::string prefix = "Uses proxy env variable ";
    return note.substr(prefix.size(), note.find(' ', prefix.size()) - prefix.size());
}

void Diagnosis::proxyInUse(const Transfer &t, Step &step) {
    step.outcome = Outcome::kOk;
    for (const std::string &note : t.seen.notes) {
        if (note.rfind("Uses proxy env variable ", 0) != 0)
            continue;
        const std::string name = variableOf(note);
        if (equalNoCase(name, "no_proxy"))
            noProxyNote_ = note.substr(std::strlen("Uses proxy env variable "));
        else
            envProxyNote_ = note.substr(std::strlen("Uses proxy env variable "));
    }
    const ProxyDecision &d = session_.decision;
    using Source = ProxyDecision::Source;
    if (in_.hasProxy) {
        step.summary = explicitProxySummary(in_.proxy);
    } else if (!envProxyNote_.empty()) {
        step.summary = "from the environment: " + envProxyNote_;
    } else if (d.source == Source::Environment) {
        step.summary = "direct: no ProxyDetails, and libcurl took no proxy variable";
        if (!noProxyNote_.empty())
            step.summary += " (it read " + noProxyNote_ + ")";
    } else if (d.source == Source::Failed) {
        proxySettingsUnreadable(step, "direct: no ProxyDetails, and libcurl took no proxy "
                                      "variable; the system's proxy settings could not be read: " +
                                          d.failure);
    } else if (d.source == Source::None) {
        step.summary =
            "direct: no ProxyDetails, and libcurl took no proxy variable; " + d.sourceText;
    } else {
        step.summary =
            (systemProxy() ? session_.systemProxies[session_.systemIndex] : std::string("direct")) +
            " from " + d.sourceText;
        if (!d.pacAnswer.empty())
            step.summary += ", which answered '" + d.pacAnswer + "'";
        if (session_.systemProxies.size() > 1) {
            std::string list;
            for (const std::string &entry : session_.systemProxies)
                list += (list.empty() ? "" : ", then ") + (entry.empty() ? "DIRECT" : entry);
            step.details.push_back("tried in this order when a connect fails: " + list);
        }
        if (!d.ignoreHosts.empty())
            step.details.push_back("hosts the settings reach directly: " + d.ignoreHosts);
    }
    for (const std::string &skipped : d.skipped)
        step.details.push_back("not used: " + skipped);
    for (const std::string &ignored : d.ignored)
        step.details.push_back("ignored: " + ignored);
    if (d.lookupMs >= 0)
        step.milliseconds = d.lookupMs;
    // A proxy URL that libcurl cannot use ends here.
    const char *errorText = request_.errorText;
    if (t.rc == CURLE_COULDNT_RESOLVE_PROXY &&
        std::strncmp(errorText, "Could not resolve", 17) != 0) {
        proxyUrlUnusable(step, t.failure(errorText));
    }
}

std::vector<std::string> addressesOf(const std::string &name) {
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0)
        return {};
    std::vector<std::string> seen;
    for (const struct addrinfo *a = list; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void *raw = a->ai_family == AF_INET6
                              ? static_cast<const void *>(
                                    &reinterpret_cast<const sockaddr_in6 *>(a->ai_addr)->sin6_addr)
                              : static_cast<const void *>(
                                    &reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr);
        if (::inet_ntop(a->ai_family, raw, text, sizeof text) != nullptr)
            seen.emplace_back(text);
    }
    ::freeaddrinfo(list);
    return seen;
}

void Diagnosis::resolution(const Transfer &t, Step &step) {
    // "Connected to NAME (IP) port P (#0)": the host libcurl went to first.
    for (const std::string &note : t.seen.notes) {
        if (note.rfind("Connected to ", 0) != 0)
            continue;
        const size_t open = note.find(" (", 13), close = note.find(") port ", 13);
        if (open == std::string::npos || close == std::string::npos)
            continue;
        connectedName = note.substr(13, open - 13);
        connectedIp = note.substr(open + 2, close - open - 2);
    }
    connectedPort = t.number(CURLINFO_PRIMARY_PORT);
    step.milliseconds = t.ms(CURLINFO_NAMELOOKUP_TIME_T);
    const std::string name =
        bareHost(!connectedName.empty() ? connectedName : (in_.hasProxy ? in_.proxy.host : host_));
    if (t.rc == CURLE_COULDNT_RESOLVE_HOST || t.rc == CURLE_COULDNT_RESOLVE_PROXY) {
        step.milliseconds = msSince(t.seen.start);
        // libcurl's text names the host.
        notResolved(step, t.rc == CURLE_COULDNT_RESOLVE_PROXY, "", t.failure(request_.errorText));
        return;
    }
    const std::vector<std::string> all = addressesOf(name);
    resolved(step, viaProxy(), name, all.empty() ? std::vector<std::string>{connectedIp} : all);
}

bool Diagnosis::tcpConnect(const Transfer &t, Step &step) {
    if (t.seen.connectedMs < 0 && t.rc != CURLE_OK) {
        // Where it tried: the proxy of ProxyDetails, the last address libcurl noted
        // ("  Trying 127.0.0.1:80..."), or the service.
        std::string host = in_.hasProxy ? in_.proxy.host : host_;
        int port = in_.hasProxy ? in_.proxy.port : parts_.port;
        for (const std::string &note : t.seen.notes) {
            if (in_.hasProxy || note.rfind("  Trying ", 0) != 0)
                continue;
            const std::string tried =
                note.substr(9, note.rfind("...") == std::string::npos ? std::string::npos
                                                                      : note.rfind("...") - 9);
            const size_t colon = tried.rfind(':');
            host = tried.substr(0, colon);
            port = colon == std::string::npos ? 0 : std::atoi(tried.c_str() + colon + 1);
        }
        step.milliseconds = msSince(t.seen.start);
        const long os = t.number(CURLINFO_OS_ERRNO);
        notConnected(step, viaProxy(), host, port, t.failure(request_.errorText),
                     os == ECONNREFUSED                 ? ConnectFailure::kRefused
                     : t.rc == CURLE_OPERATION_TIMEDOUT ? ConnectFailure::kTimedOut
                                                        : ConnectFailure::kOther,
                     session_.connectMs);
        return false;
    }
    step.milliseconds = t.seen.connectedMs - t.ms(CURLINFO_NAMELOOKUP_TIME_T);
    connected(step, viaProxy(), t.text(CURLINFO_PRIMARY_IP),
              static_cast<int>(t.number(CURLINFO_PRIMARY_PORT)), session_.connectMs);
    return true;
}

// The fields of the first certificate of libcurl's certificate information.
struct CurlCertificate {
    std::string subject, issuer, start, expire, names;
    bool present = false;
};

CurlCertificate certificateOf(CURL *easy) {
    CurlCertificate c;
    struct curl_certinfo *info = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
        info->num_of_certs < 1)
        return c;
    c.present = true;
    const struct {
        const char *field;
        std::string CurlCertificate::*into;
    } kFields[] = {{"Subject:", &CurlCertificate::subject},
                   {"Issuer:", &CurlCertificate::issuer},
                   {"Start date:", &CurlCertificate::start},
                   {"Expire date:", &CurlCertificate::expire},
                   {"X509v3 Subject Alternative Name:", &CurlCertificate::names}};
    for (const curl_slist *s = info->certinfo[0]; s != nullptr; s = s->next)
        for (const auto &f : kFields)
            if (std::strncmp(s->data, f.field, std::strlen(f.field)) == 0)
                c.*f.into = trim(std::string(s->data + std::strlen(f.field)));
    return c;
}

// "Jan  1 00:00:00 2021 GMT" as seconds since the epoch; -1 when it does not read.
long long whenOf(const std::string &date) {
    struct tm t = {};
    // Parsing stops after the year and leaves "GMT" unread. The fields are therefore converted by
    // timegm, which takes them as UTC whatever the machine's time zone: the date above gives
    // 1609459200.
    if (::strptime(date.c_str(), "%b %d %H:%M:%S %Y", &t) == nullptr)
        return -1;
    return static_cast<long long>(::timegm(&t));
}

// The names of a subjectAltName field ("DNS:a, IP Address:127.0.0.1") as "a, 127.0.0.1".
std::vector<std::string> namesOf(const CurlCertificate &c) {
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < c.names.size()) {
        size_t end = c.names.find(',', pos);
        std::string entry = trim(c.names.substr(pos, end == std::string::npos ? end : end - pos));
        pos = end == std::string::npos ? c.names.size() : end + 1;
        const size_t colon = entry.find(':');
        if (colon != std::string::npos)
            names.push_back(trim(entry.substr(colon + 1)));
    }
    if (names.empty()) {
        // The subject's common name, written "CN=x" or "CN = x".
        const size_t cn = c.subject.find("CN");
        const size_t equals = cn == std::string::npos ? cn : c.subject.find('=', cn);
        if (equals != std::string::npos)
            names.push_back(
                trim(c.subject.substr(equals + 1, c.subject.find(',', equals) - equals - 1)));
    }
    return names;
}

bool nameMatches(const std::string &pattern, const std::string &host) {
    if (equalNoCase(pattern, host))
        return true;
    // Addresses by their bytes ("0:0:0:0:0:0:0:1" is "::1").
    for (int family : {AF_INET, AF_INET6}) {
        // Zero-filled so that comparing all 16 bytes also works for IPv4, which writes only the
        // first 4.
        unsigned char a[16] = {}, b[16] = {};
        if (::inet_pton(family, pattern.c_str(), a) == 1 &&
            ::inet_pton(family, host.c_str(), b) == 1)
            return std::memcmp(a, b, sizeof a) == 0;
    }
    if (pattern.rfind("*.", 0) != 0)
        return false;
    // The '*' stands for exactly one label. "*.example.com" matches "a.example.com", as both leave
    // ".example.com"; "a.b.example.com" leaves ".b.example.com" and "example.com" leaves ".com",
    // so neither matches.
    const size_t dot = host.find('.');
    return dot != std::string::npos && equalNoCase(pattern.substr(1), host.substr(dot));
}

void Diagnosis::tls(const Transfer &t, Step &step, double from) {
    CurlCertificate seen = certificateOf(t.easy);
    long verify = 0;
    // libcurl's text of the failure, read before the next transfer clears it.
    const std::string failure = t.rc != CURLE_OK ? t.failure(request_.errorText) : "";
    const double failedAfter = msSince(t.seen.start) - from;
    if (t.rc != CURLE_OK) {
        // The certificate as presented, fetched once more without verification (on a fresh
        // handle: t's goes).
        verify = t.number(CURLINFO_SSL_VERIFYRESULT);
        Transfer again = transfer(Transfer::Mode::kConnectOnly, false);
        if (again.easy != nullptr)
            seen = certificateOf(again.easy);
    }
    Certificate cert;
    cert.present = seen.present;
    cert.subject = seen.subject;
    cert.issuer = seen.issuer;
    cert.start = seen.start;
    cert.expire = seen.expire;
    if (seen.present)
        cert.names = namesOf(seen);
    if (t.rc == CURLE_OK) {
        step.milliseconds = t.ms(CURLINFO_APPCONNECT_TIME_T) - from;
        tlsVerified(step, host_, "", cert, "libcurl");
        return;
    }
    step.milliseconds = failedAfter;
    CertificateProblems problems;
    if (cert.present) {
        problems.listed = true;
        const long long now = static_cast<long long>(std::time(nullptr));
        const long long expires = whenOf(cert.expire), starts = whenOf(cert.start);
        problems.expired = expires >= 0 && now > expires;
        problems.notYetValid = starts >= 0 && now < starts;
        problems.otherName =
            std::none_of(cert.names.begin(), cert.names.end(),
                         [&](const std::string &n) { return nameMatches(n, host_); });
        // The TLS library's codes for an issuer that is not trusted here.
        problems.untrustedIssuer =
            verify == 2 || verify == 18 || verify == 19 || verify == 20 || verify == 21;
    }
    tlsFailed(step, failure, host_, cert, problems, "libcurl");
}

Result Diagnosis::run() {
    Result result;
    result.connectTimeoutMs = session_.connectMs;
    result.proxyKnown = true;
    // The proxy as the client decides it at a session's first send.
    if (in_.beforeWait && !in_.hasProxy)
        in_.beforeWait(kProxyInUse, session_.connectMs);
    curl::decideSession(session_, in_.options, in_.uri, session_.connectMs);
    // curl reads the proxy variables itself and says which it took.
    session_.proxyVariables = curl::ProxyVariables{};
    result.proxyDecision = session_.decision;
    Step *steps = result.steps;
    if (in_.beforeWait)
        in_.beforeWait(kTcpConnect, session_.connectMs + session_.receiveMs);
    std::vector<Observed::Head> earlier;
    Transfer t = answered(Transfer::Mode::kConnectOnly, earlier);
    // A list from the system's settings goes on to its next entry when a connect fails, as
    // the client's sends do.
    std::vector<std::string> passedOver;
    while (session_.systemList && session_.systemIndex + 1 < session_.systemProxies.size() &&
           t.seen.connectedMs < 0 &&
           (t.rc == CURLE_COULDNT_CONNECT || t.rc == CURLE_COULDNT_RESOLVE_PROXY ||
            t.rc == CURLE_COULDNT_RESOLVE_HOST || t.rc == CURLE_OPERATION_TIMEDOUT)) {
        const std::string &entry = session_.systemProxies[session_.systemIndex];
        passedOver.push_back((entry.empty() ? std::string("DIRECT") : entry) + ": " +
                             t.failure(request_.errorText) + "; the next entry was tried");
        ++session_.systemIndex;
        earlier.clear();
        t = answered(Transfer::Mode::kConnectOnly, earlier);
    }

    proxyInUse(t, steps[kProxyInUse]);
    for (const std::string &line : passedOver)
        steps[kProxyInUse].details.push_back("connect failed: " + line);
    if (steps[kProxyInUse].outcome != Outcome::kOk)
        return result;
    resolution(t, steps[kResolution]);
    if (steps[kResolution].outcome != Outcome::kOk)
        return result;
    if (!tcpConnect(t, steps[kTcpConnect]))
        return result;
    if (viaProxy())
        result.proxyAuthority = authority(t.text(CURLINFO_PRIMARY_IP),
                                          static_cast<int>(t.number(CURLINFO_PRIMARY_PORT)));

    Step &auth = steps[kProxyAuthentication];
    Step &tunnel = steps[kProxyTunnel];
    double tlsFrom = t.seen.connectedMs;
    if (!viaProxy()) {
        noProxy(auth, tunnel);
    } else {
        const Transfer *answer = &t;
        Transfer head;
        if (!secure_) {
            plainHttpTunnel(tunnel);
            // The proxy's answer to a request it is to forward: a HEAD for the endpoint.
            earlier.clear();
            head = answered(Transfer::Mode::kHead, earlier);
            answer = &head;
        }
        const std::vector<Observed::Head> &heads = answer->seen.heads;
        if (heads.empty()) {
            Step &failed = secure_ ? tunnel : auth;
            failed.milliseconds = msSince(answer->seen.start);
            proxyGaveNoAnswer(failed, answer->failure(request_.errorText));
            return result;
        }
        const Observed::Head &last = heads.back();
        auth.milliseconds = last.endMs - answer->seen.connectedMs;
        if (last.code == 407) {
            proxyRefused(auth, last.statusLine, schemesOf(last), credentials(earlier));
            return result;
        }
        proxyAccepted(auth, credentials(earlier), secure_ ? "" : last.statusLine);
        const std::string object = authority(host_, parts_.port);
        // The proxy's own failure, not the service's answer: the proxy does not get through
        // to the service.
        const std::string reach = proxyCannotReach(last.code, last.proxyError, object);
        if (!secure_) {
            if (!reach.empty()) {
                forwardFailed(tunnel, reach, last.statusLine, last.proxyError, object);
                return result;
            }
        } else {
            tunnel.milliseconds = last.endMs - t.seen.connectedMs;
            tlsFrom = last.endMs;
            if (last.code < 200 || last.code > 299) {
                tunnelRefused(tunnel, object, last.statusLine, "", reach, last.proxyError);
                return result;
            }
            if (t.rc != CURLE_OK && last.endMs < 0) {
                tunnelBroken(tunnel, object, t.failure(request_.errorText));
                return result;
            }
            tunnelOpened(tunnel, object, last.statusLine, "libcurl");
        }
    }
    if (!secure_) {
        plainHttpTls(steps[kTls]);
        return result;
    }
    tls(t, steps[kTls], tlsFrom);
    return result;
}

} // namespace

Result diagnose(const Input &input) {
    // The temporary lives until run() has returned its Result, and its destructor then releases
    // the handle and with it the connection.
    return Diagnosis(input).run();
}

} // namespace zel::transport::diagnosis
