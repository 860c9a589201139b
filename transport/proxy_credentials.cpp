#include "transport/proxy_credentials.h"

#include "transport/http_text.h"

namespace zel::transport {

unsigned challengeScheme(std::string_view challenge) {
    challenge = trimView(challenge);
    const std::string_view name = challenge.substr(0, challenge.find_first_of(" \t,"));
    if (name.empty())
        return 0;
    if (equalNoCase(name, "Basic"))
        return kProxySchemeBasic;
    if (equalNoCase(name, "Digest"))
        return kProxySchemeDigest;
    if (equalNoCase(name, "NTLM"))
        return kProxySchemeNtlm;
    return kProxySchemeOther;
}

unsigned strongestProxyScheme(unsigned offered) {
    // Negotiate answers with the login's own tickets, not the configured password.
    for (unsigned scheme :
         {kProxySchemeDigest, kProxySchemeNtlm, kProxySchemeBasic, kProxySchemeOther})
        if (offered & scheme)
            return scheme;
    return 0;
}

namespace {

ProxyCredentialPlan basePlan(const ProxyCredentialFacts &facts) {
    using Plan = ProxyCredentialPlan;
    using Route = ProxyCredentialFacts::Route;
    Plan plan;
    // Credentials of the session or the dialog answer the proxy in whatever scheme it asks for;
    // the request's own (Basic) line would stand in their way.
    plan.dropRequestLine = !facts.proxyOnlyHeaders || facts.credentials != CredentialSource::None;
    if (facts.credentials == CredentialSource::None)
        return plan;
    if (facts.route != Route::NamedProxy && !facts.engineKeepsToProxy) {
        // The request may go direct, and the engine would answer its origin's 407 with them:
        // none but what the dialog gave for this request's own 407.
        if (facts.credentials == CredentialSource::Dialog) {
            plan.credentials = CredentialSource::Dialog;
            plan.engine = Plan::Engine::Whole;
            plan.engineSchemes = kProxySchemeAny;
        }
        return plan;
    }
    if (facts.route == Route::Direct)
        return plan;
    plan.credentials = facts.credentials;
    // A line of the client's own reaches the proxy alone: the client says so, or every
    // request goes through the proxy, which takes the line off a request it forwards.
    const bool ownLineStaysWithProxy = facts.proxyOnlyHeaders || facts.route == Route::NamedProxy;
    if (facts.secure) {
        // The origin inside the tunnel may answer 407 too.
        plan.engine =
            facts.engineKeepsToProxy ? Plan::Engine::Whole : Plan::Engine::WhileTunnelPending;
        if (facts.scheme == 0 && facts.engineSendsBasicFirst && facts.firstConnectLine) {
            // Basic goes with the first CONNECT as a line of the client's own, and the engine
            // answers a challenge for the schemes that are answered on the connection the
            // challenge came on.
            plan.own = Plan::Own::BasicOnFirstConnect;
            plan.engineSchemes = kProxySchemeDigest | kProxySchemeNtlm;
        } else if (facts.scheme != 0) {
            plan.engineSchemes = facts.scheme;
        } else {
            plan.engineSchemes = facts.engineSendsBasicFirst ? kProxySchemeBasic : kProxySchemeAny;
        }
        return plan;
    }
    // A forwarded request: a proxy that asked for Digest has its last challenge answered at
    // once, instead of the request going without credentials first.
    if (facts.scheme == kProxySchemeDigest && facts.ownDigestPossible &&
        facts.credentials == CredentialSource::Session && ownLineStaysWithProxy) {
        plan.own = Plan::Own::DigestOnRequest;
        return plan;
    }
    if (facts.scheme != 0 && facts.scheme != kProxySchemeBasic) {
        plan.engine = Plan::Engine::Whole;
        plan.engineSchemes = facts.scheme;
        return plan;
    }
    // Basic goes with the request, so that its body goes once (a 407 round trip would send it
    // twice).
    if (facts.engineSendsBasicFirst) {
        plan.engine = Plan::Engine::Whole;
        plan.engineSchemes = kProxySchemeBasic;
    } else if (ownLineStaysWithProxy) {
        plan.own = Plan::Own::BasicOnRequest;
    } else {
        plan.engine = Plan::Engine::Whole;
        plan.engineSchemes = kProxySchemeAny;
    }
    return plan;
}

} // namespace

ProxyCredentialPlan planProxyCredentials(const ProxyCredentialFacts &facts) {
    ProxyCredentialPlan p = basePlan(facts);
    if (p.engine != ProxyCredentialPlan::Engine::Off && facts.engineChoosesScheme)
        p.engineSchemes = kProxySchemeAny;
    return p;
}

bool engineHoldsCredentials(const ProxyCredentialPlan &plan, bool tunnelPending) {
    switch (plan.engine) {
    case ProxyCredentialPlan::Engine::Whole:
        return true;
    case ProxyCredentialPlan::Engine::WhileTunnelPending:
        return tunnelPending;
    case ProxyCredentialPlan::Engine::Off:
        break;
    }
    return false;
}

ProxySchemeLesson learnProxyScheme(const ProxyCredentialPlan &plan, unsigned known,
                                   const ProxyAnswerFacts &answer) {
    using Own = ProxyCredentialPlan::Own;
    ProxySchemeLesson lesson;
    lesson.scheme = known;
    if (plan.credentials == CredentialSource::None)
        return lesson;
    const unsigned offered = strongestProxyScheme(answer.offered);
    // A proxy that asked for Digest or NTLM (also in a challenge the engine answered) is
    // answered with it from the start, never with Basic again.
    if (offered & (kProxySchemeDigest | kProxySchemeNtlm))
        lesson.scheme = offered;
    if (!answer.proxyRefused) {
        // A tunnel that the proxy admitted with the first CONNECT's own Basic line: later
        // CONNECTs leave Basic to the engine.
        if (offered == 0 && plan.own == Own::BasicOnFirstConnect && answer.tunnelAdmitted)
            lesson.scheme = kProxySchemeBasic;
        return lesson;
    }
    const bool ownBasic = plan.own == Own::BasicOnRequest || plan.own == Own::BasicOnFirstConnect;
    const unsigned used = plan.engineSchemes | (ownBasic ? kProxySchemeBasic : 0u);
    if (offered == 0 || (offered & ~used) == 0)
        return lesson;
    lesson.scheme = offered;
    lesson.resend = true;
    return lesson;
}

} // namespace zel::transport
