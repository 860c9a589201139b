// The set-up of one send, step by step: each step sets one concern's options on the easy handle.
#include "transport/curl/curl_request_setup.h"

#include <cstring>
#include <new>
#include <string>

#include "transport/curl/curl_callbacks.h"
#include "transport/curl/curl_objects.h"
#include "transport/curl/curl_proxy_schemes.h"
#include "transport/curl/curl_tls_probe.h"
#include "transport/curl/curl_trace.h"
#include "transport/curl/curl_trust_store.h"
#include "transport/http_text.h"
#include "transport/proxy_credentials.h"
#include "transport/url.h"

namespace zel::transport::curl {

namespace {

// A line of the transfer's header list, in the room setHeaders made; the line lives as long as
// the transfer. curl's list holds its lines as char *, which it only reads.
void addNode(Request &r, const char *line) {
    r.headerNodes.push_back(curl_slist{const_cast<char *>(line), nullptr});
}

// Once a CONNECT went out, the proxy header list's own Basic credential is wiped: a CONNECT
// that curl sends again after the proxy's 407 answers in the scheme asked for, alone. (A head
// that went into a kept tunnel found dead is followed by a new tunnel's first CONNECT.)
int onHeadOut(CURL *, curl_infotype type, char *data, size_t size, void *user) {
    if (type != CURLINFO_HEADER_OUT || !startsWithNoCase(data, size, "CONNECT "))
        return 0;
    for (curl_slist *node = static_cast<Request *>(user)->proxyHeaderList; node; node = node->next)
        if (const std::size_t n = std::strlen(node->data);
            startsWithNoCase(node->data, n, "Proxy-Authorization:"))
            std::memset(node->data, 0, n);
    return 0;
}

} // namespace

// What the session learnt becomes the process's knowledge of its proxy.
bool learnProxySchemes(Request &r) {
    Session &s = *r.connection->session;
    // What the proxy's 407 offered, to a forwarded request or to the CONNECT of a tunnel, also
    // when curl answered it within the transfer; and the answer: a forwarded request's, or the
    // last CONNECT's of a tunnel.
    long offered = 0, code = 0, connectCode = 0;
    if (curl_easy_getinfo(r.easy, CURLINFO_PROXYAUTH_AVAIL, &offered) != CURLE_OK)
        return false;
    curl_easy_getinfo(r.easy, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(r.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    ProxyAnswerFacts answer;
    answer.offered = fromCurlAuth(static_cast<unsigned long>(offered));
    answer.proxyRefused =
        code == inet::kHttpStatusProxyAuthReq || connectCode == inet::kHttpStatusProxyAuthReq;
    answer.tunnelAdmitted = connectCode / 100 == 2;
    const unsigned long before = s.proxyAuth;
    const ProxySchemeLesson lesson = learnProxyScheme(r.proxyPlan, fromCurlAuth(before), answer);
    s.proxyAuth = toCurlAuth(lesson.scheme);
    if (s.proxyAuth != before)
        rememberProxyScheme(proxyKey(s), s.proxyAuth);
    return lesson.resend;
}

TransferSetUp::TransferSetUp(Request &r, const ClientOptions &options)
    : r_(r), s_(*r.connection->session), options_(options) {}

template <class T> void TransferSetUp::set(CURLoption option, T value) {
    ok_ = ok_ && curl_easy_setopt(r_.easy, option, value) == CURLE_OK;
}

// Without memory curl_slist_append returns null and leaves the list as it was.
void TransferSetUp::append(curl_slist *&list, const char *line) {
    if (curl_slist *grown = curl_slist_append(list, line))
        list = grown;
    else
        ok_ = false;
}

bool TransferSetUp::secure() const {
    return (r_.flags & inet::kFlagSecure) != 0;
}

bool TransferSetUp::isConnect() const {
    return r_.verb == "CONNECT";
}

bool TransferSetUp::run(const void *body, std::uint32_t bodyLength) {
    if (!freshHandle())
        return false;
    buildUrl();
    if (!takeBody(body, bodyLength))
        return false;
    setTransfer();
    setRedirects();
    setTls();
    setProxy();
    setCredentials();
    setHeaders();
    setTunnelCredentials();
    setVerbAndBody();
    setCallbacks();
    if (!ok_)
        return fail(inet::kErrorNotEnoughMemory);
    return true;
}

// A request's first send uses the handle made with it; a resend starts from a fresh one.
// Never a handle that carried a transfer: libcurl 7.88 unfolds a continuation line that
// starts an answer's head into the last header of the handle's previous transfer, which it
// has already freed (also after curl_easy_reset, which would besides drop and leak the
// handle's cookie-file list).
bool TransferSetUp::freshHandle() {
    if (r_.configured) {
        CURL *fresh = curl_easy_init();
        if (!fresh)
            return fail(inet::kErrorOutOfHandles);
        curl_easy_cleanup(r_.easy);
        r_.easy = fresh;
    }
    r_.configured = true;
    r_.headerNodes.clear();
    curl_slist_free_all(r_.proxyHeaderList);
    r_.proxyHeaderList = nullptr;
    return true;
}

void TransferSetUp::buildUrl() {
    const Connection &c = *r_.connection;
    Session::UrlMemo &last = s_.lastUrl;
    if (last.url.empty() || last.secure != secure() || last.connect != isConnect() ||
        last.port != c.port || last.host != c.host || last.object != r_.object) {
        const std::string target = isConnect()           ? std::string("/")
                                   : r_.object[0] == '/' ? r_.object
                                                         : "/" + r_.object;
        last.url = std::string(secure() ? "https" : "http") + "://" + authority(c.host, c.port) +
                   escapedTarget(target);
        last.secure = secure();
        last.connect = isConnect();
        last.host = c.host;
        last.port = c.port;
        last.object = r_.object;
        // Parsed with the flags curl parses a URL text with, so that curl copies the parts
        // for every request instead of parsing and printing the text again.
        last.parsed.reset();
        if (CURLU *u = curl_url()) {
            if (curl_url_set(u, CURLUPART_URL, last.url.c_str(),
                             CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK)
                last.parsed = std::shared_ptr<CURLU>(u, curl_url_cleanup);
            else
                curl_url_cleanup(u);
        }
    }
    r_.url = last.url;
    r_.parsedUrl = last.parsed;
}

// The caller's bytes as they are, unless the caller framed them with chunked coding
// itself; then they go unframed with a length.
bool TransferSetUp::takeBody(const void *body, std::uint32_t bodyLength) {
    bool chunked = false;
    for (const auto &h : r_.headers)
        if (equalNoCase(h.name, "Transfer-Encoding") &&
            trimView(h.line.substr(h.line.find(':') + 1)).find("chunked") != std::string_view::npos)
            chunked = true;
    r_.uploadCopy.clear();
    r_.upload = static_cast<const char *>(body);
    r_.uploadLength = body ? bodyLength : 0;
    if (chunked && r_.uploadLength > 0) {
        if (!dechunk(r_.upload, r_.uploadLength, r_.uploadCopy))
            return fail(inet::kErrorInvalidParameter);
        r_.upload = r_.uploadCopy.data();
        r_.uploadLength = r_.uploadCopy.size();
    }
    r_.uploadPos = 0;
    return true;
}

void TransferSetUp::setTransfer() {
    set(CURLOPT_PRIVATE, static_cast<void *>(&r_));
    if (r_.parsedUrl)
        set(CURLOPT_CURLU, r_.parsedUrl.get());
    else
        set(CURLOPT_URL, r_.url.c_str());
    if (isConnect())
        set(CURLOPT_REQUEST_TARGET, r_.object.c_str());
    set(CURLOPT_ERRORBUFFER, r_.errorText);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_SHARE, s_.share);
    set(CURLOPT_COOKIEFILE, ""); // cookies in memory, for the session
    if (!s_.agent.empty())
        set(CURLOPT_USERAGENT, s_.agent.c_str());
    if (!(r_.flags & inet::kFlagKeepConnection))
        set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s_.connectMs));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
}

void TransferSetUp::setRedirects() {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    // The same verb and body after a 301 or 302 too (curl keeps them after 307 and 308 by
    // itself); onHeader refuses a 303.
    set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
    // A redirect may go from HTTP to HTTPS, never back unless the dialog allowed it.
    set(CURLOPT_REDIR_PROTOCOLS_STR, secure() && !r_.allowDowngrade ? "https" : "http,https");
}

// Verified against the trust store (or the options' trust anchor), except what the dialog
// accepted: the host name check is libcurl's own; an accepted date or authority problem is
// forgiven by the TLS probe, which sees every TLS connection (also one a redirect makes).
// A connection that passed that way serves this request only: it is not kept, and its TLS
// session is not cached for others to resume.
void TransferSetUp::setTls() {
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, r_.acceptCertName ? 0L : 2L);
    if (r_.acceptCertDate || r_.acceptCertAuthority) {
        set(CURLOPT_FORBID_REUSE, 1L);
        set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
    // The process's shared store where it can be had (the TLS context callback hands it over),
    // else libcurl loads the anchors itself.
    r_.trustStore =
        secure() && tlsProbeUsable() ? sharedTrustStore(options_.trustAnchorFile) : nullptr;
    if (r_.trustStore) {
        set(CURLOPT_CAINFO, static_cast<const char *>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char *>(nullptr));
        set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
    } else if (!options_.trustAnchorFile.empty()) {
        set(CURLOPT_CAINFO, options_.trustAnchorFile.c_str());
    }
    if (tlsProbeUsable()) {
        set(CURLOPT_SSL_CTX_FUNCTION, onTlsContext);
        set(CURLOPT_SSL_CTX_DATA, static_cast<void *>(&s_));
    }
    if (!r_.clientCertFile.empty()) {
        set(CURLOPT_SSLCERT, r_.clientCertFile.c_str());
        set(CURLOPT_SSLKEY,
            r_.clientKeyFile.empty() ? r_.clientCertFile.c_str() : r_.clientKeyFile.c_str());
    }
}

// The session's proxy, or the system's settings (the proxy variables as the session read
// them, else curl reads http_proxy, https_proxy and no_proxy itself), or none.
void TransferSetUp::setProxy() {
    static const std::string direct;
    const std::string *proxy = nullptr; // what curl is told; "" direct, null: curl decides
    if (s_.accessType == inet::kOpenTypeProxy)
        proxy = &s_.proxy;
    else if (s_.accessType == inet::kOpenTypeDirect)
        proxy = &direct;
    else if (s_.systemList)
        // The system's proxy library chose (its list's current entry; empty: direct).
        proxy =
            s_.systemIndex < s_.systemProxies.size() ? &s_.systemProxies[s_.systemIndex] : &direct;
    else if (s_.proxyVariables.read && (proxy = s_.proxyVariables.told(secure())) == nullptr) {
        // curl applies the proxy variables host by host, with the bypass list the session read.
        set(CURLOPT_NOPROXY, s_.proxyVariables.noProxy.c_str());
        return;
    }
    if (proxy == nullptr) {
        return; // curl reads the proxy variables itself
    } else if (proxy->empty()) {
        set(CURLOPT_NOPROXY, "*"); // direct: every host passes a proxy by
    } else {
        set(CURLOPT_PROXY, proxy->c_str());
        set(CURLOPT_NOPROXY, ""); // no bypass list: no_proxy must not bypass the choice
    }
}

// The proxy credentials as planned: curl's engine sends them to a proxy only (in the CONNECT of
// a tunnel, or with a request it forwards), never to the origin, and with Basic as its one
// scheme it sends Basic with the first request. One scheme, not a choice: with several (NTLM
// among them) curl 7.88 may send a rewound body again after a 407 on the kept connection, which
// then carries garbage.
void TransferSetUp::setCredentials() {
    const bool dialog = r_.hasProxyCredentials;
    const bool session = s_.hasProxyUser || s_.hasProxyPassword;
    // A proxy that asked an earlier session of the process for Digest or NTLM is answered with
    // it from the start.
    if ((dialog || session) && !s_.proxySchemeAsked) {
        s_.proxySchemeAsked = true;
        if (s_.proxyAuth == 0)
            s_.proxyAuth = knownProxyScheme(proxyKey(s_));
    }
    ProxyCredentialFacts facts;
    facts.route = s_.accessType == inet::kOpenTypeProxy ? ProxyCredentialFacts::Route::NamedProxy
                  : s_.accessType == inet::kOpenTypeDirect
                      ? ProxyCredentialFacts::Route::Direct
                      : ProxyCredentialFacts::Route::SystemSettings;
    facts.secure = secure();
    facts.credentials = dialog    ? CredentialSource::Dialog
                        : session ? CredentialSource::Session
                                  : CredentialSource::None;
    // The session's scheme; else, for the dialog's credentials, what the last 407 offered
    // (Basic there is what a first send tries anyway).
    facts.scheme = s_.proxyAuth != 0 ? fromCurlAuth(s_.proxyAuth)
                                     : strongestProxyScheme(fromCurlAuth(r_.offeredProxyAuth)) &
                                           ~static_cast<unsigned>(kProxySchemeBasic);
    facts.ownDigestPossible = s_.proxyDigest.known && !s_.ownProxyDigestRefused;
    facts.engineKeepsToProxy = true;
    facts.engineSendsBasicFirst = true;
    facts.proxyOnlyHeaders = true;
    facts.firstConnectLine = firstConnectLine_;
    r_.proxyPlan = planProxyCredentials(facts);
    const ProxyCredentialPlan &plan = r_.proxyPlan;
    r_.ownProxyDigest = plan.own == ProxyCredentialPlan::Own::DigestOnRequest;
    r_.proxyAuthUsed = toCurlAuth(plan.engineSchemes);
    if (plan.own == ProxyCredentialPlan::Own::BasicOnFirstConnect)
        r_.proxyAuthUsed |= CURLAUTH_BASIC;
    // curl reuses a kept proxy connection only for a transfer with the same proxy credentials:
    // they are set also when the client answers itself.
    if (plan.credentials != CredentialSource::None) {
        set(CURLOPT_PROXYUSERNAME, proxyUser().c_str());
        set(CURLOPT_PROXYPASSWORD, proxyPassword().c_str());
    }
    if (plan.engine != ProxyCredentialPlan::Engine::Off)
        set(CURLOPT_PROXYAUTH, static_cast<long>(toCurlAuth(plan.engineSchemes)));
    setServerCredentials();
}

const std::string &TransferSetUp::proxyUser() const {
    return r_.proxyPlan.credentials == CredentialSource::Dialog ? r_.proxyUser : s_.proxyUser;
}

const std::string &TransferSetUp::proxyPassword() const {
    return r_.proxyPlan.credentials == CredentialSource::Dialog ? r_.proxyPassword
                                                                : s_.proxyPassword;
}

void TransferSetUp::setServerCredentials() {
    if (r_.hasServerCredentials) {
        set(CURLOPT_USERNAME, r_.serverUser.c_str());
        set(CURLOPT_PASSWORD, r_.serverPassword.c_str());
        set(CURLOPT_HTTPAUTH,
            static_cast<long>(r_.offeredServerAuth ? r_.offeredServerAuth : CURLAUTH_BASIC));
    }
}

// Proxy headers go to a list that curl sends to a proxy only (in the CONNECT of a tunnel,
// or with a request it forwards), never to the origin: a proxy credential must not leak
// into a TLS tunnel.
void TransferSetUp::setHeaders() {
    set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    // Room for every line, so that no node moves once made.
    r_.headerNodes.clear();
    try {
        r_.headerNodes.reserve(r_.headers.size() + 3);
    } catch (const std::bad_alloc &) {
        ok_ = false;
        return;
    }
    bool hasExpect = false, hasAccept = false, hasContentType = false;
    for (const auto &h : r_.headers) {
        if (equalNoCase(h.name, "Content-Length") || equalNoCase(h.name, "Transfer-Encoding"))
            continue; // curl frames the body itself
        if (equalNoCase(h.name, "Proxy-Authorization") || equalNoCase(h.name, "Proxy-Connection")) {
            if (equalNoCase(h.name, "Proxy-Authorization") && r_.proxyPlan.dropRequestLine)
                continue;
            append(r_.proxyHeaderList, h.line.data());
            continue;
        }
        if (equalNoCase(h.name, "Authorization") && r_.hasServerCredentials)
            continue;
        hasExpect = hasExpect || equalNoCase(h.name, "Expect");
        hasAccept = hasAccept || equalNoCase(h.name, "Accept");
        hasContentType = hasContentType || equalNoCase(h.name, "Content-Type");
        addNode(r_, h.line.data());
    }
    // No waiting for "100 Continue": the body goes right after the head.
    if (!hasExpect)
        addNode(r_, "Expect:");
    if (!hasAccept)
        addNode(r_, "Accept:");
    if (!hasContentType)
        addNode(r_, "Content-Type:");
    for (std::size_t i = 1; i < r_.headerNodes.size(); ++i)
        r_.headerNodes[i - 1].next = &r_.headerNodes[i];
    if (r_.proxyPlan.own == ProxyCredentialPlan::Own::DigestOnRequest) {
        const std::string line =
            digestAuthorization(s_.proxyDigest, proxyUser(), proxyPassword(), r_.verb, r_.url);
        append(r_.proxyHeaderList, line.c_str());
    }
    set(CURLOPT_HTTPHEADER, r_.headerNodes.empty() ? nullptr : r_.headerNodes.data());
    set(CURLOPT_PROXYHEADER, r_.proxyHeaderList);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// The first CONNECT of a tunnel carries Basic as a header of its own, and curl answers a 407
// asking for Digest or NTLM on the same connection, in the same transfer. A copy of the line is
// in the list (curl_slist_append makes one), which onHeadOut wipes once the CONNECT went out;
// curl tells of a head that went out only to a debug function.
void TransferSetUp::setTunnelCredentials() {
    if (r_.proxyPlan.own != ProxyCredentialPlan::Own::BasicOnFirstConnect)
        return;
    const std::string line = basicProxyAuthorization(proxyUser(), proxyPassword());
    append(r_.proxyHeaderList, line.c_str());
    set(CURLOPT_PROXYHEADER, r_.proxyHeaderList);
    set(CURLOPT_DEBUGFUNCTION, onHeadOut);
    set(CURLOPT_DEBUGDATA, static_cast<void *>(&r_));
    set(CURLOPT_VERBOSE, 1L);
}

void TransferSetUp::setVerbAndBody() {
    const bool withBody = r_.uploadLength > 0 || r_.verb == "POST" || r_.verb == "PUT";
    if (withBody && r_.uploadLength < kSmallBody) {
        // curl writes a small body into the request's head buffer and sends both at once;
        // nothing refers to the caller's bytes after that.
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r_.uploadLength));
        set(CURLOPT_POSTFIELDS, r_.uploadLength ? r_.upload : "");
        r_.uploadPos = r_.uploadLength;
    } else if (withBody) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r_.uploadLength));
        set(CURLOPT_READFUNCTION, onRead);
        set(CURLOPT_READDATA, static_cast<void *>(&r_));
        set(CURLOPT_SEEKFUNCTION, onSeek);
        set(CURLOPT_SEEKDATA, static_cast<void *>(&r_));
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    if (r_.verb != "POST" && r_.verb != "GET")
        set(CURLOPT_CUSTOMREQUEST, r_.verb.c_str());
}

void TransferSetUp::setCallbacks() {
    set(CURLOPT_HEADERFUNCTION, onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void *>(&r_));
    set(CURLOPT_WRITEFUNCTION, onWrite);
    set(CURLOPT_WRITEDATA, static_cast<void *>(&r_));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, onProgress);
    set(CURLOPT_XFERINFODATA, static_cast<void *>(&r_));
    set(CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void *>(&s_));
    set(CURLOPT_PREREQFUNCTION, onConnectionReady);
    set(CURLOPT_PREREQDATA, static_cast<void *>(&r_));
    set(CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void *>(&s_));
    if (s_.trace != nullptr)
        setUpTrace(r_);
}
bool setUpTransfer(Request &r, const ClientOptions &options, const void *body,
                   std::uint32_t bodyLength) {
    return TransferSetUp(r, options).run(body, bodyLength);
}

} // namespace zel::transport::curl
