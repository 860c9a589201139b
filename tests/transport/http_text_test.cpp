// The prefix test that the clients' header readers use: ASCII letters match in either case,
// other ASCII bytes only themselves, and no byte past the given length is read.
#include "transport/http_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using zel::transport::startsWithNoCase;

struct PrefixCase {
    const char *name;
    std::string data;
    std::size_t length; // bytes of data that count
    const char *prefix;
    bool expected;
};

const PrefixCase kPrefixCases[] = {
    {"SameCase", "HTTP/1.1 200 OK", 15, "HTTP/", true},
    {"OtherCase", "pRoXy-AuThEnTiCaTe: Digest", 26, "proxy-authenticate:", true},
    {"Equal", "location:", 9, "Location:", true},
    {"EmptyPrefix", "x", 1, "", true},
    {"DiffersAtFirstByte", "Content-Type: text/xml", 22, "location:", false},
    {"DiffersAtLastByte", "Locations: x", 12, "location:", false},
    // The bytes after the length would complete the prefix: they are not read.
    {"ShorterThanPrefix", "HTTP/1.1", 4, "HTTP/", false},
    {"EmptyData", "HTTP/", 0, "HTTP/", false},
    // Only letters fold: '@' and '`', '[' and '{' are 0x20 apart as well.
    {"AtIsNotBacktick", "`x", 2, "@x", false},
    {"BracketIsNotBrace", "{x", 2, "[x", false},
    // A byte above 0x7f is no ASCII letter.
    {"HighByteIsNoLetter", "\xDDnfo", 4, "info", false},
};

void PrintTo(const PrefixCase &c, std::ostream *os) {
    *os << c.name;
}

class StartsWithNoCase : public testing::TestWithParam<PrefixCase> {};

TEST_P(StartsWithNoCase, Answers) {
    const PrefixCase &c = GetParam();
    EXPECT_EQ(startsWithNoCase(c.data.data(), c.length, c.prefix), c.expected)
        << "data \"" << c.data.substr(0, c.length) << "\", prefix \"" << c.prefix << "\"";
}

INSTANTIATE_TEST_SUITE_P(Table, StartsWithNoCase, testing::ValuesIn(kPrefixCases),
                         [](const testing::TestParamInfo<PrefixCase> &row) {
                             return std::string(row.param.name);
                         });

// The header text a client is given is split by one rule: every CR or LF ends a line (so a bare
// CR cannot hide a second header inside a value), blank lines are skipped, and a line without a
// name is reported while the named lines around it are still taken.
TEST(HeaderLines, EveryClientSplitsAHeaderTextByOneRule) {
    const struct {
        const char *name;
        std::string text;
        std::vector<std::string> lines; // "name|line"
        bool wellFormed;
    } cases[] = {
        {"CrLf",
         "Host: a\r\nSOAPAction: \"x\"\r\n",
         {"Host|Host: a", "SOAPAction|SOAPAction: \"x\""},
         true},
        {"BareLfAndNoEnd", "A: 1\nB: 2", {"A|A: 1", "B|B: 2"}, true},
        {"BareCrSplits", "A: 1\rInjected: 2\r\n", {"A|A: 1", "Injected|Injected: 2"}, true},
        {"BlankLinesSkipped", "\r\n\r\nA: 1\r\n  \r\n", {"A|A: 1"}, true},
        {"NameTrimmed", " A :1\r\n", {"A| A :1"}, true},
        {"NoColon", "A: 1\r\nnot a header\r\nB: 2\r\n", {"A|A: 1", "B|B: 2"}, false},
        {"NoName", ": value\r\n", {}, false},
        {"Empty", "", {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        const bool ok =
            zel::transport::forEachHeaderLine(c.text, [&](zel::transport::HeaderLineView h) {
                got.push_back(std::string(h.name) + "|" + std::string(h.line));
            });
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(ok, c.wellFormed);
    }
}

} // namespace
