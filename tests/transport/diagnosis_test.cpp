// The words of the diagnosis from what a client saw: the next step each kind of failure gets,
// whichever client saw it (the check tests run them through each platform's client).
#include "transport/diagnosis.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace zel::transport::diagnosis;

// An expired certificate for "localhost" from the test CA.
Certificate expiredCertificate() {
    Certificate c;
    c.present = true;
    c.subject = "CN = expired";
    c.issuer = "CN = zelcomms test CA";
    c.start = "Jan  1 00:00:00 2020 GMT";
    c.expire = "Jan  1 00:00:00 2021 GMT";
    c.names = {"127.0.0.1", "localhost"};
    return c;
}

// The first problem found names the next step; a client that cannot show a part of the
// certificate gets the hint that does without it.
TEST(DiagnosisWords, AFailedHandshakeGetsTheNextStepOfItsFirstProblem) {
    const struct {
        const char *name;
        bool present, namesShown;
        CertificateProblems problems;
        const char *next;
    } cases[] = {
        {"expired and from an unknown CA",
         true,
         true,
         {true, false, false, false, true, true},
         "the certificate expired on Jan  1 00:00:00 2021 GMT: check this machine's clock, or "
         "have the certificate renewed"},
        {"not yet valid",
         true,
         true,
         {false, true, false, false, false, true},
         "the certificate is valid only from Jan  1 00:00:00 2020 GMT: check this machine's "
         "clock"},
        {"a date the client cannot place",
         false,
         true,
         {false, false, true, false, false, false},
         "the certificate is expired or not yet valid: check this machine's clock, or have the "
         "certificate renewed"},
        {"another name",
         true,
         true,
         {false, false, false, true, false, true},
         "the certificate names 127.0.0.1, localhost, not example.test: use a URI with one of "
         "those names, or have a certificate issued for example.test"},
        {"another name, names not shown",
         true,
         false,
         {false, false, false, true, false, false},
         "the certificate does not name example.test: use a URI with one of its names, or have a "
         "certificate issued for example.test"},
        {"an unknown CA",
         true,
         true,
         {false, false, false, false, true, true},
         "the certificate's issuer 'CN = zelcomms test CA' is not trusted on this machine: "
         "install the issuing CA's certificate in the trust store, or use a certificate from a "
         "trusted CA"},
        {"an unknown CA, no certificate",
         false,
         true,
         {false, false, false, false, true, false},
         "the certificate's issuer is not trusted on this machine: install the issuing CA's "
         "certificate in the trust store"},
        {"no problem named",
         false,
         true,
         {},
         "the TLS handshake failed: check that the service speaks TLS on that port"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Certificate cert = c.present ? expiredCertificate() : Certificate{};
        cert.namesShown = c.namesShown;
        Step step;
        tlsFailed(step, "client error 1", "example.test", cert, c.problems, "the client");
        EXPECT_EQ(step.outcome, Outcome::kFailed);
        EXPECT_EQ(step.summary, "client error 1");
        EXPECT_EQ(step.nextStep, c.next);
        // The certificate's lines come when it was read; its problems when they were all looked
        // at.
        EXPECT_EQ(step.details.empty(), !c.present);
        bool problemLines = false;
        for (const auto &line : step.details)
            problemLines = problemLines || line.rfind("  problem:    ", 0) == 0;
        EXPECT_EQ(problemLines, c.problems.listed && c.present);
        if (c.present) {
            EXPECT_EQ(step.details[3], c.namesShown ? "  names:      127.0.0.1, localhost"
                                                    : "  names:      not shown by the client");
        }
    }
}

// Each address once, in the resolver's order.
TEST(DiagnosisWords, AResolvedNameShowsEachAddressOnce) {
    Step step;
    resolved(step, false, "localhost", {"127.0.0.1", "::1", "127.0.0.1"});
    EXPECT_EQ(step.outcome, Outcome::kOk);
    EXPECT_EQ(step.summary, "the service 'localhost': 127.0.0.1, ::1");
}

TEST(DiagnosisWords, AFailedConnectGetsTheNextStepOfItsKind) {
    const struct {
        ConnectFailure why;
        std::uint32_t timeoutMs;
        const char *summary, *next;
    } cases[] = {
        {ConnectFailure::kRefused, 10000,
         "the proxy [::1] port 8080: refused; connect time-out 10 s",
         "nothing listens there: check the port, and that the proxy runs on that machine"},
        {ConnectFailure::kTimedOut, 1500,
         "the proxy [::1] port 8080: refused; connect time-out 1500 ms",
         "no answer to the connection attempt within the 1500 ms connect time-out: check the "
         "address, and whether a firewall drops the connection"},
        {ConnectFailure::kOther, 2000, "the proxy [::1] port 8080: refused; connect time-out 2 s",
         "check the address and the network path to the proxy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.next);
        Step step;
        notConnected(step, true, "::1", 8080, "refused", c.why, c.timeoutMs);
        EXPECT_EQ(step.outcome, Outcome::kFailed);
        EXPECT_EQ(step.summary, c.summary);
        EXPECT_EQ(step.nextStep, c.next);
    }
}

// Which credentials the proxy refused, and where to correct them.
TEST(DiagnosisWords, AProxysRefusalNamesTheCredentialsAndWhereTheyCameFrom) {
    ProxyCredentials details;
    details.configured = details.fromDetails = details.hasUser = true;
    details.user = "zeluser";
    ProxyCredentials variable;
    variable.configured = variable.variableMayHold = true;
    variable.askedFirst = "Digest";
    const struct {
        const char *name;
        ProxyCredentials credentials;
        const char *schemes, *summary, *next;
    } cases[] = {
        {"ProxyDetails", details, "Basic",
         "the proxy answered 'HTTP/1.1 407 No'; it asks for Basic; it refused user 'zeluser'",
         "the proxy refused user 'zeluser': check Userid and Passwd in ProxyDetails"},
        {"a proxy variable", variable, "Digest",
         "the proxy answered 'HTTP/1.1 407 No'; it asks for Digest; it refused the credentials "
         "of the proxy variable (after it asked for Digest)",
         "the proxy refused the credentials of the proxy variable: check Userid and Passwd in "
         "ProxyDetails (or the proxy variable's user and password)"},
        {"none, schemes not shown", ProxyCredentials{}, "",
         "the proxy answered 'HTTP/1.1 407 No'; no credentials were configured",
         "the proxy asks for credentials: set Userid and Passwd in ProxyDetails"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Step step;
        proxyRefused(step, "HTTP/1.1 407 No", c.schemes, c.credentials);
        EXPECT_EQ(step.outcome, Outcome::kFailed);
        EXPECT_EQ(step.summary, c.summary);
        EXPECT_EQ(step.nextStep, c.next);
    }
}

} // namespace
