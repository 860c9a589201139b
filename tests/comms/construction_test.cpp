// Building an exchange context from its target description.
#include <gtest/gtest.h>
#include <ostream>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "comms_fixtures.h"

using commstest::Change;
using commstest::Recorder;

namespace {

std::unique_ptr<SOAP_comms> make(const char *target, Recorder *recorder = nullptr) {
    return std::make_unique<SOAP_comms>(target, recorder ? &Recorder::callback : nullptr, recorder);
}

struct FailureCase {
    const char *name;
    const char *target;
    const char *message;
};

class ConstructionFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ConstructionFailure, GivesStatusZeroErrorThirtyAndTheMessage) {
    const FailureCase &c = GetParam();
    Recorder recorder;
    auto ctx = make(c.target, &recorder);
    EXPECT_EQ(ctx->currentStatus(), ZEL_COMMS_FAILED);
    EXPECT_EQ(ctx->lastErrorNumber(), ZEL_COMMS_ERR_TARGET);
    EXPECT_EQ(ctx->targetError(), c.message);
    EXPECT_EQ(recorder.calls, (std::vector<Change>{{2, 0}}));
    EXPECT_EQ(soap_lookup_plugin(ctx.get(), "wininet-2.3"), nullptr);
    const char *doc = ctx->getFault();
    ASSERT_NE(doc, nullptr);
    EXPECT_NE(std::string(doc).find(std::string("<FaultString>") + c.message + "</FaultString>"),
              std::string::npos)
        << doc;
}

const FailureCase kFailures[] = {
    {"NoUri", "<Target><Timeout>3</Timeout></Target>", "{ Missing mandatory element: URI }."},
    {"EmptyText", "", "{ Missing mandatory element: URI }."},
    {"ProxyWithoutPort",
     "<Target><URI>http://127.0.0.1:9/</URI><ProxyDetails><Host>h</Host></ProxyDetails></Target>",
     "{ Missing mandatory element: Port }."},
    {"ProxyWithoutHost",
     "<Target><URI>http://127.0.0.1:9/</URI><ProxyDetails><Port>3128</Port></ProxyDetails></"
     "Target>",
     "{ Missing mandatory element: Host }."},
    {"PortBeforeHost",
     "<Target><URI>http://127.0.0.1:9/</URI><ProxyDetails></ProxyDetails></Target>",
     "{ Missing mandatory element: Port }."},
    {"EmptyProxyDetails", "<Target><URI>http://127.0.0.1:9/</URI><ProxyDetails/></Target>",
     "{ Missing mandatory element: Port }."},
};

std::string caseName(const ::testing::TestParamInfo<FailureCase> &c) {
    return c.param.name;
}

// Test names carry the case; keep gtest from dumping the bytes of the case.
void PrintTo(const FailureCase &c, std::ostream *os) {
    *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Targets, ConstructionFailure, ::testing::ValuesIn(kFailures), caseName);

TEST(Construction, NullTargetLeavesTargetErrorTextEmpty) {
    Recorder recorder;
    auto ctx = make(nullptr, &recorder);
    EXPECT_EQ(ctx->currentStatus(), ZEL_COMMS_FAILED);
    EXPECT_EQ(ctx->lastErrorNumber(), ZEL_COMMS_ERR_TARGET);
    EXPECT_EQ(ctx->targetError(), "");
    EXPECT_EQ(ctx->soap_endpoint, nullptr);
    EXPECT_EQ(recorder.calls, (std::vector<Change>{{2, 0}}));
}

TEST(Construction, ModeIsKeepAliveWithUtf8Strings) {
    auto ctx = make("<Target><URI>http://127.0.0.1:9/a</URI></Target>");
    EXPECT_EQ(ctx->imode, static_cast<soap_mode>(0x2000010));
    EXPECT_EQ(ctx->omode, static_cast<soap_mode>(0x2000010));
    EXPECT_EQ(ctx->currentStatus(), ZEL_COMMS_OPENED);
    EXPECT_EQ(ctx->lastErrorNumber(), ZEL_COMMS_ERR_NONE);
    EXPECT_STREQ(ctx->soap_endpoint, "http://127.0.0.1:9/a");
    EXPECT_EQ(ctx->soap_endpoint, ctx->endpointText().c_str());
    EXPECT_EQ(ctx->heldConnectionHandle(), 0u);
    EXPECT_FALSE(ctx->isConnected());
    EXPECT_EQ(ctx->currentTextSlot(), nullptr);
}

TEST(Construction, ProxySettingsPointAtTheContextsTexts) {
    auto ctx = make("<Target><URI>http://127.0.0.1:9/</URI><ProxyDetails><Port>3128</Port>"
                    "<Host>proxy.local</Host><Userid>ann</Userid><Passwd>s3cret</Passwd>"
                    "</ProxyDetails></Target>");
    ASSERT_EQ(ctx->currentStatus(), ZEL_COMMS_OPENED);
    EXPECT_EQ(ctx->proxy_port, 3128);
    EXPECT_EQ(ctx->proxy_host, ctx->proxyHostText().c_str());
    EXPECT_STREQ(ctx->proxy_host, "proxy.local");
    EXPECT_EQ(ctx->proxy_userid, ctx->proxyUser().c_str());
    EXPECT_STREQ(ctx->proxy_userid, "ann");
    EXPECT_EQ(ctx->proxy_passwd, ctx->proxyPassword().c_str());
    EXPECT_STREQ(ctx->proxy_passwd, "s3cret");
}

TEST(Construction, AbsentUseridAndPasswdGiveEmptyTextsNotNull) {
    auto ctx = make("<Target><URI>http://127.0.0.1:9/</URI><ProxyDetails><Port>8000</Port>"
                    "<Host>p</Host></ProxyDetails></Target>");
    ASSERT_EQ(ctx->currentStatus(), ZEL_COMMS_OPENED);
    ASSERT_NE(ctx->proxy_userid, nullptr);
    ASSERT_NE(ctx->proxy_passwd, nullptr);
    EXPECT_STREQ(ctx->proxy_userid, "");
    EXPECT_STREQ(ctx->proxy_passwd, "");
    EXPECT_EQ(ctx->proxy_port, 8000);
}

TEST(Construction, WithoutProxyDetailsTheRuntimeDefaultsStay) {
    struct soap defaults;
    auto ctx = make("<Target><URI>http://127.0.0.1:9/</URI></Target>");
    EXPECT_EQ(ctx->proxy_host, defaults.proxy_host);
    EXPECT_EQ(ctx->proxy_port, defaults.proxy_port);
    EXPECT_EQ(ctx->proxy_userid, defaults.proxy_userid);
    EXPECT_EQ(ctx->proxy_passwd, defaults.proxy_passwd);
    EXPECT_EQ(ctx->connect_timeout, defaults.connect_timeout);
}

struct NumberCase {
    const char *extra;
    int32_t timeout;
    int32_t pollInterval;
    bool hasTimeout;
};

TEST(Construction, TimeoutAndPollIntervalByDecimalReading) {
    struct soap defaults;
    const NumberCase cases[] = {
        {"", 0, 1, false},
        {"<Timeout>abc</Timeout>", 0, 1, true},
        {"<Timeout>25</Timeout>", 25, 1, true},
        {"<PollInterval>5</PollInterval>", 0, 5, false},
        {"<Timeout> 7s</Timeout><PollInterval>-2</PollInterval>", 7, -2, true},
    };
    for (const NumberCase &c : cases) {
        SCOPED_TRACE(c.extra);
        const std::string target =
            std::string("<Target><URI>http://127.0.0.1:9/</URI>") + c.extra + "</Target>";
        auto ctx = make(target.c_str());
        ASSERT_EQ(ctx->currentStatus(), ZEL_COMMS_OPENED);
        EXPECT_EQ(ctx->connectTimeout(), c.timeout);
        EXPECT_EQ(ctx->connect_timeout, c.hasTimeout ? c.timeout : defaults.connect_timeout);
        EXPECT_EQ(ctx->pollIntervalSeconds(), c.pollInterval);
        EXPECT_EQ(zelCommsGetPollInterval(ctx.get()), c.pollInterval);
    }
}

// The callback runs inside the reading's failure handler (the change to 6),
// which lets a test raise failures of either family there.
struct ThrowingCallback {
    std::function<void()> raise;
    std::vector<Change> calls;
    static int32_t callback(void *userData, int32_t oldStatus, int32_t newStatus) {
        auto *self = static_cast<ThrowingCallback *>(userData);
        self->calls.emplace_back(oldStatus, newStatus);
        if (newStatus == ZEL_COMMS_OPENED)
            self->raise();
        return 0;
    }
};

const char kSecretTarget[] =
    "<Target><URI>http://127.0.0.1:9/</URI><ProxyDetails><Port>1</Port><Host>h</Host>"
    "<Userid>bob</Userid><Passwd>hunter2</Passwd></ProxyDetails></Target>";

TEST(Construction, OtherFailuresGiveTheFallbackTextWithoutThePassword) {
    ThrowingCallback thrower{[] { throw 42; }, {}};
    SOAP_comms ctx(kSecretTarget, &ThrowingCallback::callback, &thrower);
    EXPECT_EQ(ctx.currentStatus(), ZEL_COMMS_FAILED);
    EXPECT_EQ(ctx.lastErrorNumber(), ZEL_COMMS_ERR_TARGET);
    EXPECT_EQ(ctx.targetError(),
              "Unknown exception happened while parsing: "
              "<Target><URI>http://127.0.0.1:9/</URI><ProxyDetails><Port>1</Port><Host>h</Host>"
              "<Userid>bob</Userid><Passwd></Passwd></ProxyDetails></Target>");
    EXPECT_EQ(thrower.calls, (std::vector<Change>{{2, 6}, {2, 0}}));
    // Settings read before the failure stay.
    EXPECT_STREQ(ctx.proxy_host, "h");
    EXPECT_EQ(soap_lookup_plugin(&ctx, "wininet-2.3"), nullptr);
}

TEST(Construction, StandardFailuresGiveTheirOwnMessage) {
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[] { throw std::runtime_error("reading went wrong"); }, "reading went wrong"},
        {[] { throw std::bad_alloc(); }, std::bad_alloc().what()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.second);
        ThrowingCallback thrower{c.first, {}};
        SOAP_comms ctx(kSecretTarget, &ThrowingCallback::callback, &thrower);
        EXPECT_EQ(ctx.currentStatus(), ZEL_COMMS_FAILED);
        EXPECT_EQ(ctx.lastErrorNumber(), ZEL_COMMS_ERR_TARGET);
        EXPECT_EQ(ctx.targetError(), c.second);
    }
}

// The password of a URL's user part, whatever it or the user name holds: '@', '#', blanks, a
// quote, control bytes; also when another URL follows on the line.
TEST(Redaction, HidesThePasswordOfEveryUrl) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"http://user:Secr#et@127.0.0.1:3128", "http://user:***@127.0.0.1:3128"},
        {"http://user:p@ss@word@127.0.0.1:3128/", "http://user:***@127.0.0.1:3128/"},
        {"http://user:pass word@127.0.0.1:3128", "http://user:***@127.0.0.1:3128"},
        {"Unsupported proxy syntax in 'http://user:p@ss@word@127.0.0.1:9'",
         "Unsupported proxy syntax in 'http://user:***@127.0.0.1:9'"},
        {"http_proxy == 'http://user:Secr#et@h:1', user 'user'",
         "http_proxy == 'http://user:***@h:1', user 'user'"},
        {"http://user:Secr%23et@h:1", "http://user:***@h:1"},
        {"https://:secret@h", "https://:***@h"},
        {"http://u:a@h1\nhttp://v:b@h2", "http://u:***@h1\nhttp://v:***@h2"},
        {"http://u:pa'ss@h", "http://u:***@h"},
        {"http://127.0.0.1:3128/activation", "http://127.0.0.1:3128/activation"},
        {"http://user@h:1", "http://user@h:1"},
        {"no URL: user:secret@h", "no URL: user:secret@h"},
        {"<Passwd>Secr#et</Passwd> http://u:x@h", "<Passwd></Passwd> http://u:***@h"},
        {"http://us er:pass word@h", "http://us er:***@h"},
        {"http://u\tser:pw@h", "http://u\tser:***@h"},
        {"http://u\0ser:p\0w@h"s, "http://u\0ser:***@h"s},
        {"http://u?a#b:pw@h", "http://u?a#b:***@h"},
        // A quote in a later password does not end an earlier one.
        {"http://u:p@h http://v:pa'ss@g", "http://u:***@g"},
        {"'http://u:p@h' and 'http://v:w@g'", "'http://u:***@h' and 'http://v:***@g'"},
        {"http://uhttp://v/x@h", "http://uhttp:***@h"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(zel::comms::redactPasswords(c.first), c.second);
        EXPECT_EQ(zel::comms::redactPasswords(c.second), c.second); // a second pass keeps it
    }
}

// A proxy password in every form a peer may echo it: as typed, %-encoded, in the Basic
// credential (base64 of "user:password", with or without its padding).
TEST(Redaction, HidesEchoedCredentials) {
    const struct {
        const char *user;
        const char *password;
        const char *text;
        const char *shown;
    } cases[] = {
        {"u", "pa ss", "got pa ss", "got ***"},
        {"u", "pa ss", "got pa%20ss and pa%20ss", "got *** and ***"},
        {"u", "p/ss", "got p%2Fss, p%2fss", "got ***, ***"},
        {"u", "pa ss", "Basic dTpwYSBzcw==", "Basic ***=="},
        {"u", "pa ss", "Basic dTpwYSBzcw", "Basic ***"},
        {"", "pa ss", "Basic OnBhIHNz", "Basic ***"},
        // A password shorter than kMinSecretLength is hidden where it has a known place (its
        // Basic credential), not in every word that holds its bytes.
        {"u", "p", "Basic dTpw and a p", "Basic *** and a p"},
        {"u", "", "Basic dTo= u", "Basic dTo= u"},
        {"u", "x", "nothing here", "nothing here"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(zel::comms::redactCredentials(c.text, c.user, c.password), c.shown);
    }
}

TEST(Redaction, LeavesOutTheContentOfEveryPasswdElement) {
    const std::pair<const char *, const char *> cases[] = {
        {"", ""},
        {"<Target><URI>u</URI></Target>", "<Target><URI>u</URI></Target>"},
        {"<Passwd>secret</Passwd>", "<Passwd></Passwd>"},
        {"a<Passwd>1</Passwd>b<Passwd>2</Passwd>c", "a<Passwd></Passwd>b<Passwd></Passwd>c"},
        {"<Passwd/><Userid>u</Userid>", "<Passwd/><Userid>u</Userid>"},
        {"<PasswdHint>hint</PasswdHint>", "<PasswdHint>hint</PasswdHint>"},
        {"<Passwd kind=\"x\">secret</Passwd>", "<Passwd kind=\"x\"></Passwd>"},
        {"<Passwd>never closed", "<Passwd>"},
        {"<Passwd", "<Passwd"},
        {"<Passwd>a<b>c</b></Passwd>tail", "<Passwd></Passwd>tail"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(zel::comms::redactPasswords(c.first), c.second);
    }
}

// For the trace: credential headers, and the known proxy password as typed, URL-encoded and in
// base64 (alone at each alignment, and in the Basic credential), wherever it stands.
TEST(Redaction, HidesCredentialHeadersAndEveryFormOfTheKnownPassword) {
    const std::vector<std::string> forms = zel::comms::secretForms("zeluser", "zel/Pa55@w%rd+x");
    const std::pair<const char *, const char *> cases[] = {
        {"Proxy-Authorization: Basic emVsdXNlcjp6ZWwvUGE1NUB3JXJkK3g=\r\nHost: h",
         "Proxy-Authorization: Basic [redacted]\r\nHost: h"},
        {"authorization: Digest username=\"u\", response=\"abc\"",
         "authorization: Digest [redacted]"},
        {"Authorization:tokenonly", "Authorization:[redacted]"},
        {"Proxy-Authenticate: Basic realm=\"zel\"", "Proxy-Authenticate: Basic realm=\"zel\""},
        {"<requestData>zel/Pa55@w%rd+x</requestData>", "<requestData>***</requestData>"},
        {"p=zel%2FPa55%40w%25rd%2Bx&q=zel%2fPa55%40w%25rd%2bx", "p=***&q=***"},
        {"cred emVsdXNlcjp6ZWwvUGE1NUB3JXJkK3g=", "cred ***="},
        {"b64 emVsL1BhNTVAdyVyZCt4 UXplbC9QYTU1QHclcmQreA== UVF6ZWwvUGE1NUB3JXJkK3g=",
         "b64 *** UX***eA== UVF***K3g="},
        {"http://zeluser:zel/Pa55@w%rd+x@proxy:3128/", "http://zeluser:***@proxy:3128/"},
        {"nothing to hide: zel/Pa55", "nothing to hide: zel/Pa55"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(zel::comms::redactCredentials(c.first, forms), c.second);
    }
    // A password too short to look for in free text is still hidden where it has its place,
    // and in its Basic credential.
    EXPECT_EQ(zel::comms::secretForms("u", "abc"), std::vector<std::string>{"dTphYmM"});
    EXPECT_EQ(zel::comms::redactCredentials("abc <Passwd>abc</Passwd>", {}),
              "abc <Passwd></Passwd>");
}

} // namespace
