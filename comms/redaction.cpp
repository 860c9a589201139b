#include "comms/redaction.h"

#include <algorithm>
#include <cctype>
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

} // namespace

std::string redactCredentials(const std::string &text, const std::string &user,
                              const std::string &password) {
    return redactCredentials(text, secretForms(user, password));
}

std::string redactPasswords(const std::string &text) {
    return redactUrlPasswords(redactPasswordElements(text));
}

} // namespace zel::comms

namespace zel::comms {

namespace {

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
    std::string credential = zel::transport::basicCredential(user, password);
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
        const std::string encoded = zel::transport::base64(std::string(offset, '\0') + password);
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
