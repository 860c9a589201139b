// Which proxy credential goes where, for the two kinds of engine the clients have: one that
// keeps credentials to proxies, sends Basic first and can put lines on what goes to the proxy
// alone (the libcurl client), and one that answers any 407 with them, an origin's too, and only
// after the 407 (the WinInet client). Each row is one rule; then what an answered send teaches.
#include "transport/proxy_credentials.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using namespace zel::transport;
using Route = ProxyCredentialFacts::Route;
using Engine = ProxyCredentialPlan::Engine;
using Own = ProxyCredentialPlan::Own;
using Source = CredentialSource;

enum class Kind { KeepsToProxy, AnswersAny407 };

ProxyCredentialFacts engineFacts(Kind kind) {
    ProxyCredentialFacts f;
    if (kind == Kind::KeepsToProxy) {
        f.engineKeepsToProxy = true;
        f.engineSendsBasicFirst = true;
        f.proxyOnlyHeaders = true;
        f.firstConnectLine = true;
    } else {
        f.engineChoosesScheme = true;
    }
    return f;
}

constexpr unsigned kBasic = kProxySchemeBasic;
constexpr unsigned kDigest = kProxySchemeDigest;
constexpr unsigned kNtlm = kProxySchemeNtlm;
constexpr unsigned kOther = kProxySchemeOther;
constexpr unsigned kAny = kProxySchemeAny;

struct PlanCase {
    const char *name;
    Kind kind;
    Route route;
    bool secure;
    Source credentials;
    unsigned scheme;
    bool ownDigestPossible;
    // The plan.
    Source sends;
    Engine engine;
    unsigned engineSchemes;
    Own own;
    bool dropRequestLine;
};

void PrintTo(const PlanCase &c, std::ostream *os) {
    *os << c.name;
}

constexpr auto K = Kind::KeepsToProxy;
constexpr auto A = Kind::AnswersAny407;
constexpr auto Named = Route::NamedProxy;
constexpr auto System = Route::SystemSettings;
constexpr bool kHttps = true, kHttp = false;

const PlanCase kPlanCases[] = {
    // No credentials: nothing goes; the request's own line reaches the proxy alone only where
    // the client can keep it there.
    {"KeepsNoCredentialsLeavesTheRequestsLineToTheProxy", K, Named, kHttps, Source::None, 0, false,
     Source::None, Engine::Off, 0, Own::None, false},
    {"Any407NoCredentialsDropsTheRequestsLine", A, Named, kHttps, Source::None, 0, false,
     Source::None, Engine::Off, 0, Own::None, true},
    // A forwarded request carries Basic with it (its body goes once).
    {"KeepsForwardedBasicFromTheEngine", K, Named, kHttp, Source::Session, 0, false,
     Source::Session, Engine::Whole, kBasic, Own::None, true},
    {"Any407ForwardedBasicAsTheClientsOwnLine", A, Named, kHttp, Source::Session, 0, false,
     Source::Session, Engine::Off, 0, Own::BasicOnRequest, true},
    {"Any407ForwardedKnownBasicAsTheClientsOwnLine", A, Named, kHttp, Source::Session, kBasic,
     false, Source::Session, Engine::Off, 0, Own::BasicOnRequest, true},
    {"Any407ForwardedDialogCredentialsAsTheClientsOwnLine", A, Named, kHttp, Source::Dialog, 0,
     false, Source::Dialog, Engine::Off, 0, Own::BasicOnRequest, true},
    // A proxy that asked for another scheme is answered by the engine.
    {"KeepsForwardedNtlm", K, Named, kHttp, Source::Session, kNtlm, false, Source::Session,
     Engine::Whole, kNtlm, Own::None, true},
    {"Any407ForwardedOtherScheme", A, Named, kHttp, Source::Session, kOther, false, Source::Session,
     Engine::Whole, kAny, Own::None, true},
    // A Digest challenge the client holds is answered at once with its own line.
    {"KeepsForwardedDigestItAnswersItself", K, Named, kHttp, Source::Session, kDigest, true,
     Source::Session, Engine::Off, 0, Own::DigestOnRequest, true},
    {"KeepsForwardedDigestWithoutAChallengeFromTheEngine", K, Named, kHttp, Source::Session,
     kDigest, false, Source::Session, Engine::Whole, kDigest, Own::None, true},
    {"KeepsForwardedDigestWithTheDialogsFromTheEngine", K, Named, kHttp, Source::Dialog, kDigest,
     true, Source::Dialog, Engine::Whole, kDigest, Own::None, true},
    // A tunnel: the CONNECT only, never inside the tunnel.
    {"KeepsTunnelUnknownSchemeBasicOnTheFirstConnect", K, Named, kHttps, Source::Session, 0, false,
     Source::Session, Engine::Whole, kDigest | kNtlm, Own::BasicOnFirstConnect, true},
    {"KeepsTunnelKnownBasicFromTheEngine", K, Named, kHttps, Source::Session, kBasic, false,
     Source::Session, Engine::Whole, kBasic, Own::None, true},
    {"KeepsTunnelKnownDigestFromTheEngine", K, Named, kHttps, Source::Session, kDigest, true,
     Source::Session, Engine::Whole, kDigest, Own::None, true},
    {"Any407TunnelWhileTheConnectIsPending", A, Named, kHttps, Source::Session, 0, false,
     Source::Session, Engine::WhileTunnelPending, kAny, Own::None, true},
    {"Any407TunnelDialogWhileTheConnectIsPending", A, Named, kHttps, Source::Dialog, kDigest, false,
     Source::Dialog, Engine::WhileTunnelPending, kAny, Own::None, true},
    // The system's settings may send a request direct.
    {"KeepsSystemSettingsAsANamedProxy", K, System, kHttp, Source::Session, 0, false,
     Source::Session, Engine::Whole, kBasic, Own::None, true},
    {"KeepsSystemSettingsTunnel", K, System, kHttps, Source::Session, 0, false, Source::Session,
     Engine::Whole, kDigest | kNtlm, Own::BasicOnFirstConnect, true},
    {"Any407SystemSettingsNeverTheSessions", A, System, kHttp, Source::Session, 0, false,
     Source::None, Engine::Off, 0, Own::None, true},
    {"Any407SystemSettingsTunnelNeverTheSessions", A, System, kHttps, Source::Session, kDigest,
     false, Source::None, Engine::Off, 0, Own::None, true},
    {"Any407SystemSettingsTheDialogsForItsOwn407", A, System, kHttp, Source::Dialog, 0, false,
     Source::Dialog, Engine::Whole, kAny, Own::None, true},
    {"Any407DirectTheDialogsForItsOwn407", A, Route::Direct, kHttps, Source::Dialog, 0, false,
     Source::Dialog, Engine::Whole, kAny, Own::None, true},
    // Direct, with an engine that keeps to proxies: there is none to send them to.
    {"KeepsDirectNothing", K, Route::Direct, kHttp, Source::Session, 0, false, Source::None,
     Engine::Off, 0, Own::None, true},
};

class ProxyCredentialPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ProxyCredentialPlanTest, EachRuleGivesItsPlan) {
    const PlanCase &c = GetParam();
    ProxyCredentialFacts f = engineFacts(c.kind);
    f.route = c.route;
    f.secure = c.secure;
    f.credentials = c.credentials;
    f.scheme = c.scheme;
    f.ownDigestPossible = c.ownDigestPossible;
    const ProxyCredentialPlan p = planProxyCredentials(f);
    EXPECT_EQ(p.credentials, c.sends);
    EXPECT_EQ(p.engine, c.engine);
    EXPECT_EQ(p.engineSchemes, c.engineSchemes);
    EXPECT_EQ(p.own, c.own);
    EXPECT_EQ(p.dropRequestLine, c.dropRequestLine);
}

INSTANTIATE_TEST_SUITE_P(Rules, ProxyCredentialPlanTest, ::testing::ValuesIn(kPlanCases),
                         [](const ::testing::TestParamInfo<PlanCase> &i) {
                             return std::string(i.param.name);
                         });

// The credentials a tunnel's CONNECT needs are held while it is pending, never inside it.
TEST(ProxyCredentialEngine, HoldsTheCredentialsOnlyWhenThePlanSays) {
    ProxyCredentialPlan p;
    for (bool pending : {false, true}) {
        SCOPED_TRACE(pending);
        p.engine = Engine::Off;
        EXPECT_FALSE(engineHoldsCredentials(p, pending));
        p.engine = Engine::Whole;
        EXPECT_TRUE(engineHoldsCredentials(p, pending));
        p.engine = Engine::WhileTunnelPending;
        EXPECT_EQ(engineHoldsCredentials(p, pending), pending);
    }
}

TEST(ProxySchemes, ChallengeNamesAndTheStrongestOffered) {
    EXPECT_EQ(challengeScheme("Basic realm=\"p\""), kBasic);
    EXPECT_EQ(challengeScheme("  digest realm=\"p\", nonce=\"n\""), kDigest);
    EXPECT_EQ(challengeScheme("NTLM"), kNtlm);
    EXPECT_EQ(challengeScheme("Negotiate"), kOther);
    EXPECT_EQ(challengeScheme("Basicish realm=x"), kOther);
    EXPECT_EQ(challengeScheme(" "), 0u);
    EXPECT_EQ(strongestProxyScheme(kBasic | kDigest | kNtlm | kOther), kDigest);
    EXPECT_EQ(strongestProxyScheme(kBasic | kNtlm), kNtlm);
    EXPECT_EQ(strongestProxyScheme(kBasic | kOther), kBasic);
    EXPECT_EQ(strongestProxyScheme(kOther), kOther);
    EXPECT_EQ(strongestProxyScheme(0), 0u);
}

struct LessonCase {
    const char *name;
    Source credentials;
    Engine engine;
    unsigned engineSchemes;
    Own own;
    unsigned known;
    bool refused;
    unsigned offered;
    bool tunnelAdmitted;
    unsigned learnt;
    bool resend;
};

void PrintTo(const LessonCase &c, std::ostream *os) {
    *os << c.name;
}

const LessonCase kLessonCases[] = {
    {"NoCredentialsLearnNothing", Source::None, Engine::Off, 0, Own::None, 0, true, kDigest, false,
     0, false},
    {"ADigestRefusalOfBasicIsAnsweredAtOnce", Source::Session, Engine::Whole, kBasic, Own::None, 0,
     true, kBasic | kDigest, false, kDigest, true},
    {"AnOwnBasicLineRefusedForNtlm", Source::Session, Engine::Off, 0, Own::BasicOnRequest, 0, true,
     kNtlm, false, kNtlm, true},
    {"AnOwnBasicLineRefusedForOther", Source::Session, Engine::Off, 0, Own::BasicOnRequest, 0, true,
     kOther, false, kOther, true},
    {"ABasicRefusalOfBasicIsTheAnswer", Source::Session, Engine::Off, 0, Own::BasicOnRequest, 0,
     true, kBasic, false, 0, false},
    {"ARefusalNamingNothingIsTheAnswer", Source::Session, Engine::Whole, kBasic, Own::None, 0, true,
     0, false, 0, false},
    {"ARefusalOfWhatTheEngineMayAnswerIsTheAnswer", Source::Session, Engine::WhileTunnelPending,
     kAny, Own::None, 0, true, kDigest, false, kDigest, false},
    {"TheFirstConnectsBasicAndTheChallengesAreAllUsed", Source::Session, Engine::Whole,
     kDigest | kNtlm, Own::BasicOnFirstConnect, 0, true, kNtlm, false, kNtlm, false},
    {"TheFirstConnectRefusedForOther", Source::Session, Engine::Whole, kDigest | kNtlm,
     Own::BasicOnFirstConnect, 0, true, kOther, false, kOther, true},
    {"AnOwnDigestLineRefusedIsAnsweredByTheEngine", Source::Session, Engine::Off, 0,
     Own::DigestOnRequest, kDigest, true, kDigest, false, kDigest, true},
    {"AChallengeTheEngineAnsweredIsLearnt", Source::Session, Engine::Whole, kDigest | kNtlm,
     Own::BasicOnFirstConnect, 0, false, kNtlm, true, kNtlm, false},
    {"ATunnelAdmittedWithTheFirstConnectsBasicLearnsBasic", Source::Session, Engine::Whole,
     kDigest | kNtlm, Own::BasicOnFirstConnect, 0, false, 0, true, kBasic, false},
    {"ATunnelAdmittedOtherwiseLearnsNothing", Source::Session, Engine::Whole, kBasic, Own::None, 0,
     false, 0, true, 0, false},
    {"AnAnswerKeepsTheKnownScheme", Source::Session, Engine::Whole, kNtlm, Own::None, kNtlm, false,
     0, false, kNtlm, false},
};

class ProxySchemeLessonTest : public ::testing::TestWithParam<LessonCase> {};

TEST_P(ProxySchemeLessonTest, AnAnswerTeachesTheScheme) {
    const LessonCase &c = GetParam();
    ProxyCredentialPlan p;
    p.credentials = c.credentials;
    p.engine = c.engine;
    p.engineSchemes = c.engineSchemes;
    p.own = c.own;
    ProxyAnswerFacts a;
    a.proxyRefused = c.refused;
    a.offered = c.offered;
    a.tunnelAdmitted = c.tunnelAdmitted;
    const ProxySchemeLesson l = learnProxyScheme(p, c.known, a);
    EXPECT_EQ(l.scheme, c.learnt);
    EXPECT_EQ(l.resend, c.resend);
}

INSTANTIATE_TEST_SUITE_P(Answers, ProxySchemeLessonTest, ::testing::ValuesIn(kLessonCases),
                         [](const ::testing::TestParamInfo<LessonCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
