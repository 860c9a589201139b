/*
 * Turns a request text into a scripted answer and converts text to and from percent escapes.
 * parseScript splits a text that starts with '!' into key=value items, decodes each value with
 * percentDecode and checks the combination at the end; other text becomes a plain echo. Problems
 * are reported through return values, not exceptions.
 */
#include "activation_service_script.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace zelservice {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Changes out only on success. The caller's range must fit an int, since the value is narrowed
// after the check.
bool parseInt(const std::string &s, long min, long max, int &out) {
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    out = static_cast<int>(v);
    return true;
}

} // namespace

bool percentDecode(const std::string &in, std::string &out) {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Both digits must exist: "%41" passes with i + 2 = 2 below the size of 3 and yields 4 *
        // 16 + 1 = 65, 'A', while "%4" fails. A failed first digit also keeps the next line from
        // reading past the end.
        int hi = i + 2 < in.size() ? hexValue(in[i + 1]) : -1;
        int lo = hi >= 0 ? hexValue(in[i + 2]) : -1;
        if (lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

std::string percentEncode(const std::string &in) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(in.size());
    for (unsigned char c : in) {
        // Escaping '%' itself lets percentDecode restore the exact bytes: "a b%" becomes
        // "a%20b%25".
        if (c <= 0x20 || c >= 0x7F || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Returns an empty string on success, otherwise a message; out may then be partly filled and
// should not be used. If a directive is repeated, the last value wins.
std::string parseScript(const std::string &text, Script &out) {
    out = Script();
    // Set before any directive is read, so "!polls=2" without a reply answers with
    // "echo:!polls=2".
    out.response = "echo:" + text;
    if (text.empty() || text[0] != '!')
        return "";

    bool haveString = false, haveDetail = false;
    size_t pos = 1;
    while (pos <= text.size()) {
        // Splitting comes before decoding, so a value can contain a semicolon written as %3B:
        // "reply=a%3Bb" gives "a;b".
        size_t end = text.find(';', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string item = text.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty())
            continue;

        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        std::string value;
        if (eq != std::string::npos && !percentDecode(item.substr(eq + 1), value))
            return "bad percent escape in directive '" + key + "'";
        const bool known = key == "reply" || key == "polls" || key == "fault" || key == "string" ||
                           key == "detail" || key == "delay";
        if (!known)
            return "unknown directive '" + key + "'";
        if (eq == std::string::npos)
            return "directive '" + key + "' needs a value";

        if (key == "reply") {
            out.response = value;
        } else if (key == "polls") {
            if (!parseInt(value, -1, INT_MAX, out.polls) || out.polls == 0)
                return "polls must be a number from 1 up, or -1 (never ready)";
        } else if (key == "fault") {
            if (value.empty())
                return "fault needs a fault code";
            out.fault = true;
            out.faultCode = value;
        } else if (key == "string") {
            out.faultString = value;
            haveString = true;
        } else if (key == "detail") {
            out.faultDetail = value;
            haveDetail = true;
        } else if (!parseInt(value, 0, 3600 * 1000, out.delayMs)) {
            return "delay must be a number of milliseconds from 0 to 3600000";
        }
    }
    // Checked after the loop because the directives may come in any order, with string= ahead of
    // fault=.
    if ((haveString || haveDetail) && !out.fault)
        return "string and detail need fault=CODE";
    // Tests the flag and not the text, so an explicitly empty string= is kept.
    if (out.fault && !haveString)
        out.faultString = "scripted fault";
    return "";
}

} // namespace zelservice
