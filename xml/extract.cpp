#include "xml/extract.h"

#include <string_view>

namespace ZELNS::ACTCO {

namespace {

// Where a, b and c first follow each other in text at or after from: what
// text.find(a + b + c, from) finds, without putting the pattern together. a is not empty.
size_t findJoined(const std::string &text, std::string_view a, std::string_view b,
                  std::string_view c = {}, size_t from = 0) {
    const std::string_view t(text);
    const size_t n = a.size() + b.size() + c.size();
    if (!b.empty()) {
        // Found by b, the name, which is rarer in a text than a, a bracket: a place of b gives
        // a place where a may start, in the same order.
        for (size_t at = t.find(b, from + a.size()); at != std::string_view::npos;
             at = t.find(b, at + 1)) {
            const size_t start = at - a.size();
            if (start + n > t.size())
                return std::string::npos;
            if (t.compare(start, a.size(), a) == 0 && t.compare(at + b.size(), c.size(), c) == 0)
                return start;
        }
        return std::string::npos;
    }
    for (size_t at = t.find(a, from); at != std::string_view::npos && at + n <= t.size();
         at = t.find(a, at + 1))
        if (t.compare(at + a.size(), b.size(), b) == 0 &&
            t.compare(at + a.size() + b.size(), c.size(), c) == 0)
            return at;
    return std::string::npos;
}

} // namespace

bool XmlIsEmptyElement(const std::string &text, const std::string &name) {
    const size_t at = findJoined(text, "<", name);
    if (at == std::string::npos)
        return false;
    const size_t close = text.find('>', at);
    const size_t emptyClose = text.find("/>", at);
    return close != std::string::npos && emptyClose != std::string::npos && emptyClose < close;
}

bool XmlIsEmptyElement(const std::string &text, int32_t tag) {
    const char *name = XmlTagName(tag);
    return name && XmlIsEmptyElement(text, std::string(name));
}

bool XmlFindElementText(const std::string &text, const std::string &name, std::string &out) {
    if (XmlIsEmptyElement(text, name)) {
        out.clear();
        return true;
    }
    const size_t openAt = findJoined(text, "<", name, ">");
    if (openAt == std::string::npos)
        return false;
    // Deliberately searched from the start, not from the opening tag.
    const size_t closeAt = findJoined(text, "</", name, ">");
    if (closeAt == std::string::npos)
        return false;
    const size_t start = openAt + name.size() + 2;
    if (closeAt < start)
        out.assign(text, start, std::string::npos);
    else
        out.assign(text, start, closeAt - start);
    return true;
}

bool XmlGetElement(const std::string &text, int32_t tag, std::string &out) {
    const char *name = XmlTagName(tag);
    return name && XmlFindElementText(text, std::string(name), out);
}

std::string XmlGetMandatoryElement(const std::string &text, int32_t tag) {
    std::string value;
    if (!XmlGetElement(text, tag, value))
        throw ExceptionXmlMissingMandatoryElement(kMissingTextElementCode, tag);
    return value;
}

int32_t XmlGetMandatoryInt(const std::string &text, int32_t tag) {
    std::string value;
    if (!XmlGetElement(text, tag, value))
        throw ExceptionXmlMissingMandatoryElement(kMissingIntElementCode, tag);
    // Only absence throws: an element that is empty or holds no number yields 0.
    return XmlDecimal(value);
}

bool XmlHasElement(const std::string &text, int32_t tag) {
    const char *tagName = XmlTagName(tag);
    if (!tagName)
        return false;
    const std::string name(tagName);
    if (XmlIsEmptyElement(text, name))
        return true;
    const size_t openAt = findJoined(text, "<", name, ">");
    if (openAt == std::string::npos)
        return false;
    return findJoined(text, "</", name, ">", openAt) != std::string::npos;
}

bool XmlGetWholeElement(const std::string &text, const std::string &name, std::string &out) {
    std::string inner;
    if (!XmlFindElementText(text, name, inner))
        return false;
    out = "<" + name + ">" + inner + "</" + name + ">";
    return true;
}

std::string XmlGetWholeElement(const std::string &text, int32_t tag) {
    std::string whole;
    if (const char *name = XmlTagName(tag))
        XmlGetWholeElement(text, std::string(name), whole);
    return whole;
}

int32_t XmlDecimal(const std::string &text) {
    size_t i = 0;
    const size_t n = text.size();
    // Spelled out because std::isspace depends on the locale and is undefined for negative char
    // values.
    auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (i < n && isSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate the magnitude and stop growing it once past the int32 range.
    const int64_t limit = negative ? int64_t{INT32_MAX} + 1 : int64_t{INT32_MAX};
    int64_t magnitude = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        // The magnitude is at most 2147483648 before this step, so the product cannot overflow
        // int64. "2147483650" reaches 214748365 after nine digits, then exceeds the limit and
        // becomes 2147483647.
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > limit)
            magnitude = limit;
    }
    // Negating in 64 bits lets a magnitude of 2147483648 become INT32_MIN before the narrowing.
    return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

} // namespace ZELNS::ACTCO
