// Which proxy credential goes on which request, and when, decided once for every client from
// what the client reports: the route, the kind of request, whose credentials, the scheme the
// proxy asked for, and what the client's engine can do. A client maps the plan to its platform
// calls; after an answer it reports what the proxy asked for and learns from the lesson.
#pragma once

#include <string_view>

namespace zel::transport {

// Proxy authentication schemes as bits of a set.
enum ProxySchemeBits : unsigned {
    kProxySchemeBasic = 1,
    kProxySchemeDigest = 2,
    kProxySchemeNtlm = 4,
    kProxySchemeOther = 8, // Negotiate, or a scheme with another name
    kProxySchemeAny = 15,
};

// The scheme a challenge line's value names, a server's or a proxy's ("Digest realm=..." gives
// kProxySchemeDigest); 0 for an empty value.
unsigned challengeScheme(std::string_view challenge);

// The one scheme of a set the credentials answer with: Digest, NTLM, Basic, in that order, and
// another one only when nothing else is offered; 0 for an empty set.
unsigned strongestProxyScheme(unsigned offered);

enum class CredentialSource { None, Session, Dialog };

struct ProxyCredentialFacts {
    // Direct: no proxy. NamedProxy: every request goes through the session's named proxy.
    // SystemSettings: the system's settings (or a bypass list) choose, so a request may go
    // direct to its origin.
    enum class Route { Direct, NamedProxy, SystemSettings };
    Route route = Route::Direct;
    // HTTPS: through a proxy, a tunnel's CONNECT goes first and the request inside it reaches
    // the origin. Plain HTTP: the proxy forwards the request itself.
    bool secure = false;
    // The session's credentials, the dialog's for this request (they win), or none.
    CredentialSource credentials = CredentialSource::None;
    // The scheme the proxy asked for, as the session (or the process) knows it; 0: none yet.
    unsigned scheme = 0;
    // The client holds the proxy's last Digest challenge and can answer it itself, and the
    // proxy has not refused such an answer with a fresh nonce.
    bool ownDigestPossible = false;

    // What the client's engine does with credentials handed to it:
    // it never gives them to an origin (also not to an origin's 407);
    bool engineKeepsToProxy = false;
    // it answers whichever scheme a challenge names (it cannot be held to one);
    bool engineChoosesScheme = false;
    // with Basic as its one scheme it sends Basic with the first request, without waiting for a
    // 407 (and then answers no challenge for another scheme);
    bool engineSendsBasicFirst = false;
    // the client can put a header line on what goes to the proxy alone (the CONNECT, a
    // forwarded request), never on what goes to the origin;
    bool proxyOnlyHeaders = false;
    // and one on the tunnel's first CONNECT alone (one the engine sends again after a 407 goes
    // without it).
    bool firstConnectLine = false;
};

struct ProxyCredentialPlan {
    // Whose credentials go out (None: no proxy credential at all).
    CredentialSource credentials = CredentialSource::None;
    // The engine holds the credentials and answers the proxy's challenge: never, for the whole
    // send, or only while the tunnel's CONNECT is pending (never inside the tunnel).
    enum class Engine { Off, Whole, WhileTunnelPending };
    Engine engine = Engine::Off;
    // The schemes the engine may answer with (a set of ProxySchemeBits; 0 with Engine::Off).
    unsigned engineSchemes = 0;
    // A credential line the client writes itself, on the forwarded request, or on the first
    // CONNECT of the tunnel only.
    enum class Own { None, BasicOnRequest, DigestOnRequest, BasicOnFirstConnect };
    Own own = Own::None;
    // The request's own Proxy-Authorization line is dropped; else it goes to the proxy alone.
    bool dropRequestLine = true;
};

ProxyCredentialPlan planProxyCredentials(const ProxyCredentialFacts &facts);

// Whether the engine holds the plan's credentials at this moment of the send: with a tunnel,
// only while its CONNECT is pending.
bool engineHoldsCredentials(const ProxyCredentialPlan &plan, bool tunnelPending);

// What an answered send tells about the proxy.
struct ProxyAnswerFacts {
    bool proxyRefused = false;   // the answer is the proxy's 407 (to the request or the CONNECT)
    unsigned offered = 0;        // the schemes its Proxy-Authenticate lines named
    bool tunnelAdmitted = false; // the tunnel's CONNECT was let through
};

struct ProxySchemeLesson {
    unsigned scheme = 0; // the scheme the session knows from now on
    bool resend = false; // send again at once: the proxy asked for a scheme the send did not use
};

// known: the scheme the session knew before the send, planned with plan.
ProxySchemeLesson learnProxyScheme(const ProxyCredentialPlan &plan, unsigned known,
                                   const ProxyAnswerFacts &answer);

} // namespace zel::transport
