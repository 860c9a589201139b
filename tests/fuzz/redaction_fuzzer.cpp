// The password redaction of the fallback error text and of everything the
// check prints: whatever the text, the result is the text with ranges left out
// (a URL's password replaced by "***"), no Passwd start tag in it is followed by
// content, and a second pass changes nothing. For a description
// with one plain Passwd element, the password the context would read is
// nowhere in the result (a password of markup characters can also be formed
// by the start and end tags that stay, so only one without them is looked for).
#include <string>

#include "comms/redaction.h"
#include "fuzz_support.h"
#include "xml/extract.h"

namespace {

bool isTagEnd(char c) {
    return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::size_t count(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The text without any "***" (what stands for a URL's password).
std::string withoutStars(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "***") == 0)
            i += 2;
        else
            out += text[i];
    }
    return out;
}

// Whether `out` is `in` with some ranges left out (a subsequence of it).
bool isSubsequence(const std::string &out, const std::string &in) {
    std::size_t i = 0;
    for (char c : out) {
        while (i < in.size() && in[i] != c)
            ++i;
        if (i == in.size())
            return false;
        ++i;
    }
    return true;
}

// The password as the context reads it from the target description.
bool readPassword(const std::string &text, std::string &password) {
    using namespace ZELNS::ACTCO;
    if (!XmlHasElement(text, kTagProxyDetails))
        return false;
    const std::string proxy = XmlGetWholeElement(text, kTagProxyDetails);
    return XmlGetElement(proxy, kTagPasswd, password);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string out = zel::comms::redactPasswords(text);

    if (text.find("<Passwd") == std::string::npos && text.find("://") == std::string::npos)
        FUZZ_CHECK(out == text);
    FUZZ_CHECK(out.size() <= text.size() + 3 * count(text, "://"));
    FUZZ_CHECK(isSubsequence(withoutStars(out), text));
    FUZZ_CHECK(zel::comms::redactPasswords(out) == out);

    // Every Passwd start tag that is not an empty element is followed by an
    // end tag or by the end of the text.
    for (std::size_t at = out.find("<Passwd"); at != std::string::npos;
         at = out.find("<Passwd", at + 1)) {
        const std::size_t after = at + 7;
        if (after < out.size() && !isTagEnd(out[after]))
            continue; // a longer name, such as <PasswdHint>
        const std::size_t close = out.find('>', at);
        if (close == std::string::npos)
            continue;
        if (out[close - 1] == '/')
            continue;
        FUZZ_CHECK(close + 1 == out.size() || out.compare(close + 1, 8, "</Passwd") == 0);
    }

    std::string password;
    if (count(text, "<Passwd") == 1 && count(text, "</Passwd") == 1 &&
        text.find("<Passwd>") != std::string::npos &&
        text.find("<Passwd>") < text.find("</Passwd>") && readPassword(text, password) &&
        !password.empty() && password.find_first_of("<>") == std::string::npos &&
        count(text, password) == 1)
        FUZZ_CHECK(out.find(password) == std::string::npos);

    // A text that is one URL with a password: the password is nowhere in the result.
    const std::size_t colon = text.find(':', 7);
    const std::size_t at = text.rfind('@');
    if (text.rfind("http://", 0) == 0 && colon != std::string::npos && at != std::string::npos &&
        colon < at && text.find_first_of("/@", 7) >= colon &&
        text.find_first_of("\r\n<>'\"`") == std::string::npos && at > colon + 1) {
        const std::string secret = text.substr(colon + 1, at - colon - 1);
        const std::string rest = text.substr(0, colon + 1) + "***" + text.substr(at);
        if (rest.find(secret) == std::string::npos)
            FUZZ_CHECK(out.find(secret) == std::string::npos);
    }
    return 0;
}
