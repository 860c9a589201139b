// The fault detail of a call that failed on the HTTP answer it got, or on its endpoint text.
//
// The runtime names such failures by what it could not parse ("Data required for operation",
// "message transfer interrupted"); the detail tells what actually came back and from whom. It is
// written into the fault document as XML, so every text taken from the peer is reduced to
// printable ASCII with its markup characters escaped, and the body is shown only as a short
// excerpt of its text, never when it might carry a credential.
#include <cstdio>
#include <cstring>
#include <string>

#include "transport/plugin_internal.h"
#include "transport/url.h"
#include "xml/text.h"

namespace zel::transport {

namespace {

// Characters of the reason phrase and of the body excerpt that are shown.
constexpr std::size_t kReasonLimit = 60;
constexpr std::size_t kExcerptLimit = 80;

bool isBlank(unsigned char c) {
    return c <= 0x20 || c == 0x7f;
}

// Printable ASCII of text: runs of blanks and control characters become one space, bytes outside
// ASCII '?', tags (from "<" to ">") are left out when skipMarkup is set. At most limit characters
// ("..." marks a cut), no blank at either end.
std::string printable(const char *text, std::size_t length, std::size_t limit, bool skipMarkup) {
    std::string out;
    bool inTag = false;
    bool pendingBlank = false;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (skipMarkup && inTag) {
            if (c == '>') {
                inTag = false;
                pendingBlank = true;
            }
            continue;
        }
        if (skipMarkup && c == '<') {
            inTag = true;
            pendingBlank = true;
            continue;
        }
        if (isBlank(c)) {
            pendingBlank = true;
            continue;
        }
        unsigned char shown = c;
        if (skipMarkup && c == '&') {
            // The common named references of a page's text stand for their character.
            static const struct {
                const char *name;
                char character;
            } kReferences[] = {{"&amp;", '&'},  {"&lt;", '<'},    {"&gt;", '>'},
                               {"&quot;", '"'}, {"&apos;", '\''}, {"&nbsp;", ' '}};
            for (const auto &reference : kReferences) {
                const std::size_t n = std::strlen(reference.name);
                if (length - i >= n && std::memcmp(text + i, reference.name, n) == 0) {
                    shown = static_cast<unsigned char>(reference.character);
                    i += n - 1;
                    break;
                }
            }
            if (shown == ' ') {
                pendingBlank = true;
                continue;
            }
        }
        if (out.size() + (pendingBlank && !out.empty()) >= limit) {
            out += "...";
            return out;
        }
        if (pendingBlank && !out.empty())
            out += ' ';
        pendingBlank = false;
        out += shown < 0x80 ? static_cast<char>(shown) : '?';
    }
    return out;
}

bool containsNoCase(const std::string &haystack, const char *needle) {
    const std::size_t n = std::strlen(needle);
    for (std::size_t i = 0; i + n <= haystack.size(); ++i) {
        std::size_t j = 0;
        while (j < n && (haystack[i + j] | 0x20) == needle[j])
            ++j;
        if (j == n)
            return true;
    }
    return false;
}

// Whether a text from the peer could carry a credential of this context: its proxy password
// (or the runtime's server password), or an echoed authorization header.
bool mayCarryCredential(const struct soap *soap, const std::string &raw) {
    for (const char *secret : {soap->proxy_passwd, soap->passwd})
        if (secret != nullptr && *secret != '\0' && raw.find(secret) != std::string::npos)
            return true;
    return containsNoCase(raw, "authorization");
}

std::string escaped(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    zel::xml::appendXmlText(out, text);
    return out;
}

// "host:port" of the context's proxy, an IPv6 literal in brackets.
std::string proxyName(const struct soap *soap) {
    return escaped(
        authority(soap->proxy_host != nullptr ? soap->proxy_host : "", soap->proxy_port));
}

} // namespace

std::string xmlText(const std::string &text, std::size_t limit) {
    return escaped(printable(text.data(), text.size(), limit, false));
}

std::string answerDetail(const struct soap *soap, const TransportState *state) {
    // A bound of the transport that ended the operation says so, whatever came back.
    if (!state->boundFailure.empty())
        return state->boundFailure;
    if (state->answerStatus == 0) {
        // The runtime does not open a connection for an empty first part of a text (one that
        // begins with a space), so the hook may not have seen it.
        const Blanks blanks = state->endpointBlanks != Blanks::None ? state->endpointBlanks
                                                                    : blanksIn(state->endpointText);
        switch (blanks) {
        case Blanks::Around:
            return "The endpoint URI has leading or trailing blanks";
        case Blanks::Inside:
            return "The endpoint URI has a blank inside it";
        case Blanks::None:
            break;
        }
        // Every call sets the runtime's endpoint from its URI; a blank splits the URI into a
        // list of endpoints, of which the first is then empty.
        if (soap->endpoint[0] == '\0')
            return "No endpoint URI: the URI is empty or begins with a blank";
        return std::string();
    }
    const std::uint32_t status = state->answerStatus;
    const bool success = status >= 200 && status < 300;
    if (success && state->answerBodyLength != 0)
        return std::string(); // the runtime's own text says what is wrong with the body

    std::string out = answerHead(soap, state);
    if (success) {
        out += " with an empty body";
        return out;
    }
    const std::string raw(state->answerStart, state->answerStartLength);
    const std::string excerpt = printable(raw.data(), raw.size(), kExcerptLimit, true);
    if (!excerpt.empty() && !mayCarryCredential(soap, raw))
        out += ": \"" + escaped(excerpt) + "\"";
    return out;
}

std::string answerHead(const struct soap *soap, const TransportState *state) {
    const std::uint32_t status = state->answerStatus;
    std::string out = "HTTP " + std::to_string(status);
    if (state->answerReasonKnown) {
        const std::string reason =
            printable(state->answerReason, std::strlen(state->answerReason), kReasonLimit, false);
        if (!reason.empty() && !mayCarryCredential(soap, state->answerReason))
            out += " " + escaped(reason);
    }
    // Who answered, where the client can tell (a refused tunnel is the proxy's, what comes
    // through a tunnel the server's); else only a proxy asks for proxy credentials, and any
    // other answer that came through the context's proxy may be the server's or the proxy's.
    const Client::AnswerSource source = state->answerSource;
    const bool fromProxy =
        source == Client::AnswerSource::Proxy ||
        (source == Client::AnswerSource::Unknown && status == inet::kHttpStatusProxyAuthReq);
    if (fromProxy) {
        out += " from the proxy";
        if (state->explicitProxy)
            out += " " + proxyName(soap);
    } else {
        out += " from the server ";
        out += state->hostHeader[0] != '\0' ? escaped(state->hostHeader) : "?";
        if (state->explicitProxy && source == Client::AnswerSource::Unknown)
            out += " or the proxy " + proxyName(soap);
    }
    return out;
}

} // namespace zel::transport
