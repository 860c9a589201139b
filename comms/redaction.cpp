#include "comms/redaction.h"

#include <algorithm>
#include <cctype>

namespace zel::comms {

namespace {

// The content of every Passwd element left out; start and end tags stay.
std::string redactPasswordElements(const std::string &text) {
    static const std::string kOpen = "<Passwd";
    static const std::string kClose = "</Passwd";
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        size_t open = text.find(kOpen, pos);
        // Only the tag itself counts, not a longer name such as <PasswdHint>.
        while (open != std::string::npos) {
            size_t after = open + kOpen.size();
            if (after >= text.size() || text[after] == '>' || text[after] == '/' ||
                text[after] == ' ' || text[after] == '\t' || text[after] == '\r' ||
                text[after] == '\n')
                break;
            open = text.find(kOpen, after);
        }
        if (open == std::string::npos) {
            out.append(text, pos, std::string::npos);
            return out;
        }
        size_t tagEnd = text.find('>', open);
        if (tagEnd == std::string::npos) {
            // An unterminated start tag: nothing after it can be trusted.
            out.append(text, pos, open + kOpen.size() - pos);
            return out;
        }
        out.append(text, pos, tagEnd + 1 - pos);
        pos = tagEnd + 1;
        if (text[tagEnd - 1] == '/')
            continue; // <Passwd/> has no content
        size_t close = text.find(kClose, pos);
        if (close == std::string::npos)
            return out; // no end tag: the rest would be the password
        pos = close;
    }
}

bool endsUser(char c) {
    return c == ':' || c == '@' || c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' ||
           c == '\r' || c == '\n' || c == '\'' || c == '"';
}

bool isQuote(char c) {
    return c == '\'' || c == '"' || c == '`';
}

// Where the password that starts at `from` ends (at its '@'), or npos when no '@' follows
// on the line before any markup.
size_t passwordEnd(const std::string &text, size_t from) {
    // A line end or markup ends the search: a password holds neither.
    const size_t line = text.find_first_of("\r\n<>", from);
    const size_t limit = line == std::string::npos ? text.size() : line;
    const size_t firstAt = text.find('@', from);
    if (firstAt == std::string::npos || firstAt >= limit)
        return std::string::npos;
    size_t quote = firstAt;
    while (quote < limit && !isQuote(text[quote]))
        ++quote;
    const size_t lastAt = text.rfind('@', quote - 1);
    return lastAt < firstAt ? firstAt : lastAt;
}

// Every "scheme://user:password@" with its password replaced by "***".
std::string redactUrlPasswords(const std::string &text) {
    std::string out;
    size_t pos = 0;
    for (size_t scheme = text.find("://"); scheme != std::string::npos;
         scheme = text.find("://", scheme + 3)) {
        const size_t user = scheme + 3;
        if (user < pos)
            continue; // inside a password already hidden
        size_t colon = user;
        while (colon < text.size() && !endsUser(text[colon]))
            ++colon;
        if (colon >= text.size() || text[colon] != ':')
            continue;
        const size_t at = passwordEnd(text, colon + 1);
        if (at == std::string::npos)
            continue;
        out.append(text, pos, colon + 1 - pos);
        out += "***";
        pos = at;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

} // namespace

std::string redactPasswords(const std::string &text) {
    return redactUrlPasswords(redactPasswordElements(text));
}

} // namespace zel::comms

namespace zel::comms {

namespace {

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::string &bytes) {
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64[v >> 18 & 63];
        out += kBase64[v >> 12 & 63];
        out += kBase64[v >> 6 & 63];
        out += kBase64[v & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kBase64[v >> 18 & 63];
        out += kBase64[v >> 12 & 63];
        out += i + 1 < bytes.size() ? kBase64[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

bool unreserved(unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string urlEncoded(const std::string &text, bool lowerCase, bool plusForBlank) {
    const char *digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += ch;
        } else if (c == ' ' && plusForBlank) {
            out += '+';
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

void addForm(std::vector<std::string> &forms, const std::string &form) {
    if (form.size() >= kMinSecretLength &&
        std::find(forms.begin(), forms.end(), form) == forms.end())
        forms.push_back(form);
}

bool equalNoCase(const std::string &text, std::size_t at, const char *word) {
    for (std::size_t i = 0; word[i] != '\0'; ++i) {
        if (at + i >= text.size() ||
            std::tolower(static_cast<unsigned char>(text[at + i])) != word[i])
            return false;
    }
    return true;
}

// The value of every "...Authorization:" header (Authorization, Proxy-Authorization) after its
// scheme, to the end of its line.
std::string redactAuthorizationValues(const std::string &text) {
    static const char kName[] = "authorization:";
    std::string out;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((text[i] != 'a' && text[i] != 'A') || !equalNoCase(text, i, kName))
            continue;
        std::size_t p = i + sizeof(kName) - 1;
        while (p < text.size() && (text[p] == ' ' || text[p] == '\t'))
            ++p;
        const std::size_t lineEnd = std::min(text.find_first_of("\r\n", p), text.size());
        std::size_t scheme = p;
        while (scheme < lineEnd && std::isalpha(static_cast<unsigned char>(text[scheme])))
            ++scheme;
        // "Basic xyz": the scheme stays; a value without a blank after a word is all secret.
        std::size_t from = scheme < lineEnd && text[scheme] == ' ' ? scheme + 1 : p;
        if (from >= lineEnd)
            continue;
        out.append(text, pos, from - pos);
        out += "[redacted]";
        pos = lineEnd;
        i = lineEnd == 0 ? 0 : lineEnd - 1;
    }
    out.append(text, pos, std::string::npos);
    return out;
}

} // namespace

std::vector<std::string> secretForms(const std::string &user, const std::string &password) {
    std::vector<std::string> forms;
    if (password.empty())
        return forms;
    std::string credential = base64(user + ":" + password);
    while (!credential.empty() && credential.back() == '=')
        credential.pop_back();
    addForm(forms, credential);
    if (password.size() < kMinSecretLength)
        return forms;
    addForm(forms, password);
    for (const bool lower : {false, true})
        for (const bool plus : {false, true})
            addForm(forms, urlEncoded(password, lower, plus));
    // Inside a longer base64 text the password's bytes may start at any of three offsets;
    // only the characters that depend on its bytes alone are fixed.
    for (std::size_t offset = 0; offset < 3; ++offset) {
        const std::string encoded = base64(std::string(offset, '\0') + password);
        const std::size_t first = offset == 0 ? 0 : offset + 1;
        const std::size_t whole = (offset + password.size()) / 3 * 4;
        if (whole > first)
            addForm(forms, encoded.substr(first, whole - first));
    }
    // The longest first, so that a form inside a longer one does not cut it apart.
    std::sort(forms.begin(), forms.end(),
              [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    return forms;
}

std::string redactCredentials(const std::string &text, const std::vector<std::string> &forms) {
    std::string out = redactAuthorizationValues(redactPasswords(text));
    for (const std::string &form : forms) {
        if (form.empty())
            continue;
        std::string next;
        std::size_t pos = 0;
        for (std::size_t at = out.find(form); at != std::string::npos; at = out.find(form, pos)) {
            next.append(out, pos, at - pos);
            next += "***";
            pos = at + form.size();
        }
        if (pos == 0)
            continue;
        next.append(out, pos, std::string::npos);
        out.swap(next);
    }
    return out;
}

} // namespace zel::comms
