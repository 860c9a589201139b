#include "comms/redaction.h"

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
