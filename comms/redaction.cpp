#include "comms/redaction.h"

#include <algorithm>
#include <vector>

#include "transport/http_text.h"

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

// What ends a URL's user part. Blanks, control bytes, '?' and '#' do not: a user part holding
// them still has its password hidden.
bool endsUser(char c) {
    return c == ':' || c == '@' || c == '/' || c == '\r' || c == '\n' || c == '<' || c == '>' ||
           c == '\'' || c == '"';
}

bool isQuote(char c) {
    return c == '\'' || c == '"' || c == '`';
}

// A password never runs past a line end or markup.
bool isLineEnd(char c) {
    return c == '\r' || c == '\n' || c == '<' || c == '>';
}

constexpr size_t kNone = std::string::npos;

// What the password search needs to know of the rest of a line: positions (in the text) of its
// first '@', of its first quote, of the first quote after its first '@', and of the last '@'
// before each of those quotes (before the line's end when there is no such quote). kNone when
// there is none.
struct Marks {
    size_t firstAt = kNone;
    size_t firstQuote = kNone;
    size_t atBeforeFirstQuote = kNone;
    size_t quoteAfterFirstAt = kNone;
    size_t atBeforeQuoteAfterFirstAt = kNone;
};

// The marks of text[begin, end) followed by a rest with the marks `rest`.
Marks marksOf(const std::string &text, size_t begin, size_t end, const Marks &rest) {
    Marks own;
    size_t lastAt = kNone;
    for (size_t i = begin; i < end; ++i) {
        if (text[i] == '@') {
            if (own.firstAt == kNone)
                own.firstAt = i;
            if (own.firstQuote == kNone)
                own.atBeforeFirstQuote = i;
            if (own.quoteAfterFirstAt == kNone)
                own.atBeforeQuoteAfterFirstAt = i;
            lastAt = i;
        } else if (isQuote(text[i])) {
            if (own.firstQuote == kNone)
                own.firstQuote = i;
            if (own.firstAt != kNone && own.quoteAfterFirstAt == kNone)
                own.quoteAfterFirstAt = i;
        }
    }
    // The last '@' before the rest's first quote: the rest's own, or else this stretch's last.
    const size_t atBeforeRestQuote =
        rest.atBeforeFirstQuote != kNone ? rest.atBeforeFirstQuote : lastAt;
    Marks out;
    out.firstAt = own.firstAt != kNone ? own.firstAt : rest.firstAt;
    out.firstQuote = own.firstQuote != kNone ? own.firstQuote : rest.firstQuote;
    out.atBeforeFirstQuote = own.firstQuote != kNone ? own.atBeforeFirstQuote : atBeforeRestQuote;
    if (own.firstAt == kNone) {
        out.quoteAfterFirstAt = rest.quoteAfterFirstAt;
        out.atBeforeQuoteAfterFirstAt = rest.atBeforeQuoteAfterFirstAt;
    } else if (own.quoteAfterFirstAt != kNone) {
        out.quoteAfterFirstAt = own.quoteAfterFirstAt;
        out.atBeforeQuoteAfterFirstAt = own.atBeforeQuoteAfterFirstAt;
    } else {
        out.quoteAfterFirstAt = rest.firstQuote;
        out.atBeforeQuoteAfterFirstAt = atBeforeRestQuote;
    }
    return out;
}

// A piece of the result: a range of the text, or "***" (begin kNone).
struct Piece {
    size_t begin;
    size_t end;
};

// The URLs of text[begin, end), a stretch without line ends or markup, with their passwords
// replaced, appended to `out`. The URLs are taken from the last to the first, each searching
// the rest of the line as it is after the later ones were hidden: hiding a later password can
// remove the quote or '@' an earlier URL's password would end at, so that a search from the
// left would change what it found on a second pass over its own result.
void redactLine(const std::string &text, size_t begin, size_t end, std::vector<size_t> &schemes,
                std::vector<Piece> &pieces, std::string &out) {
    schemes.clear();
    for (size_t at = text.find("://", begin); at != kNone && at + 3 <= end;
         at = text.find("://", at + 3))
        schemes.push_back(at);
    if (schemes.empty()) {
        out.append(text, begin, end - begin);
        return;
    }
    // The result from the URL taken last on, front piece at the back, with its marks.
    pieces.clear();
    Marks rest;
    size_t next = end; // where the result's text after the current URL begins
    for (size_t k = schemes.size(); k-- > 0;) {
        const size_t scheme = schemes[k];
        size_t colon = scheme + 3;
        while (colon < next && !endsUser(text[colon]))
            ++colon;
        // The colon may be the first character of the next URL ("http://a" "://b:c@d").
        Marks whole; // of the rest after the colon
        if (colon < end && text[colon] == ':')
            whole = marksOf(text, colon + 1, next, rest);
        if (whole.firstAt == kNone) {
            // No URL with a password: the text stays.
            rest = marksOf(text, scheme, next, rest);
            pieces.push_back({scheme, next});
            next = scheme;
            continue;
        }
        // The password ends at the last '@' before the first quote after its first '@'.
        const size_t lastAt = whole.atBeforeQuoteAfterFirstAt;
        const size_t quote = whole.quoteAfterFirstAt;
        if (lastAt < next) {
            rest = marksOf(text, lastAt, next, rest);
            pieces.push_back({lastAt, next});
        } else {
            // It ends in the result already made: what comes before that '@' goes.
            while (pieces.back().begin == kNone || pieces.back().end <= lastAt)
                pieces.pop_back();
            pieces.back().begin = lastAt;
            rest = Marks{lastAt, quote, lastAt, quote, lastAt};
        }
        pieces.push_back({kNone, 0});
        rest = marksOf(text, scheme, colon + 1, rest);
        pieces.push_back({scheme, colon + 1});
        next = scheme;
    }
    out.append(text, begin, next - begin);
    for (size_t k = pieces.size(); k-- > 0;) {
        if (pieces[k].begin == kNone)
            out += "***";
        else
            out.append(text, pieces[k].begin, pieces[k].end - pieces[k].begin);
    }
}

// Every "scheme://user:password@" with its password replaced by "***", line by line.
std::string redactUrlPasswords(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    std::vector<size_t> schemes;
    std::vector<Piece> pieces;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = begin;
        while (end < text.size() && !isLineEnd(text[end]))
            ++end;
        redactLine(text, begin, end, schemes, pieces, out);
        if (end == text.size())
            break;
        out += text[end];
        begin = end + 1;
    }
    return out;
}

// Every byte other than the URL's unreserved characters as "%" and two hexadecimal digits.
std::string percentEncoded(const std::string &text, const char *digits) {
    std::string out;
    for (const char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
            b == '-' || b == '.' || b == '_' || b == '~') {
            out += c;
        } else {
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    }
    return out;
}

// The text with every appearance of `secret` replaced by "***".
std::string replaced(const std::string &text, const std::string &secret) {
    size_t at = text.find(secret);
    if (at == std::string::npos)
        return text;
    std::string out;
    size_t pos = 0;
    for (; at != std::string::npos; at = text.find(secret, pos)) {
        out.append(text, pos, at - pos);
        out += "***";
        pos = at + secret.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

} // namespace

std::string redactCredentials(const std::string &text, const std::string &user,
                              const std::string &password) {
    if (password.empty())
        return text;
    std::string basic = zel::transport::basicCredential(user, password);
    while (!basic.empty() && basic.back() == '=')
        basic.pop_back(); // a padding that is there stays after the "***"
    std::vector<std::string> secrets = {password, percentEncoded(password, "0123456789ABCDEF"),
                                        percentEncoded(password, "0123456789abcdef"), basic};
    // The longest first, so that a form holding another is hidden whole; each form once.
    std::sort(secrets.begin(), secrets.end(), [](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
    std::string out = text;
    for (const std::string &secret : secrets)
        out = replaced(out, secret);
    return out;
}

std::string redactPasswords(const std::string &text) {
    return redactUrlPasswords(redactPasswordElements(text));
}

} // namespace zel::comms
