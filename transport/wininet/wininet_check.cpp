// The diagnosis over WinInet, with the platform's means: the proxy setting WinInet has for the
// session (ProxyDetails, else the system's, which under Wine include http_proxy and no_proxy),
// the system's name resolution and a TCP connect to the first host, then one request made
// through the client itself (its own session, time-outs, proxy credentials and request flags:
// the set-up of every request), whose answer or failure tells the proxy's answer, the tunnel and
// the TLS handshake as WinInet reports them. A failed handshake is repeated on a request of its
// own that ignores the certificate's problems, to show the certificate as presented.
#include "transport/diagnosis.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wininet.h>
#include <wincrypt.h>
// clang-format on

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "transport/client.h"
#include "transport/http_text.h"
#include "transport/url.h"

namespace zel::transport::diagnosis {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the machine's time during a step cannot distort or turn
// negative the milliseconds shown.
double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// "client error 12029 (A connection to the server could not be established)".
std::string clientError(std::uint32_t code) {
    // The texts of WinInet's own codes (12000 and up) are in wininet.dll, not in the system's
    // message table, hence the module handle. IGNORE_INSERTS is needed because no arguments are
    // passed for placeholders in a message.
    char text[256] = {};
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                       GetModuleHandleA("wininet.dll"), code, 0, text, sizeof text, nullptr);
    std::string out = "client error " + std::to_string(code);
    // No text found leaves just the number, so the code is reported in either case. The trim drops
    // the line end that system messages close with.
    if (n > 0)
        out += " (" + trim(text) + ")";
    return out;
}

// Owns one WinInet session handle and closes it on every way out of a function. It must not be
// copied: both copies would close the same handle.
struct Session {
    HINTERNET handle = nullptr;
    ~Session() {
        if (handle != nullptr)
            InternetCloseHandle(handle);
    }
};

// A session with the proxy the library's session gets: the target's, else the system's.
HINTERNET openCheckSession(const Input &in) {
    // The text must outlive the InternetOpenA call, which gets a pointer into it, so it is a named
    // local and not a temporary inside the argument.
    const std::string explicitProxy =
        in.hasProxy ? "http://" + authority(in.proxy.host, in.proxy.port) : "";
    // Returns null on failure, and the caller owns the handle; both callers put it straight into a
    // Session. No request is sent here, so opening it just to read the setting costs no network
    // traffic.
    return InternetOpenA("zelcomms-check",
                         in.hasProxy ? INTERNET_OPEN_TYPE_PROXY : INTERNET_OPEN_TYPE_PRECONFIG,
                         in.hasProxy ? explicitProxy.c_str() : nullptr, nullptr, 0);
}

// The proxy setting of a session opened as the client opens one.
std::string proxySetting(const Input &in, std::string &bypass) {
    // An empty result covers every case without a usable proxy: the session did not open, the
    // option could not be read, or the access is direct. The caller reads it as "no proxy". The
    // bypass argument is written only when a proxy is found.
    Session s;
    s.handle = openCheckSession(in);
    if (s.handle == nullptr)
        return "";
    DWORD size = 0;
    // This first call, without a buffer, is expected to fail and only fills in the size. The size
    // varies because the proxy and bypass texts are stored behind the structure in the same
    // buffer.
    InternetQueryOptionA(s.handle, INTERNET_OPTION_PROXY, nullptr, &size);
    if (size == 0)
        return "";
    std::unique_ptr<char[]> buffer(new char[size]);
    if (!InternetQueryOptionA(s.handle, INTERNET_OPTION_PROXY, buffer.get(), &size))
        return "";
    // Both string pointers in the structure point into the buffer, so the texts are copied into
    // std::string before the buffer is freed at return.
    const auto *info = reinterpret_cast<const INTERNET_PROXY_INFO *>(buffer.get());
    if (info->dwAccessType != INTERNET_OPEN_TYPE_PROXY || info->lpszProxy == nullptr)
        return "";
    // The structure declares its texts as TCHAR strings, but the A call filled in narrow ones,
    // hence the cast here and in the return.
    if (info->lpszProxyBypass != nullptr)
        bypass = reinterpret_cast<const char *>(info->lpszProxyBypass);
    return reinterpret_cast<const char *>(info->lpszProxy);
}

// The host and port of the proxy setting for a scheme ("http=h:p https=h2:p2", "h:p",
// "http://h:p"); false when it names none for that scheme.
bool proxyFor(const std::string &setting, bool secure, std::string &host, int &port) {
    std::string chosen, plain;
    size_t pos = 0;
    while (pos < setting.size()) {
        size_t end = setting.find_first_of("; ", pos);
        std::string entry = setting.substr(pos, end == std::string::npos ? end : end - pos);
        pos = end == std::string::npos ? setting.size() : end + 1;
        if (entry.empty())
            continue;
        const size_t equals = entry.find('=');
        if (equals == std::string::npos)
            plain = entry;
        else if (equalNoCase(entry.substr(0, equals), "http"))
            chosen = entry.substr(equals + 1);
    }
    // Measured under Wine: an "http=" entry serves https too; a bare one serves both.
    (void)secure;
    std::string proxy = !chosen.empty() ? chosen : plain;
    if (proxy.empty())
        return false;
    const ProxyAuthority named = proxyAuthority(proxy);
    port = named.port != 0 ? named.port : 80;
    host = bareHost(named.host);
    return !host.empty();
}

// The setting with what stands before the last '@' of each entry shown as "***": WinInet may
// keep a part of a proxy variable's password there ("ss@word@host:port" of
// "http://user:p@ss@word@host:port").
std::string shownSetting(const std::string &setting) {
    std::string out;
    size_t pos = 0;
    // The bound includes the size itself, which is still a valid start for substr and yields an
    // empty last entry. Setting pos to end + 1 then ends the loop, also for an empty setting.
    while (pos <= setting.size()) {
        size_t end = setting.find_first_of("; ", pos);
        if (end == std::string::npos)
            end = setting.size();
        std::string entry = setting.substr(pos, end - pos);
        const size_t at = entry.rfind('@');
        if (at != std::string::npos) {
            const size_t equals = entry.find('=');
            const size_t scheme = entry.find("://");
            const size_t from = scheme != std::string::npos && scheme < at   ? scheme + 3
                                : equals != std::string::npos && equals < at ? equals + 1
                                                                             : 0;
            entry = entry.substr(0, from) + "***" + entry.substr(at);
        }
        out += entry;
        // The separator found is put back as it was, so that apart from the masks the user sees
        // the setting exactly as WinInet holds it.
        if (end < setting.size())
            out += setting[end];
        pos = end + 1;
    }
    return out;
}

// Holds Winsock open for the lifetime of the object. Startup and cleanup are counted per process,
// so WSACleanup may run only after a startup that succeeded; otherwise it would take away a count
// that belongs to other code.
struct Winsock {
    bool ok = false;
    Winsock() {
        WSADATA data;
        ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Winsock() {
        if (ok)
            WSACleanup();
    }
};

// Gives the numeric form of an IPv4 or IPv6 address. Another family is refused by inet_ntop and
// gives an empty text. The buffer has the IPv6 length, which is enough for both.
std::string addressText(const sockaddr *address) {
    char text[INET6_ADDRSTRLEN] = {};
    const void *raw =
        address->sa_family == AF_INET6
            ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr)
            : static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(address)->sin_addr);
    return inet_ntop(address->sa_family, raw, text, sizeof text) != nullptr ? text : "";
}

// One connect to an address with a time-out; 0 or the system's error.
int connectTo(const addrinfo *a, std::uint32_t timeoutMs) {
    SOCKET s = socket(a->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return WSAGetLastError();
    // A blocking connect would wait for as long as the system likes. In non-blocking mode it
    // returns at once with WSAEWOULDBLOCK, and the select below limits the wait.
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    int error = 0;
    if (connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
        // Read straight after the failed call, because a later socket call may overwrite the
        // thread's last error.
        error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            // Both sets are needed: on Windows a connection that was made shows as writable, but a
            // failed one shows only in the exception set. With the writable set alone, a refused
            // connect would look like a time-out.
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            // The limit is split into seconds and microseconds: 2500 ms gives 2 and 500 * 1000 =
            // 500000.
            timeval limit{static_cast<long>(timeoutMs / 1000),
                          static_cast<long>(timeoutMs % 1000) * 1000};
            // Windows ignores the first argument, so 0 will do. A result of 0 means that neither
            // set was signalled within the limit.
            const int ready = select(0, nullptr, &writable, &failed, &limit);
            if (ready == 0) {
                error = WSAETIMEDOUT;
            } else if (FD_ISSET(s, &failed)) {
                // The reason for the failure is kept on the socket and fetched with SO_ERROR.
                // Should that give 0, a refusal is reported instead, since 0 would tell the caller
                // that the connection was made.
                int code = 0, length = sizeof code;
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&code), &length);
                error = code != 0 ? code : WSAECONNREFUSED;
            } else {
                error = 0;
            }
        }
    }
    // Nothing is sent on this connection, which only shows that the port can be reached. The
    // request made later opens its own.
    closesocket(s);
    return error;
}

// Also serves for getaddrinfo's result, because on Windows that function returns Winsock error
// codes, whose texts are in the system's table. Without a text the number stands alone.
std::string systemError(int code) {
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    return "system error " + std::to_string(code) + (text[0] ? ": " + trim(text) : "");
}

// FILETIME counts in UTC and the conversion applies no time zone, so the "GMT" at the end is
// correct. A time that cannot be converted is shown as "?".
std::string dateOf(const FILETIME &time) {
    SYSTEMTIME t;
    if (!FileTimeToSystemTime(&time, &t))
        return "?";
    char text[64];
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // SYSTEMTIME counts months from 1, the table from 0: March is (3 + 11) % 12 = 2, and December
    // is 23 % 12 = 11. The remainder also keeps any other value inside the table.
    std::snprintf(text, sizeof text, "%s %2u %02u:%02u:%02u %u GMT", kMonths[(t.wMonth + 11) % 12],
                  t.wDay, t.wHour, t.wMinute, t.wSecond, t.wYear);
    return text;
}

// WinInet gives subject and issuer with one field per line, but a detail of a step has to stay on
// one line. A null pointer gives an empty text.
std::string oneLine(const char *text) {
    std::string out = text != nullptr ? text : "";
    for (char &c : out)
        if (c == '\r' || c == '\n')
            c = ' ';
    return trim(out);
}

// The names of the server's certificate (its subjectAltName entries), as WinInet hands out
// the certificate's chain; empty when it does not.
std::vector<std::string> certificateNames(HINTERNET request) {
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    DWORD size = sizeof chain;
    if (!InternetQueryOptionA(request, INTERNET_OPTION_SERVER_CERT_CHAIN_CONTEXT, &chain, &size) ||
        chain == nullptr)
        return {};
    std::vector<std::string> names;
    if (chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
        PCCERT_CONTEXT leaf = chain->rgpChain[0]->rgpElement[0]->pCertContext;
        PCERT_EXTENSION extension = CertFindExtension(
            szOID_SUBJECT_ALT_NAME2, leaf->pCertInfo->cExtension, leaf->pCertInfo->rgExtension);
        CERT_ALT_NAME_INFO *info = nullptr;
        DWORD length = 0;
        if (extension != nullptr &&
            CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                                extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &info,
                                &length)) {
            for (DWORD i = 0; i < info->cAltEntry; ++i) {
                const CERT_ALT_NAME_ENTRY &e = info->rgAltEntry[i];
                std::string name;
                if (e.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
                    for (const wchar_t *c = e.pwszDNSName; c != nullptr && *c != 0; ++c)
                        name += static_cast<char>(*c < 128 ? *c : '?');
                } else if (e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
                    char text[INET6_ADDRSTRLEN] = {};
                    const int family = e.IPAddress.cbData == 16 ? AF_INET6 : AF_INET;
                    if (inet_ntop(family, e.IPAddress.pbData, text, sizeof text) != nullptr)
                        name = text;
                }
                if (!name.empty())
                    names.push_back(name);
            }
            LocalFree(info);
        }
    }
    CertFreeCertificateChain(chain);
    return names;
}

// The certificate as presented: a request of its own that ignores its problems. Its dates tell
// which date problem it has.
void presentedCertificate(const Input &in, const UrlParts &parts, Certificate &cert,
                          CertificateProblems &problems) {
    Session s;
    s.handle = openCheckSession(in);
    if (s.handle == nullptr)
        return;
    HINTERNET connection = InternetConnectA(s.handle, parts.host, parts.port, nullptr, nullptr,
                                            INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET request =
        connection ? HttpOpenRequestA(connection, "GET", parts.path, "HTTP/1.1", nullptr, nullptr,
                                      INTERNET_FLAG_SECURE | INTERNET_FLAG_NO_CACHE_WRITE |
                                          INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_RELOAD,
                                      0)
                   : nullptr;
    if (request != nullptr) {
        if (in.hasProxy && in.proxy.hasUser)
            InternetSetOptionA(request, INTERNET_OPTION_PROXY_USERNAME,
                               const_cast<char *>(in.proxy.user.c_str()),
                               static_cast<DWORD>(in.proxy.user.size()));
        if (in.hasProxy && in.proxy.hasPassword)
            InternetSetOptionA(request, INTERNET_OPTION_PROXY_PASSWORD,
                               const_cast<char *>(in.proxy.password.c_str()),
                               static_cast<DWORD>(in.proxy.password.size()));
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_REVOCATION |
                      SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
        InternetSetOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
        HttpSendRequestA(request, nullptr, 0, nullptr, 0);
        INTERNET_CERTIFICATE_INFO info = {};
        DWORD size = sizeof info;
        if (InternetQueryOptionA(request, INTERNET_OPTION_SECURITY_CERTIFICATE_STRUCT, &info,
                                 &size)) {
            cert.present = true;
            cert.subject = oneLine(info.lpszSubjectInfo);
            cert.issuer = oneLine(info.lpszIssuerInfo);
            cert.names = certificateNames(request);
            cert.namesShown = !cert.names.empty();
            cert.start = dateOf(info.ftStart);
            cert.expire = dateOf(info.ftExpiry);
            if (problems.dateInvalid) {
                FILETIME now;
                GetSystemTimeAsFileTime(&now);
                problems.expired = CompareFileTime(&now, &info.ftExpiry) > 0;
                problems.notYetValid =
                    !problems.expired && CompareFileTime(&now, &info.ftStart) < 0;
            }
            LocalFree(info.lpszSubjectInfo);
            LocalFree(info.lpszIssuerInfo);
            LocalFree(info.lpszProtocolName);
            LocalFree(info.lpszSignatureAlgName);
            LocalFree(info.lpszEncryptionAlgName);
        }
        InternetCloseHandle(request);
    }
    if (connection != nullptr)
        InternetCloseHandle(connection);
}

// One request through the client, as the transport makes it; the result code or 0, and the
// status of the answer.
struct Answer {
    // Zero means that an answer arrived, whatever its status; only then do the fields below carry
    // a meaning.
    std::uint32_t error = 0;
    std::uint32_t status = 0;
    std::string reason;
    std::string proxyAuthenticate;
};

Answer requestThroughClient(const Input &in, const UrlParts &parts, bool secure) {
    Answer a;
    // Gets the same options as the transport's client, so that time-outs and other settings which
    // make a real request fail make this one fail too.
    std::unique_ptr<Client> client = makePlatformClient(in.options);
    const std::string explicitProxy =
        in.hasProxy ? "http://" + authority(in.proxy.host, in.proxy.port) : "";
    Handle session = client->openSession(
        "zelcomms-check", in.hasProxy ? inet::kOpenTypeProxy : inet::kOpenTypePreconfig,
        in.hasProxy ? explicitProxy.c_str() : nullptr, nullptr, 0);
    if (session == nullptr) {
        a.error = client->lastError();
        return a;
    }
    // The client keeps credentials set on the session and copies them into a request when it is
    // opened. They must therefore be set before openRequest; later they would have no effect on
    // it.
    if (in.hasProxy && in.proxy.hasUser)
        client->setOption(session, inet::kOptionProxyUsername, in.proxy.user.c_str(),
                          static_cast<std::uint32_t>(in.proxy.user.size()));
    if (in.hasProxy && in.proxy.hasPassword)
        client->setOption(session, inet::kOptionProxyPassword, in.proxy.password.c_str(),
                          static_cast<std::uint32_t>(in.proxy.password.size()));
    if (in.connectTimeoutSet)
        client->setOption(session, inet::kOptionConnectTimeout, &in.connectTimeoutMs,
                          sizeof in.connectTimeoutMs);
    Handle connection =
        client->connect(session, parts.host, parts.port, "", "", inet::kServiceHttp, 0, 0);
    Handle request =
        connection
            ? client->openRequest(connection, "GET", parts.path, "HTTP/1.1", nullptr, nullptr,
                                  inet::kFlagKeepConnection | (secure ? inet::kFlagSecure : 0), 0)
            : nullptr;
    // A failed connect leaves the request null as well, so this one test covers both calls. The
    // error is fetched at once, before another call on this thread can replace it.
    if (request == nullptr) {
        a.error = client->lastError();
    } else if (!client->sendRequest(request, nullptr, 0, nullptr, 0)) {
        a.error = client->lastError();
    } else {
        std::uint32_t length = sizeof a.status;
        client->queryInfo(request, inet::kQueryStatusCodeNumber, &a.status, &length, nullptr);
        // One byte less than the buffer is offered each time, so that the text ends with a zero
        // whatever the query writes.
        char text[512] = {};
        length = sizeof text - 1;
        if (client->queryInfo(request, inet::kQueryStatusText, text, &length, nullptr))
            a.reason = text;
        length = sizeof text - 1;
        // Cleared between the two queries so that nothing of the status text remains behind a
        // shorter header value. HTTP_QUERY_PROXY_AUTHENTICATE is WinInet's own constant, which the
        // client passes through unchanged.
        std::memset(text, 0, sizeof text);
        if (client->queryInfo(request, HTTP_QUERY_PROXY_AUTHENTICATE, text, &length, nullptr))
            a.proxyAuthenticate = text;
    }
    // Closing the session also closes the connection and the request under it, so this one call is
    // enough on all paths that got this far.
    client->closeHandle(session);
    return a;
}

} // namespace

Result diagnose(const Input &in) {
    Result result;
    Step *steps = result.steps;
    result.connectTimeoutMs = in.connectTimeoutSet          ? in.connectTimeoutMs
                              : in.options.connectTimeoutMs ? in.options.connectTimeoutMs
                                                            : kDefaultConnectTimeoutMs;
    UrlParts parts;
    splitUrl(in.uri.c_str(), parts);
    const bool secure = parts.scheme == inet::kSchemeHttps;
    const std::string host = bareHost(parts.host);

    // 2: the proxy of the session.
    std::string bypass, proxyHost;
    int proxyPort = 0;
    const std::string setting = proxySetting(in, bypass);
    const bool viaProxy = proxyFor(setting, secure, proxyHost, proxyPort);
    Step &proxy = steps[kProxyInUse];
    proxy.outcome = Outcome::kOk;
    if (in.hasProxy)
        proxy.summary = explicitProxySummary(in.proxy);
    else if (viaProxy)
        proxy.summary = "the system's setting: proxy '" + shownSetting(setting) + "'" +
                        (bypass.empty() ? "" : ", bypass list '" + bypass + "'") +
                        " (WinInet applies the bypass list itself)";
    else
        proxy.summary = "direct: no ProxyDetails, and the system names no proxy";
    result.proxyKnown = true;
    if (viaProxy)
        result.proxyAuthority = authority(proxyHost, proxyPort);
    const std::string firstHost = viaProxy ? proxyHost : host;
    const int firstPort = viaProxy ? proxyPort : parts.port;

    // 3: name resolution of the first host.
    Winsock winsock;
    Step &names = steps[kResolution];
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    Clock::time_point start = Clock::now();
    const int lookup =
        getaddrinfo(firstHost.c_str(), std::to_string(firstPort).c_str(), &hints, &list);
    names.milliseconds = msSince(start);
    if (lookup != 0) {
        notResolved(names, viaProxy, firstHost, systemError(lookup));
        return result;
    }
    std::vector<std::string> addresses;
    for (const addrinfo *a = list; a != nullptr; a = a->ai_next)
        addresses.push_back(addressText(a->ai_addr));
    resolved(names, viaProxy, firstHost, addresses);

    // 4: a TCP connection to it, the addresses in order.
    Step &tcp = steps[kTcpConnect];
    if (in.beforeWait)
        in.beforeWait(kTcpConnect, result.connectTimeoutMs);
    start = Clock::now();
    int error = WSAECONNREFUSED;
    std::string address;
    for (const addrinfo *a = list; a != nullptr && error != 0; a = a->ai_next) {
        address = addressText(a->ai_addr);
        error = connectTo(a, result.connectTimeoutMs);
    }
    freeaddrinfo(list);
    tcp.milliseconds = msSince(start);
    if (error != 0) {
        notConnected(tcp, viaProxy, firstHost, firstPort, systemError(error),
                     error == WSAECONNREFUSED ? ConnectFailure::kRefused
                     : error == WSAETIMEDOUT  ? ConnectFailure::kTimedOut
                                              : ConnectFailure::kOther,
                     result.connectTimeoutMs);
        return result;
    }
    connected(tcp, viaProxy, address, firstPort, result.connectTimeoutMs);

    // 5 to 7: one request through the client.
    if (in.beforeWait)
        in.beforeWait(kProxyAuthentication, result.connectTimeoutMs + kDefaultReceiveTimeoutMs);
    start = Clock::now();
    const Answer answer = requestThroughClient(in, parts, secure);
    const double took = msSince(start);
    Step &auth = steps[kProxyAuthentication];
    Step &tunnel = steps[kProxyTunnel];
    Step &tls = steps[kTls];
    const std::string answered = statusText(answer.status, answer.reason);
    // WinInet takes the proxy's credentials from ProxyDetails only.
    ProxyCredentials credentials;
    credentials.configured = in.hasProxy && (in.proxy.hasUser || in.proxy.hasPassword);
    credentials.fromDetails = in.hasProxy;
    credentials.hasUser = in.proxy.hasUser;
    credentials.user = in.proxy.user;
    if (!viaProxy) {
        noProxy(auth, tunnel);
    } else if (answer.error == 0 && answer.status == 407) {
        auth.milliseconds = took;
        std::string schemes = answer.proxyAuthenticate;
        schemes = schemes.substr(0, schemes.find_first_of(" ,"));
        proxyRefused(auth, answered, schemes, credentials);
        return result;
    } else if (answer.error != 0 && !secure) {
        auth.milliseconds = took;
        proxyGaveNoAnswer(auth, clientError(answer.error));
        return result;
    } else {
        proxyAccepted(auth, credentials, "");
        if (!secure)
            plainHttpTunnel(tunnel);
    }
    const bool certificateProblem =
        answer.error == inet::kErrorSecCertDateInvalid ||
        answer.error == inet::kErrorSecCertCnInvalid || answer.error == inet::kErrorInvalidCa ||
        answer.error == inet::kErrorSecCertRevFailed ||
        answer.error == inet::kErrorSecInvalidCert || answer.error == inet::kErrorSecCertErrors ||
        answer.error == inet::kErrorSecurityChannelError;
    if (viaProxy && secure) {
        const std::string object = authority(host, parts.port);
        if (answer.error != 0 && !certificateProblem) {
            tunnel.milliseconds = took;
            tunnelRefused(tunnel, object, "", clientError(answer.error), "", "");
            return result;
        }
        // WinInet opens the tunnel inside the request and does not hand out the proxy's answer.
        tunnelOpened(tunnel, object, "", "WinInet");
    }
    if (!secure) {
        plainHttpTls(tls);
        return result;
    }
    tls.milliseconds = took;
    if (answer.error == 0) {
        tlsVerified(tls, host, answered, Certificate{}, "WinInet");
        return result;
    }
    // The one problem WinInet's error names; the certificate's dates tell which date problem.
    CertificateProblems problems;
    problems.dateInvalid = answer.error == inet::kErrorSecCertDateInvalid;
    problems.otherName = answer.error == inet::kErrorSecCertCnInvalid;
    problems.untrustedIssuer = answer.error == inet::kErrorInvalidCa;
    Certificate cert;
    if (certificateProblem)
        presentedCertificate(in, parts, cert, problems);
    tlsFailed(tls, clientError(answer.error), host, cert, problems, "WinInet");
    return result;
}

} // namespace zel::transport::diagnosis
