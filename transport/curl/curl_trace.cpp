#include "transport/curl/curl_trace.h"

#include <curl/curl.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "transport/curl/curl_objects.h"
#include "transport/trace_sink.h"
#include "transport/url.h"

namespace zel::transport::curl {

// What one transfer has told the trace, and what libcurl's texts gave so far.
struct TransferTrace {
    std::string proxyVariable, proxyValue; // "https_proxy", its value
    std::string noProxy;                   // no_proxy's value, when libcurl read it
    bool decisionReported = false;
    TlsFacts tls;
};

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    return text;
}

// The proxy that libcurl took from the environment (it names the variable it used) or direct,
// told once per transfer, before the first connection step. A session with a proxy of its own
// has it reported by the transport.
void reportDecision(Request &r, TransferTrace &t) {
    const Session &s = *r.connection->session;
    if (t.decisionReported || s.accessType != inet::kOpenTypePreconfig)
        return;
    t.decisionReported = true;
    if (s.systemList) {
        // The system's proxy library chose: its source, the script's answer, and the entry of
        // its list this transfer takes.
        const ProxyDecision &d = s.decision;
        std::string source =
            d.sourceText.empty() ? std::string("the system's settings") : d.sourceText;
        if (!d.pacAnswer.empty())
            source += ", which answered '" + d.pacAnswer + "'";
        if (d.source == ProxyDecision::Source::Failed)
            source += "; the look-up failed (" + d.failure + "), so the requests go direct";
        const std::string &entry =
            s.systemIndex < s.systemProxies.size() ? s.systemProxies[s.systemIndex] : "";
        s.trace->proxyUsed(entry, source);
        return;
    }
    if (!t.proxyVariable.empty()) {
        s.trace->proxyUsed(t.proxyValue, "environment variable " + t.proxyVariable);
        return;
    }
    std::string source = "no proxy environment variable applies";
    if (!t.noProxy.empty())
        source += "; no_proxy is '" + t.noProxy + "'";
    s.trace->proxyUsed("", source);
}

// libcurl's informational texts that carry a fact of the trace.
void onText(Request &r, TransferTrace &t, std::string_view text) {
    TraceSink &sink = *r.connection->session->trace;
    static constexpr std::string_view kProxyVariable = "Uses proxy env variable ";
    if (startsWith(text, kProxyVariable)) {
        // "Uses proxy env variable https_proxy == 'http://127.0.0.1:3128'"
        text.remove_prefix(kProxyVariable.size());
        const std::size_t eq = text.find(" == '");
        if (eq == std::string_view::npos)
            return;
        const std::string name(text.substr(0, eq));
        std::string_view value = text.substr(eq + 5);
        if (!value.empty() && value.back() == '\'')
            value.remove_suffix(1);
        if (name == "no_proxy" || name == "NO_PROXY") {
            t.noProxy = std::string(value);
        } else {
            t.proxyVariable = name;
            t.proxyValue = std::string(value);
        }
        return;
    }
    if (startsWith(text, "Trying ")) {
        reportDecision(r, t);
        return;
    }
    static constexpr std::string_view kConnected = "Connected to ";
    if (startsWith(text, kConnected)) {
        // "Connected to localhost (127.0.0.1) port 8443 (#0)"
        reportDecision(r, t);
        std::string_view rest = text.substr(kConnected.size());
        const std::size_t open = rest.find(" (");
        const std::size_t close = rest.find(") port ");
        if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
            const std::string_view name = rest.substr(0, open);
            const std::string_view address = rest.substr(open + 2, close - open - 2);
            std::string_view port = rest.substr(close + 7);
            port = port.substr(0, port.find(' '));
            std::string shown = bracketedHost(address);
            shown += ":" + std::string(port);
            if (name != address)
                shown += " (" + std::string(name) + ")";
            sink.connectedTo(shown, false);
        } else {
            sink.connectedTo(rest, false);
        }
        return;
    }
    static constexpr std::string_view kReused = "Re-using existing connection ";
    if (startsWith(text, kReused)) {
        reportDecision(r, t);
        sink.connectedTo(text.substr(kReused.size()), true);
        return;
    }
    static constexpr std::string_view kTls = "SSL connection using ";
    if (startsWith(text, kTls)) {
        // "SSL connection using TLSv1.3 / TLS_AES_256_GCM_SHA384"
        std::string_view rest = text.substr(kTls.size());
        const std::size_t slash = rest.find(" / ");
        t.tls = TlsFacts{};
        t.tls.version = std::string(rest.substr(0, slash));
        if (slash != std::string_view::npos)
            t.tls.cipher = std::string(rest.substr(slash + 3));
        return;
    }
    // The server certificate's lines; the issuer comes last.
    if (startsWith(text, "subject: "))
        t.tls.subject = std::string(text.substr(9));
    else if (startsWith(text, "start date: "))
        t.tls.notBefore = std::string(text.substr(12));
    else if (startsWith(text, "expire date: "))
        t.tls.notAfter = std::string(text.substr(13));
    else if (startsWith(text, "issuer: ")) {
        t.tls.issuer = std::string(text.substr(8));
        sink.tlsSession(t.tls);
        t.tls = TlsFacts{};
    }
}

int onDebug(CURL *, curl_infotype type, char *data, size_t size, void *user) {
    auto *r = static_cast<Request *>(user);
    TraceSink *sink = r->connection->session->trace;
    if (sink == nullptr || r->trace == nullptr)
        return 0;
    const std::string_view bytes(data, size);
    try {
        switch (type) {
        case CURLINFO_TEXT:
            onText(*r, *r->trace, trimmed(bytes));
            break;
        case CURLINFO_HEADER_OUT:
            sink->requestHead(bytes);
            break;
        case CURLINFO_HEADER_IN:
            sink->answerHead(bytes);
            break;
        default:
            break; // bodies come from the transport, and only when asked for
        }
    } catch (...) {
        // Without memory the fact is left out; the transfer goes on.
    }
    return 0;
}

} // namespace

void setUpTrace(Request &r) {
    try {
        r.trace = std::make_shared<TransferTrace>();
    } catch (...) {
        r.trace.reset();
        return; // no memory for it: the transfer goes untraced
    }
    // The proxy variables that the session read and curl is told of, as curl would name them.
    const ProxyVariables &v = r.connection->session->proxyVariables;
    if (v.read) {
        const bool secure = (r.flags & inet::kFlagSecure) != 0;
        r.trace->noProxy = v.noProxy;
        if (const std::string *proxy = v.told(secure); proxy != nullptr && !proxy->empty()) {
            r.trace->proxyVariable = v.toldName(secure);
            r.trace->proxyValue = *proxy;
        }
    }
    curl_easy_setopt(r.easy, CURLOPT_DEBUGFUNCTION, onDebug);
    curl_easy_setopt(r.easy, CURLOPT_DEBUGDATA, static_cast<void *>(&r));
    curl_easy_setopt(r.easy, CURLOPT_VERBOSE, 1L);
}

} // namespace zel::transport::curl
