// The URL splitter that every client and the scripted client use. Each row is one rule: what
// the splitter answers, and beside it what Wine 8.0's InternetCrackUrlA gives for the same URL
// when asked, as the transport asks, for the host name and the URL path only (no extra-info
// buffer). Where the two differ the row says why the splitter answers as it does.
#include "transport/url.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using namespace zel::transport;

// One row of the table. When error is not 0 the test returns before it reads scheme, host, port
// and path, so failing rows carry 0 and empty text there just to reach the platform column.
struct UrlCase {
    const char *name;
    std::string url;
    std::uint32_t error; // 0: split
    int scheme;
    std::string host;
    std::uint16_t port;
    std::string path;
    // Shown in the trace of a failing row and compared with nothing.
    const char *platform; // Wine's InternetCrackUrlA, and the reason where we differ
};

constexpr int kHttp = inet::kSchemeHttp;
constexpr int kHttps = inet::kSchemeHttps;
constexpr std::uint32_t kBad = inet::kErrorInvalidUrl;            // 12005
constexpr std::uint32_t kScheme = inet::kErrorUnrecognizedScheme; // 12006

std::string longText(char c, std::size_t n) {
    return std::string(n, c);
}

// The length rows come in pairs around the limit: a host of 259 characters splits and one of 260
// does not. A path counts its slash, so 1 + 258 = 259 characters pass and 1 + 259 = 260 fail. The
// port rows do the same: 65535 passes, 0 and 99999 fail. The longest and the too long rows must
// move together if a limit changes.
const UrlCase kCases[] = {
    {"PlainWithPort", "http://127.0.0.1:8080/activation", 0, kHttp, "127.0.0.1", 8080,
     "/activation", "same"},
    {"HttpsDefaultPort", "https://h/x", 0, kHttps, "h", 443, "/x", "same"},
    {"HttpDefaultPort", "http://h/x", 0, kHttp, "h", 80, "/x", "same"},
    {"SchemeInAnyCase", "HTTP://h/a", 0, kHttp, "h", 80, "/a", "same"},
    {"SpaceInThePathIsKept", "HTTP://h/a b", 0, kHttp, "h", 80, "/a b",
     "same; the client escapes it when it opens the request"},
    {"NoPathGivesAnEmptyPath", "http://h", 0, kHttp, "h", 80, "", "same"},
    {"QueryBelongsToThePath", "https://h/a/b?x=1", 0, kHttps, "h", 443, "/a/b?x=1",
     "same (without an extra-info buffer the query stays in the path)"},
    {"QueryWithoutPath", "http://h?x=1", 0, kHttp, "h", 80, "?x=1", "same"},
    {"FragmentIsLeftOut", "http://h/p#frag", 0, kHttp, "h", 80, "/p",
     "path \"/p#frag\": a fragment is never part of a request target"},
    {"FragmentAfterQuery", "http://h/p?x=1#f", 0, kHttp, "h", 80, "/p?x=1",
     "path \"/p?x=1#f\": as above"},
    {"UserAndPasswordAreNotTheHost", "http://user:pw@h:81/p", 0, kHttp, "h", 81, "/p", "same"},
    {"UserOnly", "http://user@h/p", 0, kHttp, "h", 80, "/p", "same"},
    {"AtSignInThePath", "http://h/p@q", 0, kHttp, "h", 80, "/p@q", "same"},
    {"Ipv6WithPort", "http://[::1]:8080/x", 0, kHttp, "[::1]", 8080, "/x",
     "same: brackets kept, which the Host header needs"},
    {"Ipv6WithoutPort", "http://[::1]/x", 0, kHttp, "[::1]", 80, "/x",
     "host \"[:\", port 1: Wine cuts the literal at its first colon"},
    {"Ipv6HttpsWithoutPath", "https://[::1]", 0, kHttps, "[::1]", 443, "", "host \"[:\", port 1"},
    {"EmptyPortIsTheDefault", "http://h:/p", 0, kHttp, "h", 80, "/p",
     "port 0; an empty port is the scheme's default"},
    {"HighestPort", "http://h:65535/", 0, kHttp, "h", 65535, "/", "same"},
    {"LongestHost", "http://" + longText('h', 259) + "/", 0, kHttp, longText('h', 259), 80, "/",
     "same"},
    {"LongestPath", "http://h/" + longText('p', 258), 0, kHttp, "h", 80, "/" + longText('p', 258),
     "same"},

    {"HostTooLong", "http://" + longText('h', 260) + "/", kBad, 0, "", 0, "",
     "fails with 122 (buffer too small); 12005 reads as a URL problem"},
    {"PathTooLong", "http://h/" + longText('p', 259), kBad, 0, "", 0, "", "fails with 122"},
    {"NoScheme", "h/p", kScheme, 0, "", 0, "", "same"},
    {"NoSchemeWithSlashes", "//h/p", kScheme, 0, "", 0, "", "same"},
    {"HostAndPortWithoutScheme", "localhost:8080/x", kScheme, 0, "", 0, "",
     "succeeds with an unknown scheme and no host"},
    {"OtherScheme", "ftp://h/x", kScheme, 0, "", 0, "",
     "succeeds (scheme 1, port 21); the transport speaks HTTP only"},
    {"EmptyHost", "http:///p", kBad, 0, "", 0, "", "succeeds with an empty host"},
    {"PortOutOfRange", "http://h:99999/", kBad, 0, "", 0, "", "port 34463: Wine wraps the number"},
    {"PortZero", "http://h:0/", kBad, 0, "", 0, "", "port 0"},
    {"PortNotANumber", "http://h:8x/", kBad, 0, "", 0, "", "port 8: Wine reads the digits only"},
    {"UnclosedBracket", "http://[::1", kBad, 0, "", 0, "", "host \"[:\", port 1"},
    {"TextAfterBracket", "http://[::1]x/", kBad, 0, "", 0, "", "host \"[:\", port 1"},
    {"EmptyBrackets", "http://[]/", kBad, 0, "", 0, "", "not measured"},
    {"SpaceInTheHost", "http://a b/p", kBad, 0, "", 0, "", "host \"a b\""},
    {"LineEndInThePath", "http://h/p\r\nX: y", kBad, 0, "", 0, "",
     "path with the line end: it would end the request line"},
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of UrlCase;
// without it a failing parameter is printed as raw bytes.
void PrintTo(const UrlCase &c, std::ostream *os) {
    *os << c.name;
}

class UrlSplitTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlSplitTest, SplitsByTheSharedRules) {
    const UrlCase &c = GetParam();
    // Cut to 80 characters, since the length rows hold URLs of more than 250.
    SCOPED_TRACE(c.url.substr(0, 80));
    SCOPED_TRACE(std::string("the platform: ") + c.platform);
    UrlParts parts;
    EXPECT_EQ(splitUrl(c.url.c_str(), parts), c.error);
    if (c.error != 0) {
        // Nothing half-split is left behind.
        EXPECT_EQ(parts.scheme, inet::kSchemeUnknown);
        EXPECT_STREQ(parts.host, "");
        EXPECT_EQ(parts.port, 0);
        EXPECT_STREQ(parts.path, "");
        return;
    }
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(std::string(parts.host), c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(std::string(parts.path), c.path);
}

INSTANTIATE_TEST_SUITE_P(Rules, UrlSplitTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<UrlCase> &row) {
                             // Becomes part of the test's name, so each row's name must be unique
                             // and made of letters, digits or underscores.
                             return std::string(row.param.name);
                         });

TEST(UrlSplit, TargetBytesThatCannotStandAsTheyAreArePercentEscaped) {
    // The space becomes %20, while the %41 already there stays: its percent sign is not escaped
    // again.
    EXPECT_EQ(escapedTarget("/a b?x=1&y=%41"), "/a%20b?x=1&y=%41");
    // Six bytes: the slash stays, and the control byte, DEL, the two bytes above 127 and the tab
    // each become a percent sign with two upper-case hex digits.
    EXPECT_EQ(escapedTarget(std::string("/\x01\x7f\xc3\xa9\t", 6)), "/%01%7F%C3%A9%09");
    EXPECT_EQ(escapedTarget(""), "");
}

TEST(UrlSplit, ANullUrlIsAnInvalidParameter) {
    UrlParts parts;
    // A null pointer gets its own code, apart from the 12005 of malformed text.
    EXPECT_EQ(splitUrl(nullptr, parts), inet::kErrorInvalidParameter);
}

// The one rule for an IPv6 literal's brackets: every authority, Host header and name to resolve
// takes a host written with or without them the same way.
TEST(UrlHost, AnIpv6LiteralIsBracketedInAnAuthorityAndBareForTheResolver) {
    const struct {
        const char *host, *bracketed, *bare, *authority, *authorityOmittingDefault;
        bool ipv6, written;
    } cases[] = {
        {"::1", "[::1]", "::1", "[::1]:80", "[::1]", true, true},
        {"[::1]", "[::1]", "::1", "[::1]:80", "[::1]", true, true},
        {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1:80", "127.0.0.1", false, true},
        {"localhost", "localhost", "localhost", "localhost:80", "localhost", false, true},
        {"[::1", "[::1", "[::1", "[::1:80", "[::1", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        const HostText text = hostText(c.host);
        EXPECT_EQ(text.ipv6, c.ipv6);
        EXPECT_EQ(text.written, c.written);
        EXPECT_EQ(bracketedHost(c.host), c.bracketed);
        EXPECT_EQ(bareHost(c.host), c.bare);
        EXPECT_EQ(authority(c.host, 80), c.authority);
        EXPECT_EQ(authorityOmittingDefault(c.host, 80, inet::kSchemeHttp),
                  c.authorityOmittingDefault);
    }
    EXPECT_EQ(authorityOmittingDefault("::1", 443, inet::kSchemeHttp), "[::1]:443");
    EXPECT_EQ(authorityOmittingDefault("::1", 443, inet::kSchemeHttps), "[::1]");
}

// Every proxy setting is read by one rule: scheme, user part and path left out, the port after
// the last colon unless that colon is inside an IPv6 literal.
TEST(UrlHost, AProxySettingGivesItsHostAndPort) {
    const struct {
        const char *setting, *host;
        std::uint16_t port;
        const char *text;
    } cases[] = {
        {"http://127.0.0.1:3128", "127.0.0.1", 3128, "127.0.0.1:3128"},
        {"http://user:p@ss@proxy.test:8080/path?x", "proxy.test", 8080, "proxy.test:8080"},
        {"proxy.test", "proxy.test", 0, "proxy.test"},
        {"http://[::1]:3128/", "[::1]", 3128, "[::1]:3128"},
        {"[::1]", "[::1]", 0, "[::1]"},
        {"::1", "::1", 0, "::1"},
        {"proxy.test:http", "proxy.test", 0, "proxy.test"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        const ProxyAuthority a = proxyAuthority(c.setting);
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(a.text(), c.text);
    }
}

} // namespace
