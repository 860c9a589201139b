// The system's proxy settings for a session that names no proxy of its own: the proxy
// variables when one is set (by libcurl's rules; a session reads them once, see
// ProxyVariables), else what the
// system's proxy library (libproxy) answers for the endpoint, asked once per session in a
// helper process that the look-up's time limit ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transport/client_options.h"
#include "transport/proxy_decision.h"

namespace zel::transport::curl {

// The proxy variables that are set to a value, in the order libcurl looks at them.
std::vector<std::string> proxyVariablesSet();

// The helper program: ClientOptions::proxyHelperPath, else zelcomms/zelcomms-proxy-helper in the
// folder of the module (library or program) that holds this code, else the installed one.
std::string proxyHelperPath(const ClientOptions &options);

// The decision for url ("http://host:port/path") from the variables or the system's settings,
// taking at most timeoutMs. Source::Environment leaves proxies empty: the variables are applied
// by libcurl's rules to each request. Never fails: a look-up that fails or runs out of time is
// Source::Failed, with no proxy (direct), and says why.
// With the variables, taken (when given) gets what curl reads from them.
struct ProxyVariables;
ProxyDecision decideSystemProxy(const std::string &url, const ClientOptions &options,
                                std::uint32_t timeoutMs, ProxyVariables *taken = nullptr);

struct Session;

// Decides the proxy of session s once, before its first send to url: ProxyDetails (the
// session's own proxy), else decideSystemProxy with at most timeoutMs, whose list the session's
// requests then take from the first entry on.
void decideSession(Session &s, const ClientOptions &options, const std::string &url,
                   std::uint32_t timeoutMs);

// Reads the helper's output (its answer and the proxy library's notes) into a decision; a
// complete answer ends with "end". Exposed for tests.
void readHelperOutput(const std::string &output, bool complete, ProxyDecision &decision);

} // namespace zel::transport::curl
