// `zelcomms check --target FILE`: what a support desk runs on a machine that
// cannot activate. It reads the target description as the library does, then
// walks the way to the service one step at a time (proxy choice, name
// resolution, TCP, proxy authentication and tunnel, TLS) and ends with the
// service's zelConnect and zelDisconnect through the library itself. It stops
// at the first failing step; the exit status names that step. Passwords are
// never printed.
#include "tools/zelcomms_check.h"

#include "tools/check_probe.h"
#include "tools/zelcomms_common.h"
#include "transport/client_options.h"
#include "transport/url.h"
#include "xml/extract.h"

#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <string>
#include <vector>

namespace zelcli {
namespace {

using check::Endpoint;
using check::Outcome;
using check::ProxyChoice;
using check::StepResult;
using Clock = std::chrono::steady_clock;

const char kCheckHelp[] =
    "usage: zelcomms check --target FILE\n"
    "\n"
    "Checks, step by step and with timings, how far this machine gets towards the\n"
    "activation service of the target description in FILE ('-' reads standard\n"
    "input), and stops at the first step that fails:\n"
    "  1 target description    read, and opened as an exchange context\n"
    "  2 proxy in use          ProxyDetails, else the environment's proxy variables\n"
    "                          (http_proxy, https_proxy, all_proxy, no_proxy), else none\n"
    "  3 name resolution       of the proxy, else of the service\n"
    "  4 TCP connect           to the proxy, else to the service\n"
    "  5 proxy authentication  the proxy's answer to the configured credentials\n"
    "  6 proxy tunnel          CONNECT through the proxy (HTTPS only)\n"
    "  7 TLS handshake         the service's certificate (subject, issuer, expiry)\n"
    "                          and its verification against the system's trust store\n"
    "  8 zelConnect            the service's connect operation, through the library\n"
    "  9 zelDisconnect         the service's disconnect operation, through the library\n"
    "Each step shows OK, or the failure with the HTTP client's or the library's\n"
    "code and text; a step that does not apply shows 'not used'. Passwords are\n"
    "never shown. The connect time-out is the target's Timeout (default 60 s).\n"
    "\n"
    "  --target FILE  the target description; required\n"
    "  --help         show this text\n"
    "\n"
    "exit statuses:\n"
    "  0    every step that applies passed\n"
    "  2    bad usage\n"
    "  11   step 1 failed: the file cannot be read, the library refuses the\n"
    "       target description, or its URI cannot be used\n"
    "  12   step 2 failed: the proxy setting cannot be used\n"
    "  13   step 3 failed: the name does not resolve\n"
    "  14   step 4 failed: no TCP connection\n"
    "  15   step 5 failed: the proxy wants (other) credentials\n"
    "  16   step 6 failed: the proxy gives no tunnel\n"
    "  17   step 7 failed: no TLS, or the certificate is not trusted\n"
    "  18   step 8 failed: zelConnect failed\n"
    "  19   step 9 failed: zelDisconnect failed\n";

// A request type outside 0 to 3: zelCommsSendRequest then runs the connect
// step only and answers ZEL_COMMS_ERR_REQUEST_TYPE after a successful one.
constexpr int32_t kNoRequestType = -1;

// The library's connect time-out when the target sets none, milliseconds.
using zel::transport::kDefaultConnectTimeoutMs;

const char *const kStepNames[] = {"target description", "proxy in use",         "name resolution",
                                  "TCP connect",        "proxy authentication", "proxy tunnel",
                                  "TLS handshake",      "zelConnect",           "zelDisconnect"};
constexpr int kSteps = static_cast<int>(sizeof kStepNames / sizeof kStepNames[0]);

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const char *outcomeWord(Outcome outcome) {
    switch (outcome) {
    case Outcome::kOk:
        return "OK";
    case Outcome::kFailed:
        return "FAILED";
    case Outcome::kNotUsed:
        return "not used";
    case Outcome::kNotReached:
        return "not reached";
    case Outcome::kNotAvailable:
        return "not available";
    }
    return "?";
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The URI with any password of its user part replaced by "***".
std::string shownUri(const std::string &uri) {
    const size_t scheme = uri.find("://");
    const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = uri.find_first_of("/?#", from);
    const size_t at = uri.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < from)
        return uri;
    const size_t colon = uri.find(':', from);
    if (colon == std::string::npos || colon > at)
        return uri;
    return uri.substr(0, colon + 1) + "***" + uri.substr(at);
}

// Splits an http or https URI into what the client connects to, by the
// transport's own rules; returns the reason when it cannot be used.
std::string splitUri(const std::string &uri, Endpoint &endpoint) {
    if (uri.empty())
        return "the URI is empty";
    if (isBlank(uri.front()) || isBlank(uri.back()))
        return "the URI has blanks before or after it";
    zel::transport::UrlParts parts;
    switch (zel::transport::splitUrl(uri.c_str(), parts)) {
    case 0:
        break;
    case zel::transport::inet::kErrorUnrecognizedScheme:
        return "the URI's scheme is neither http nor https (HTTP client error " +
               std::to_string(zel::transport::inet::kErrorUnrecognizedScheme) + ")";
    default:
        return "the URI cannot be split into host, port and path (HTTP client error " +
               std::to_string(zel::transport::inet::kErrorInvalidUrl) + ")";
    }
    endpoint.secure = parts.scheme == zel::transport::inet::kSchemeHttps;
    endpoint.host = parts.host;
    if (endpoint.host.size() > 2 && endpoint.host.front() == '[')
        endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
    endpoint.port = parts.port;
    endpoint.uri = uri;
    return "";
}

// The FaultString of a fault document, as text.
std::string faultString(const char *document) {
    if (document == nullptr)
        return "";
    const std::string doc = document;
    const size_t start = doc.find("<FaultString>");
    const size_t end = doc.find("</FaultString>");
    if (start == std::string::npos || end == std::string::npos || end < start)
        return "";
    std::string text = doc.substr(start + 13, end - start - 13);
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        static const struct {
            const char *entity;
            char c;
        } kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
        bool replaced = false;
        for (const auto &e : kEntities) {
            const size_t n = std::char_traits<char>::length(e.entity);
            if (text.compare(i, n, e.entity) == 0) {
                out += e.c;
                i += n - 1;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out += text[i];
    }
    return out;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        out.push_back(text.substr(pos, end - pos));
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// The status callback's view of the library during steps 8 and 9.
struct LibraryWatch {
    const char *slot = nullptr; // the text slot of step 8
    bool closing = false;
    bool disconnectFailed = false;
    std::string disconnectFaultText; // the slot's text goes with the context
    static int32_t onStatus(void *self, int32_t, int32_t newStatus) {
        auto *w = static_cast<LibraryWatch *>(self);
        if (w->closing && newStatus == ZEL_COMMS_FAILED) {
            w->disconnectFailed = true;
            if (w->slot != nullptr)
                w->disconnectFaultText = w->slot;
        }
        return 0;
    }
};

class Report {
public:
    explicit Report(FILE *out) : out_(out) {}

    void print(int number, const StepResult &step) {
        char time[32] = "";
        if (step.milliseconds >= 0)
            std::snprintf(time, sizeof time, step.milliseconds < 10 ? "%.2f ms" : "%.1f ms",
                          step.milliseconds);
        char head[128];
        std::snprintf(head, sizeof head, "%2d  %-21s %-13s %10s  ", number, kStepNames[number - 1],
                      outcomeWord(step.outcome), time);
        std::string text = head + step.summary;
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        std::fprintf(out_, "%s\n", text.c_str());
        for (const std::string &line : step.details)
            std::fprintf(out_, "%52s%s\n", "", line.c_str());
        std::fflush(out_);
        if (step.outcome == Outcome::kFailed && firstFailed_ == 0)
            firstFailed_ = number;
        printed_ = number;
    }
    bool failed() const { return firstFailed_ != 0; }

    // Shows the steps after the last one printed as not reached, then the result.
    int finish() {
        for (int n = printed_ + 1; n <= kSteps; ++n)
            print(n, StepResult{});
        if (firstFailed_ == 0) {
            std::fputs("result: every step that applies passed (exit status 0)\n", out_);
            return 0;
        }
        std::fprintf(out_, "result: step %d, %s, failed (exit status %d)\n", firstFailed_,
                     kStepNames[firstFailed_ - 1], kCheckFirstStep + firstFailed_);
        return kCheckFirstStep + firstFailed_;
    }

private:
    FILE *out_;
    int firstFailed_ = 0;
    int printed_ = 0;
};

std::uint32_t connectTimeoutMs(int32_t timeout) {
    // The runtime's rule: seconds when positive, microseconds when negative.
    if (timeout > 0)
        return static_cast<std::uint32_t>(timeout) * 1000u;
    if (timeout < 0)
        return static_cast<std::uint32_t>(-(static_cast<int64_t>(timeout) / 1000));
    return kDefaultConnectTimeoutMs;
}

} // namespace

int checkCommand(int argc, char **argv, const CheckSeams &seams, FILE *out) {
    std::string targetPath;
    bool haveTarget = false, help = false;
    int status = kExitUsage;
    auto takesValue = [](const std::string &name) { return name == "--target"; };
    auto flag = [](const std::string &name, const std::string *, std::string &problem) {
        problem = "unknown option '" + name + "'";
        return false;
    };
    auto valued = [&](const std::string &, const std::string &value, std::string &) {
        targetPath = value;
        haveTarget = true;
        return true;
    };
    if (!forEachOption(argc, argv, "check", help, status, flag, valued, takesValue))
        return status;
    if (help) {
        std::fputs(kCheckHelp, stdout);
        return kExitResponse;
    }
    if (!haveTarget)
        return usageError("check", "missing --target FILE");

    Report report(out);
    std::fprintf(out, "zelcomms check: target description '%s'\n", targetPath.c_str());

    // 1: the target description, read by the library and by the same rules here.
    StepResult step;
    Clock::time_point start = Clock::now();
    std::string target, problem;
    LibraryWatch watch;
    zelCommsContext *context = nullptr;
    Endpoint endpoint;
    int32_t timeout = 0;
    if (!readFile(targetPath, target, problem, nullptr)) {
        step.outcome = Outcome::kFailed;
        step.summary = "cannot read '" + targetPath + "': " + problem;
    } else if (target.find('\0') != std::string::npos) {
        step.outcome = Outcome::kFailed;
        step.summary = "'" + targetPath + "' holds a NUL byte; a target description is text";
    } else {
        const int32_t opened =
            seams.openContext(target.c_str(), &context, LibraryWatch::onStatus, &watch);
        if (context == nullptr) {
            step.outcome = Outcome::kFailed;
            step.summary = "the library made no context (result " + std::to_string(opened) + ")";
        } else if (opened == ZEL_COMMS_FAILED) {
            const int32_t error = zelCommsGetLastError(context);
            step.outcome = Outcome::kFailed;
            step.summary = "the library refused it: error " + std::to_string(error) + " " +
                           errorName(error) + ": " + faultString(zelCommsGetFault(context));
        } else {
            using namespace ZELNS::ACTCO;
            std::string uri, value;
            XmlGetElement(target, kTagUri, uri);
            if (XmlGetElement(target, kTagTimeout, value))
                timeout = XmlDecimal(value);
            const std::string reason = splitUri(uri, endpoint);
            if (!reason.empty()) {
                step.outcome = Outcome::kFailed;
                step.summary = reason + ": '" + shownUri(uri) + "'";
            } else {
                step.outcome = Outcome::kOk;
                step.summary = "URI " + shownUri(uri) + ", connect time-out ";
                step.summary += timeout > 0 ? std::to_string(timeout) + " s"
                                            : std::to_string(kDefaultConnectTimeoutMs / 1000) +
                                                  " s (no Timeout)";
                step.summary +=
                    ", poll interval " + std::to_string(zelCommsGetPollInterval(context)) + " s";
            }
        }
    }
    step.milliseconds = millisecondsSince(start);
    report.print(1, step);

    // 2: the proxy.
    ProxyChoice proxy;
    if (!report.failed()) {
        using namespace ZELNS::ACTCO;
        step = StepResult{};
        if (XmlHasElement(target, kTagProxyDetails)) {
            // Port and Host are there: the library has read them already.
            const std::string details = XmlGetWholeElement(target, kTagProxyDetails);
            std::string portText;
            XmlGetElement(details, kTagPort, portText);
            const int32_t port = XmlDecimal(portText);
            proxy.source = ProxyChoice::Source::kExplicit;
            proxy.scheme = "http";
            XmlGetElement(details, kTagHost, proxy.host);
            XmlGetElement(details, kTagUserid, proxy.user);
            proxy.hasPassword =
                XmlGetElement(details, kTagPasswd, proxy.password) && !proxy.password.empty();
            // As the transport names it: an IPv6 literal in brackets.
            const bool literal = proxy.host.find(':') != std::string::npos;
            const bool bracketed = literal && proxy.host.front() == '[';
            proxy.url = "http://" + (literal && !bracketed ? "[" + proxy.host + "]" : proxy.host) +
                        ":" + std::to_string(port);
            if (bracketed && proxy.host.size() > 2 && proxy.host.back() == ']')
                proxy.host = proxy.host.substr(1, proxy.host.size() - 2);
            proxy.shownUrl = proxy.url;
            if (proxy.host.empty())
                proxy.problem = "ProxyDetails has an empty Host";
            else if (port < 1 || port > 65535)
                proxy.problem =
                    "ProxyDetails' Port " + std::to_string(port) + " is outside 1 to 65535";
            else
                proxy.port = static_cast<std::uint16_t>(port);
        } else {
            proxy = check::systemProxyFor(endpoint);
        }
        std::string credentials;
        if (!proxy.user.empty())
            credentials = ", user '" + proxy.user + "'";
        if (proxy.hasPassword)
            credentials += credentials.empty() ? ", a password" : " with a password";
        if (!proxy.problem.empty()) {
            step.outcome = Outcome::kFailed;
            step.summary = proxy.problem;
        } else if (proxy.source == ProxyChoice::Source::kExplicit) {
            step.outcome = Outcome::kOk;
            step.summary = "ProxyDetails: " + proxy.shownUrl +
                           (credentials.empty() ? ", no credentials" : credentials);
        } else if (proxy.source == ProxyChoice::Source::kEnvironment) {
            step.outcome = Outcome::kOk;
            step.summary = "from the environment: " + proxy.variable + "=" + proxy.shownUrl +
                           (credentials.empty() ? ", no credentials" : credentials);
        } else {
            step.outcome = Outcome::kOk;
            step.summary = proxy.note;
        }
        report.print(2, step);
    }

    // 3 to 7: the connection as the platform's HTTP client makes it.
    if (!report.failed()) {
        check::ProbeInput input;
        input.endpoint = endpoint;
        input.proxy = proxy;
        input.connectTimeoutMs = connectTimeoutMs(timeout);
        input.trustAnchorFile = seams.trustAnchorFile;
        const check::ProbeResult probe = check::probeConnection(input);
        const StepResult *steps[] = {&probe.resolution, &probe.tcpConnect,
                                     &probe.proxyAuthentication, &probe.proxyTunnel,
                                     &probe.tlsHandshake};
        for (int i = 0; i < 5 && !report.failed(); ++i)
            report.print(3 + i, *steps[i]);
    }

    // 8 and 9: the service's own connect and disconnect, through the library.
    if (!report.failed()) {
        step = StepResult{};
        start = Clock::now();
        const int32_t connected = zelCommsSendRequest(context, kNoRequestType, "", &watch.slot, 0);
        step.milliseconds = millisecondsSince(start);
        if (connected == ZEL_COMMS_ERR_REQUEST_TYPE) {
            step.outcome = Outcome::kOk;
            step.summary = "connected: status " +
                           std::string(statusName(zelCommsGetStatus(context))) + "(" +
                           std::to_string(zelCommsGetStatus(context)) + ")";
        } else {
            const int32_t error = zelCommsGetLastError(context);
            step.outcome = Outcome::kFailed;
            step.summary = "result " + std::to_string(connected) + ", error " +
                           std::to_string(error) + " " + errorName(error) + " (" +
                           errorMeaning(error) + "); fault text:";
            if (watch.slot != nullptr)
                step.details = lines(watch.slot);
        }
        report.print(8, step);
    }
    if (context != nullptr) {
        const bool disconnecting = !report.failed();
        step = StepResult{};
        start = Clock::now();
        watch.closing = true;
        zelCommsCloseContext(context);
        context = nullptr;
        step.milliseconds = millisecondsSince(start);
        if (disconnecting) {
            if (watch.disconnectFailed) {
                step.outcome = Outcome::kFailed;
                step.summary = "error " + std::to_string(ZEL_COMMS_ERR_CONNECTION) + " " +
                               errorName(ZEL_COMMS_ERR_CONNECTION) + " (" +
                               errorMeaning(ZEL_COMMS_ERR_CONNECTION) + "); fault text:";
                step.details = lines(watch.disconnectFaultText);
            } else {
                step.outcome = Outcome::kOk;
                step.summary = "disconnected, context closed";
            }
            report.print(9, step);
        }
    }
    return report.finish();
}

} // namespace zelcli
