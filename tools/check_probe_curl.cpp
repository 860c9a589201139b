// The network steps of `zelcomms check` over libcurl, each transfer set up as
// the library's libcurl client sets up a request: the same proxy, proxy
// credentials, connect time-out and certificate verification. Every transfer
// stops once the connection is ready (CURLOPT_CONNECT_ONLY), except the probe
// of a proxy's authentication for plain HTTP, which sends one HEAD request
// through the proxy.
#include "tools/check_probe.h"

#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

namespace zelcli::check {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a step cannot bend the result. The
// value is a fractional count of milliseconds, the unit of StepResult and of the libcurl timings
// below.
double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string lower(std::string text) {
    // The cast to unsigned char is required: std::tolower has undefined behaviour for a negative
    // value other than EOF, which a plain char from 0x80 up can be.
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Treats a variable that is set but empty like an unset one, so systemProxyFor moves on to the
// next name in its list. The pointer refers to the process environment and is not to be freed or
// kept across a setenv.
const char *variable(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

std::string percentDecoded(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape needs two hex digits after the '%'; anything else is copied unchanged. "a%40b"
        // becomes "a@b", while "50%" and "%zz" stay as they are, so decoding has no failure
        // result.
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A host as written in a URL: brackets around an IPv6 literal.
std::string urlHost(const std::string &host) {
    // A colon can stand in a literal IPv6 address but not in a host name or an IPv4 address, so it
    // decides the case: "::1" becomes "[::1]". The host must come without brackets, or it would
    // get a second pair.
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Splits a proxy URL as curl reads one: [scheme://][user[:password]@]host[:port][/...],
// http without a scheme, port 1080 (443 for https) without one.
bool splitProxyUrl(const std::string &url, ProxyChoice &proxy) {
    std::string rest = url;
    size_t sep = rest.find("://");
    proxy.scheme = "http";
    std::string shownPrefix;
    // The scheme is lowered for the comparisons made later, whereas shownPrefix keeps the spelling
    // of the setting, so that messages show what was configured.
    if (sep != std::string::npos) {
        proxy.scheme = lower(rest.substr(0, sep));
        rest = rest.substr(sep + 3);
        shownPrefix = url.substr(0, sep + 3);
    }
    size_t end = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, end);
    std::string shownAuthority = authority;
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string userinfo = authority.substr(0, at);
        size_t colon = userinfo.find(':');
        proxy.user = percentDecoded(userinfo.substr(0, colon));
        if (colon != std::string::npos) {
            proxy.hasPassword = true;
            proxy.password = percentDecoded(userinfo.substr(colon + 1));
            // Built from the undecoded text, so escapes in the user name stay as written; with
            // "u:secret@proxy:8080" the shown authority is "u:***@proxy:8080". A user name without
            // a colon leaves the authority as it was.
            shownAuthority = userinfo.substr(0, colon) + ":***" + authority.substr(at);
        }
        authority = authority.substr(at + 1);
    }
    // Set before the host and port checks that can return false, because systemProxyFor quotes
    // shownUrl in its message about a URL that cannot be used.
    proxy.shownUrl =
        shownPrefix + shownAuthority + (end == std::string::npos ? "" : rest.substr(end));
    std::string port;
    // A bracketed host may hold colons, so its port is looked for after the ']' only: "[::1]:3128"
    // gives host "::1" and port "3128". Text other than ":port" after the bracket makes the URL
    // invalid.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        proxy.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return false;
            port = authority.substr(close + 2);
        }
    } else {
        size_t colon = authority.rfind(':');
        proxy.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            port = authority.substr(colon + 1);
    }
    if (proxy.host.empty())
        return false;
    // The default also holds when the authority ends in a bare colon, since port is then empty.
    // The limit of five digits keeps strtol far from overflow, and the range check that follows
    // turns away 0 and values such as 70000.
    long number = proxy.scheme == "https" ? 443 : 1080;
    if (!port.empty()) {
        if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5)
            return false;
        number = std::strtol(port.c_str(), nullptr, 10);
    }
    if (number <= 0 || number > 65535)
        return false;
    proxy.port = static_cast<std::uint16_t>(number);
    return true;
}

// An address with a prefix length ("127.0.0.0/8", "::1/128") contains `host`.
bool inRange(const std::string &host, const std::string &entry) {
    size_t slash = entry.find('/');
    std::string network = entry.substr(0, slash);
    unsigned char a[16] = {}, b[16] = {};
    // The host alone decides the address family. A host name, or a network of the other family,
    // fails inet_pton and yields false, which sends bypassed on to its comparison of names.
    int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    if (inet_pton(family, host.c_str(), a) != 1 || inet_pton(family, network.c_str(), b) != 1)
        return false;
    const int width = family == AF_INET6 ? 128 : 32;
    // Without a slash the full width is compared, so a plain address matches itself, however it is
    // spelled: "::1" equals "0:0:0:0:0:0:0:1".
    int bits = width;
    if (slash != std::string::npos) {
        bits = std::atoi(entry.c_str() + slash + 1);
        if (bits < 0 || bits > width)
            return false;
    }
    for (int i = 0; i < bits; ++i) {
        const int byte = i / 8, mask = 0x80 >> (i % 8);
        if ((a[byte] & mask) != (b[byte] & mask))
            return false;
    }
    return true;
}

// curl's no_proxy rules: "*" is every host; otherwise entries separated by
// commas or blanks, a name matching itself and the names below it (a leading
// dot changes nothing), an address itself or, with "/bits", its range.
bool bypassed(const std::string &list, const std::string &host, std::string &matched) {
    // Both sides are lowered, as host names do not depend on case. The caller should read
    // `matched` only after a true result, because it is overwritten for each entry tried.
    const std::string name = lower(host);
    size_t pos = 0;
    while (pos < list.size()) {
        // Each separator ends an entry, so "a, b" yields "a", an empty entry between comma and
        // blank, and "b"; the empty one is skipped. Moving pos before the checks keeps `continue`
        // from looping on the same entry.
        size_t end = list.find_first_of(", \t", pos);
        std::string entry = lower(list.substr(pos, end == std::string::npos ? end : end - pos));
        pos = end == std::string::npos ? list.size() : end + 1;
        if (entry.empty())
            continue;
        // Recorded before the brackets and the leading dot are removed, so the note in
        // systemProxyFor shows the entry as it stands in the list, apart from its case.
        matched = entry;
        if (entry == "*")
            return true;
        if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
            entry = entry.substr(1, entry.size() - 2);
        if (inRange(name, entry))
            return true;
        if (entry.front() == '.')
            entry.erase(0, 1);
        // The dot before the suffix keeps the match on a label boundary. For entry "example.org",
        // "api.example.org" has '.' at index 15 - 11 - 1 = 3 and matches; "myexample.org" has 'y'
        // at index 1 and does not.
        if (name == entry || (name.size() > entry.size() &&
                              name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
                              name[name.size() - entry.size() - 1] == '.'))
            return true;
    }
    return false;
}

// --- one libcurl transfer ---------------------------------------------------

struct Transfer {
    struct Answer {
        long code = 0;
        std::string statusLine;
        std::vector<std::string> offeredSchemes; // of Proxy-Authenticate lines
    };

    // Sets the options shared by all probes; the callers add their own before perform. The handle
    // holds pointers to errorBuffer and to this object, so a Transfer must stay at one address for
    // its whole life, which is why copying is deleted and proxiedTransfer returns it through a
    // unique_ptr.
    explicit Transfer(const ProbeInput &input) : easy(curl_easy_init()) {
        if (easy == nullptr)
            return;
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(input.connectTimeoutMs));
        // Far beyond the connect time-out; only a stalled proxy answer meets it.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(input.connectTimeoutMs) + 30000L);
        // Both empty strings are deliberate: libcurl would otherwise read the proxy variables of
        // the environment by itself. With them the transfer goes direct until throughProxy names a
        // proxy, and a no_proxy list cannot override that choice, which systemProxyFor has already
        // made.
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!input.trustAnchorFile.empty())
            curl_easy_setopt(easy, CURLOPT_CAINFO, input.trustAnchorFile.c_str());
        // Also the heads of a proxy's answers to CONNECT come here.
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    }
    ~Transfer() {
        if (easy != nullptr)
            curl_easy_cleanup(easy);
    }
    Transfer(const Transfer &) = delete;
    Transfer &operator=(const Transfer &) = delete;

    // The proxy of the probe; with ProxyDetails its user and password, answered
    // with `schemes` (curl's mask).
    void throughProxy(const ProxyChoice &proxy, unsigned long schemes) {
        // For kNone and kSystem the empty proxy set by the constructor stays, so the transfer
        // connects directly. For kEnvironment the credentials, if any, are part of the URL; only
        // kExplicit passes them separately, and only there does `schemes` have an effect.
        if (proxy.source != ProxyChoice::Source::kExplicit &&
            proxy.source != ProxyChoice::Source::kEnvironment)
            return;
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy.url.c_str());
        if (proxy.source == ProxyChoice::Source::kExplicit) {
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
            curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(schemes));
        }
    }

    CURLcode perform(const std::string &url) {
        if (easy == nullptr)
            return CURLE_OUT_OF_MEMORY;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        // Taken right before the transfer, so that lastAnswerMs and libcurl's own timings, which
        // count from the start of the transfer, can be subtracted from one another.
        start = Clock::now();
        return curl_easy_perform(easy);
    }

    // "client error 7 (Couldn't connect to server): Failed to connect to ..."
    std::string failure(CURLcode rc) const {
        // Appends what is known, from general to specific: the code with its standard text, the
        // detail libcurl wrote to errorBuffer, and the operating system's error number if one was
        // recorded. Call it on the Transfer that failed, since the last two belong to its handle.
        std::string text = "client error " + std::to_string(static_cast<int>(rc)) + " (" +
                           curl_easy_strerror(rc) + ")";
        if (errorBuffer[0] != '\0')
            text += std::string(": ") + errorBuffer;
        long osError = 0;
        if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0)
            text += " [system error " + std::to_string(osError) + ": " +
                    std::strerror(static_cast<int>(osError)) + "]";
        return text;
    }

    // Returns milliseconds: the CURLINFO_..._TIME_T values are in microseconds, so 1500 gives 1.5.
    // Pass only infos of that type, because libcurl writes a curl_off_t through the pointer. The
    // value remains 0 when the query fails.
    double seconds(CURLINFO info) const {
        curl_off_t value = 0;
        curl_easy_getinfo(easy, info, &value);
        return static_cast<double>(value) / 1000.0;
    }

    // For infos of type long only, as libcurl writes through the pointer according to the info's
    // type. A code that was not received reads as 0, which probeConnection uses to tell a missing
    // answer from an error status.
    long number(CURLINFO info) const {
        long value = 0;
        curl_easy_getinfo(easy, info, &value);
        return value;
    }

    // Subject, issuer and validity of the server's certificate, when the
    // handshake got that far.
    std::vector<std::string> certificate() const {
        std::vector<std::string> lines;
        struct curl_certinfo *info = nullptr;
        // The list is filled only when CURLOPT_CERTINFO was set before the transfer. It belongs to
        // the handle, so the texts are copied and the returned lines may outlive the Transfer.
        if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
            info->num_of_certs < 1)
            return lines;
        static const struct {
            const char *field;
            const char *label;
        } kFields[] = {{"Subject:", "subject:    "},
                       {"Issuer:", "issuer:     "},
                       {"Start date:", "valid from: "},
                       {"Expire date:", "expires:    "}};
        // The outer loop runs over the fields, so the lines come out in the order of the table
        // whatever order libcurl lists them in. Entry 0 is the server's own certificate; the rest
        // of the chain is not shown.
        for (const auto &f : kFields)
            for (const curl_slist *s = info->certinfo[0]; s != nullptr; s = s->next)
                if (std::strncmp(s->data, f.field, std::strlen(f.field)) == 0)
                    lines.push_back(f.label + std::string(s->data + std::strlen(f.field)));
        return lines;
    }

    CURL *easy;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Clock::time_point start;
    std::vector<Answer> answers; // the heads received: a proxy's answers to CONNECT, the HEAD's
    double lastAnswerMs = -1;    // when the last answer's head was complete

private:
    void headerLine(const char *data, size_t size) {
        // Builds `answers` from single header lines. A status line opens a new Answer, later
        // Proxy-Authenticate lines go to the newest one, and the empty line that ends a head
        // stamps the time. Several heads can arrive in one transfer, so lastAnswerMs ends up as
        // the time of the last.
        std::string line(data, size);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        if (line.rfind("HTTP/", 0) == 0) {
            Answer a;
            a.statusLine = line;
            size_t space = line.find(' ');
            // Reads the number after the first blank: "HTTP/1.1 407 Proxy Authentication Required"
            // gives 407. A status line without a blank keeps code 0.
            if (space != std::string::npos)
                a.code = std::strtol(line.c_str() + space + 1, nullptr, 10);
            answers.push_back(a);
        } else if (line.empty()) {
            lastAnswerMs = millisecondsSince(start);
        } else if (!answers.empty() && lower(line).rfind("proxy-authenticate:", 0) == 0) {
            // 19 is the length of "proxy-authenticate:". Only the first word of the value is kept,
            // so "Proxy-Authenticate: Digest realm=..." adds "Digest", in the proxy's own
            // spelling; answeredScheme lowers it for its comparison.
            size_t begin = line.find_first_not_of(" \t", 19);
            if (begin != std::string::npos) {
                size_t end = line.find_first_of(" \t,", begin);
                answers.back().offeredSchemes.push_back(line.substr(begin, end - begin));
            }
        }
    }

    // Static because libcurl calls it through a plain C function pointer; `self` is the
    // CURLOPT_HEADERDATA value. It must return the full byte count, as libcurl takes any other
    // number for an error and ends the transfer.
    static size_t onHeader(char *data, size_t size, size_t count, void *self) {
        static_cast<Transfer *>(self)->headerLine(data, size * count);
        return size * count;
    }
};

// The one scheme of a proxy's 407 that the library's client answers with the
// configured user name and password: the strongest of Digest, NTLM and Basic,
// Negotiate only when none of those is offered; 0 when none is.
unsigned long answeredScheme(const Transfer::Answer &answer) {
    // Works in two passes: the first collects the offered schemes that the table knows, the second
    // returns the first table row among them. The table's order is therefore the order of
    // preference: an offer of Basic and NTLM gives NTLM, however the proxy lists them.
    unsigned long offered = 0;
    static const struct {
        const char *name;
        unsigned long scheme;
    } kSchemes[] = {{"digest", CURLAUTH_DIGEST},
                    {"ntlm", CURLAUTH_NTLM},
                    {"basic", CURLAUTH_BASIC},
                    {"negotiate", CURLAUTH_NEGOTIATE}};
    for (const std::string &name : answer.offeredSchemes)
        for (const auto &s : kSchemes)
            if (lower(name) == s.name)
                offered |= s.scheme;
    for (const auto &s : kSchemes)
        if (offered & s.scheme)
            return s.scheme;
    return 0;
}

// A transfer through the proxy as the library's client makes one: Basic with
// the first request; when the proxy's 407 asks for another scheme it answers,
// once more with that one (the answers of both attempts are kept, in order).
std::unique_ptr<Transfer> proxiedTransfer(const ProbeInput &input,
                                          const std::function<void(Transfer &)> &setUp,
                                          const std::string &url, CURLcode &rc) {
    auto t = std::make_unique<Transfer>(input);
    t->throughProxy(input.proxy, CURLAUTH_BASIC);
    // Runs for each attempt, since options belong to a handle and the second attempt has a new
    // one. A setUp function must therefore not rely on being called once.
    setUp(*t);
    rc = t->perform(url);
    // A second attempt needs an explicit proxy whose last answer was 407 and which offers a scheme
    // other than Basic. In the other cases the first transfer, with its rc, is the final result.
    if (input.proxy.source != ProxyChoice::Source::kExplicit || t->answers.empty() ||
        t->answers.back().code != 407)
        return t;
    const unsigned long scheme = answeredScheme(t->answers.back());
    if (scheme == 0 || scheme == CURLAUTH_BASIC)
        return t;
    // A fresh Transfer restarts the clock and the timings, so the times reported later cover this
    // attempt alone, and rc is overwritten to match it.
    auto again = std::make_unique<Transfer>(input);
    again->throughProxy(input.proxy, scheme);
    setUp(*again);
    rc = again->perform(url);
    // The earlier answers go in front, so answers.back() is still the latest answer and
    // afterChallenge finds the 407 before it. If the second attempt received none, back() is the
    // 407 of the first.
    again->answers.insert(again->answers.begin(), t->answers.begin(), t->answers.end());
    return again;
}

std::string origin(const Endpoint &endpoint) {
    return std::string(endpoint.secure ? "https://" : "http://") + urlHost(endpoint.host) + ":" +
           std::to_string(endpoint.port) + "/";
}

bool usesProxy(const ProxyChoice &proxy) {
    return proxy.source == ProxyChoice::Source::kExplicit ||
           proxy.source == ProxyChoice::Source::kEnvironment;
}

std::string schemesOf(const Transfer::Answer &answer) {
    if (answer.offeredSchemes.empty())
        return "no scheme named";
    std::string out;
    for (const auto &s : answer.offeredSchemes)
        out += (out.empty() ? "" : ", ") + s;
    return out;
}

// " (after it asked for Digest)" when the proxy answered an earlier attempt
// with 407.
std::string afterChallenge(const Transfer &t) {
    // Stops before the last answer, which is the outcome itself and not an earlier challenge.
    // Answers 407 and 200 give the text; a single 200 or a single 407 gives an empty string.
    for (size_t i = 0; i + 1 < t.answers.size(); ++i)
        if (t.answers[i].code == 407)
            return " (after it asked for " + schemesOf(t.answers[i]) + ")";
    return "";
}

std::string credentialsSent(const ProxyChoice &proxy) {
    if (proxy.user.empty() && !proxy.hasPassword)
        return "no credentials were configured";
    return "the credentials of user '" + proxy.user + "' were refused";
}

// Step 3: the names the system's resolver gives for the first host the
// client connects to.
void resolve(const std::string &host, const std::string &whose, StepResult &step) {
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    // Restricting the socket type keeps the resolver from listing the same address once per type.
    // Duplicates that still occur are dropped below, with the resolver's order kept.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    const Clock::time_point start = Clock::now();
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    step.milliseconds = millisecondsSince(start);
    // Returning without freeaddrinfo is right here, because a failed getaddrinfo hands over no
    // list. The time is stored before this check, so a slow failure shows its duration too.
    if (rc != 0) {
        step.outcome = Outcome::kFailed;
        step.summary = whose + " '" + host + "': resolver error " + std::to_string(rc) + " (" +
                       ::gai_strerror(rc) + ")";
        return;
    }
    std::vector<std::string> addresses;
    for (const struct addrinfo *a = list; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void *raw = a->ai_family == AF_INET6
                              ? static_cast<const void *>(
                                    &reinterpret_cast<const sockaddr_in6 *>(a->ai_addr)->sin6_addr)
                              : static_cast<const void *>(
                                    &reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr);
        if (::inet_ntop(a->ai_family, raw, text, sizeof text) != nullptr &&
            std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.emplace_back(text);
    }
    ::freeaddrinfo(list);
    step.outcome = Outcome::kOk;
    step.summary = whose + " '" + host + "':";
    for (size_t i = 0; i < addresses.size(); ++i)
        step.summary += (i ? ", " : " ") + addresses[i];
}

} // namespace

ProxyChoice systemProxyFor(const Endpoint &endpoint) {
    ProxyChoice proxy;
    // The first of the two variables that is not empty decides alone: the break after a list
    // without a match keeps NO_PROXY from being read when no_proxy is set. On a match, source
    // stays kNone, which means a direct connection.
    for (const char *name : {"no_proxy", "NO_PROXY"}) {
        if (const char *list = variable(name)) {
            std::string matched;
            if (bypassed(list, endpoint.host, matched)) {
                proxy.note = std::string("no proxy: ") + name + " entry '" + matched +
                             "' matches '" + endpoint.host + "'";
                return proxy;
            }
            break;
        }
    }
    // curl's order: the scheme's variable (for http only in lower case, since
    // a CGI program's environment holds the request's Proxy header as
    // HTTP_PROXY), then all_proxy.
    std::vector<const char *> names;
    if (endpoint.secure)
        names = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    else
        names = {"http_proxy", "all_proxy", "ALL_PROXY"};
    for (const char *name : names) {
        const char *value = variable(name);
        if (value == nullptr)
            continue;
        // The first variable that is set ends the search, even when its value cannot be used. Then
        // `problem` is filled and source is still kEnvironment, so a bad https_proxy is reported
        // and not replaced by all_proxy.
        proxy.source = ProxyChoice::Source::kEnvironment;
        proxy.variable = name;
        proxy.url = value;
        if (!splitProxyUrl(proxy.url, proxy))
            proxy.problem = std::string(name) + " is not a proxy URL: '" + proxy.shownUrl + "'";
        else if (proxy.scheme != "http" && proxy.scheme != "https" &&
                 proxy.scheme.rfind("socks", 0) != 0)
            proxy.problem =
                std::string(name) + " names a proxy of the unknown scheme '" + proxy.scheme + "'";
        return proxy;
    }
    std::string tried;
    for (const char *name : names)
        tried += (tried.empty() ? "" : ", ") + std::string(name);
    proxy.note = "no proxy: no ProxyDetails, and none of " + tried + " is set";
    return proxy;
}

ProbeResult probeConnection(const ProbeInput &input) {
    ProbeResult result;
    const Endpoint &endpoint = input.endpoint;
    const ProxyChoice &proxy = input.proxy;
    const bool viaProxy = usesProxy(proxy);
    // A tunnel is needed only for HTTPS through a proxy. With a proxy, the resolution and TCP
    // steps concern the proxy's host and port, as the client itself connects to nothing else.
    const bool tunnel = viaProxy && endpoint.secure;
    const std::string firstHost = viaProxy ? proxy.host : endpoint.host;
    const std::uint16_t firstPort = viaProxy ? proxy.port : endpoint.port;
    const std::string whose = viaProxy ? "the proxy" : "the service";

    resolve(firstHost, whose, result.resolution);
    if (result.resolution.outcome != Outcome::kOk)
        return result;

    // Step 4: a TCP connection to the first host, and nothing else.
    {
        Transfer t(input);
        curl_easy_setopt(t.easy, CURLOPT_CONNECT_ONLY, 1L);
        const CURLcode rc =
            t.perform("http://" + urlHost(firstHost) + ":" + std::to_string(firstPort) + "/");
        StepResult &step = result.tcpConnect;
        // The connect time counts from the start of the transfer and includes the name lookup,
        // hence the subtraction: 35 ms and 5 ms give 30 ms. On failure it is replaced by the
        // elapsed time, since the connect time may not have been recorded.
        step.milliseconds =
            t.seconds(CURLINFO_CONNECT_TIME_T) - t.seconds(CURLINFO_NAMELOOKUP_TIME_T);
        if (rc != CURLE_OK) {
            step.outcome = Outcome::kFailed;
            step.milliseconds = millisecondsSince(t.start);
            step.summary = whose + " " + urlHost(firstHost) + " port " + std::to_string(firstPort) +
                           ": " + t.failure(rc);
            return result;
        }
        char *ip = nullptr;
        curl_easy_getinfo(t.easy, CURLINFO_PRIMARY_IP, &ip);
        step.outcome = Outcome::kOk;
        step.summary = whose + " " + (ip ? ip : firstHost.c_str()) + " port " +
                       std::to_string(t.number(CURLINFO_PRIMARY_PORT));
    }

    if (!viaProxy) {
        result.proxyAuthentication = {Outcome::kNotUsed, -1, "no proxy", {}};
        result.proxyTunnel = {Outcome::kNotUsed, -1, "no proxy", {}};
    } else if (!tunnel) {
        result.proxyTunnel = {
            Outcome::kNotUsed, -1, "plain HTTP: the proxy forwards each request, no tunnel", {}};
        // Step 5 for plain HTTP: one HEAD request for the endpoint through the
        // proxy; any answer but 407 shows that the proxy forwards requests.
        CURLcode rc = CURLE_OK;
        const std::unique_ptr<Transfer> head = proxiedTransfer(
            input, [](Transfer &t) { curl_easy_setopt(t.easy, CURLOPT_NOBODY, 1L); }, endpoint.uri,
            rc);
        const Transfer &t = *head;
        StepResult &step = result.proxyAuthentication;
        step.milliseconds = millisecondsSince(t.start);
        const long code = t.number(CURLINFO_RESPONSE_CODE);
        // An error counts as a failure of this step only if no status arrived. Once the code is
        // set, the proxy has answered, and the code alone decides: 407 fails, while even a 404 or
        // 500 shows that the request got through.
        if (rc != CURLE_OK && code == 0) {
            step.outcome = Outcome::kFailed;
            step.summary = "a HEAD request through the proxy: " + t.failure(rc);
        } else if (code == 407) {
            step.outcome = Outcome::kFailed;
            step.summary = "the proxy answered '" + t.answers.back().statusLine +
                           "'; it asks for " + schemesOf(t.answers.back()) + "; " +
                           credentialsSent(proxy);
        } else {
            step.outcome = Outcome::kOk;
            step.summary =
                "the proxy forwarded a HEAD request (answer: '" +
                (t.answers.empty() ? std::to_string(code) : t.answers.back().statusLine) + "')";
            if (!proxy.user.empty())
                step.summary +=
                    "; credentials of user '" + proxy.user + "' accepted" + afterChallenge(t);
        }
        // Returning here leaves tlsHandshake at its initial kNotReached, although a plain HTTP
        // endpoint would otherwise report kNotUsed.
        if (step.outcome != Outcome::kOk)
            return result;
    }

    if (!endpoint.secure) {
        result.tlsHandshake = {Outcome::kNotUsed, -1, "plain HTTP", {}};
        return result;
    }

    // Steps 5 to 7 over HTTPS: the connection as the client makes it, up to
    // the end of the TLS handshake.
    CURLcode rc = CURLE_OK;
    const std::unique_ptr<Transfer> connection = proxiedTransfer(
        input,
        [](Transfer &t) {
            curl_easy_setopt(t.easy, CURLOPT_CONNECT_ONLY, 1L);
            curl_easy_setopt(t.easy, CURLOPT_CERTINFO, 1L);
        },
        origin(endpoint), rc);
    const Transfer &t = *connection;
    const double connected = t.seconds(CURLINFO_CONNECT_TIME_T);
    // The handshake starts when TCP is connected, or, with a tunnel, when the head of the last
    // CONNECT answer is complete. With that answer at 90 ms and the end of the handshake at 210
    // ms, the TLS step shows 120 ms.
    double tlsStart = connected;
    if (tunnel) {
        const long code = t.number(CURLINFO_HTTP_CONNECTCODE);
        const std::string object = urlHost(endpoint.host) + ":" + std::to_string(endpoint.port);
        StepResult &auth = result.proxyAuthentication;
        StepResult &tun = result.proxyTunnel;
        // Without an answer there is no telling whether the credentials would do, so the failure
        // is booked on the tunnel step and the authentication step stays kNotReached.
        if (t.answers.empty()) {
            auth = {Outcome::kNotReached, -1, "the proxy gave no answer to judge by", {}};
            tun.outcome = Outcome::kFailed;
            tun.milliseconds = millisecondsSince(t.start);
            tun.summary = "CONNECT " + object + ": " + t.failure(rc);
            return result;
        }
        const Transfer::Answer &last = t.answers.back();
        tun.milliseconds = t.lastAnswerMs;
        tlsStart = t.lastAnswerMs;
        // A 407 is tested before the general check for a refusal, so that it counts against the
        // credentials and not the tunnel. Any other status means the proxy let the client past
        // authentication, even if it then refuses the CONNECT, for example with 403.
        if (last.code == 407) {
            auth.outcome = Outcome::kFailed;
            auth.summary = "the proxy answered CONNECT with '" + last.statusLine +
                           "'; it asks for " + schemesOf(last) + "; " + credentialsSent(proxy);
            tun.outcome = Outcome::kNotReached;
            return result;
        }
        auth.outcome = Outcome::kOk;
        auth.summary = proxy.user.empty() ? "the proxy asked for no credentials"
                                          : "credentials of user '" + proxy.user + "' accepted" +
                                                afterChallenge(t);
        if (code < 200 || code > 299) {
            tun.outcome = Outcome::kFailed;
            tun.summary = "the proxy refused CONNECT " + object + ": '" + last.statusLine + "'";
            return result;
        }
        tun.outcome = Outcome::kOk;
        tun.summary = "CONNECT " + object + ": '" + last.statusLine + "'";
    }

    StepResult &tls = result.tlsHandshake;
    // Reached directly or after a 2xx answer to CONNECT. Since the transfer ends once the
    // connection is ready, success means that the handshake is done and that peer and host name
    // passed the checks set in the constructor.
    if (rc == CURLE_OK) {
        tls.outcome = Outcome::kOk;
        tls.milliseconds = t.seconds(CURLINFO_APPCONNECT_TIME_T) - tlsStart;
        tls.summary = "certificate verified for '" + endpoint.host + "'";
        tls.details = t.certificate();
        return result;
    }
    tls.outcome = Outcome::kFailed;
    tls.milliseconds = millisecondsSince(t.start) - tlsStart;
    tls.summary = t.failure(rc);
    const long verify = t.number(CURLINFO_SSL_VERIFYRESULT);
    if (rc == CURLE_PEER_FAILED_VERIFICATION && verify != 0)
        tls.details.push_back("verification result: " + std::to_string(verify) +
                              " (the TLS library's certificate verification code)");
    // The certificate as presented, fetched once more without verification.
    CURLcode unverified = CURLE_OK;
    // Serves only to show the certificate: the step remains kFailed whatever this attempt gives,
    // and its own failure adds no lines. Verification is switched off on this separate handle
    // alone, and CURLOPT_CONNECT_ONLY ends it before any request goes to the service.
    const std::unique_ptr<Transfer> again = proxiedTransfer(
        input,
        [](Transfer &u) {
            curl_easy_setopt(u.easy, CURLOPT_CONNECT_ONLY, 1L);
            curl_easy_setopt(u.easy, CURLOPT_CERTINFO, 1L);
            curl_easy_setopt(u.easy, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(u.easy, CURLOPT_SSL_VERIFYHOST, 0L);
        },
        origin(endpoint), unverified);
    if (unverified == CURLE_OK) {
        const std::vector<std::string> lines = again->certificate();
        if (!lines.empty())
            tls.details.push_back("the certificate presented (not trusted):");
        for (const auto &line : lines)
            tls.details.push_back("  " + line);
    }
    return result;
}

} // namespace zelcli::check
