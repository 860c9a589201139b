// `zelcomms check --target FILE`: what a support desk runs on a machine that
// cannot activate. It reads the target description as the library does, then
// asks the library's HTTP client to walk the way to the service one step at a
// time (the proxy it takes, name resolution, TCP, the proxy's answer and
// tunnel, TLS), and ends with the service's zelConnect and zelDisconnect
// through the library itself. It stops at the first failing step; the exit
// status names that step, and a failure says what to do next. Everything it
// prints goes through the library's password redaction.
#include "tools/zelcomms_check.h"

#include "comms/redaction.h"
#include "tools/zelcomms_common.h"
#include "transport/diagnosis.h"
#include "transport/runtime_timeout.h"
#include "transport/url.h"
#include "xml/extract.h"

#ifdef _WIN32
#include <io.h>
#define ZEL_ISATTY _isatty
#define ZEL_FILENO _fileno
#else
#include <dlfcn.h>
#include <unistd.h>
#define ZEL_ISATTY isatty
#define ZEL_FILENO fileno
#endif

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zelcli {
namespace {

using zel::transport::diagnosis::Outcome;
using Step = zel::transport::diagnosis::Step;
using Clock = std::chrono::steady_clock;

const char kCheckHelp[] =
    "usage: zelcomms check --target FILE\n"
    "\n"
    "Checks, step by step and with timings, how far this machine gets towards the\n"
    "activation service of the target description in FILE ('-' reads standard\n"
    "input), and stops at the first step that fails:\n"
    "  1 target description    read, and opened as an exchange context\n"
    "  2 proxy in use          the proxy the HTTP client takes and where it came from:\n"
    "                          ProxyDetails, else the system's settings (on Linux the\n"
    "                          variables http_proxy, https_proxy, all_proxy, no_proxy\n"
    "                          when one is set, else the desktop's settings or PAC\n"
    "                          through libproxy), else none\n"
    "  3 name resolution       of the proxy, else of the service\n"
    "  4 TCP connect           to the proxy, else to the service\n"
    "  5 proxy authentication  the proxy's answer to the configured credentials\n"
    "  6 proxy tunnel          CONNECT through the proxy (HTTPS); for plain HTTP,\n"
    "                          a proxy that answers that it cannot reach the service\n"
    "  7 TLS handshake         the service's certificate (subject, issuer, expiry)\n"
    "                          and its verification against the system's trust store\n"
    "  8 zelConnect            the service's connect operation, through the library\n"
    "  9 zelDisconnect         the service's disconnect operation, through the library\n"
    "Steps 2 to 7 are run by the library's HTTP client, set up as for a request.\n"
    "Each step shows OK, or the failure with the HTTP client's or the library's\n"
    "code and text and a line on what to do next; a step that does not apply\n"
    "shows 'not used'. Passwords are never shown. The connect time-out is the\n"
    "target's Timeout (default 60 s).\n"
    "\n"
    "  --target FILE  the target description; required\n"
    "  --help         show this text\n"
    "\n"
    "exit statuses:\n"
    "  0    every step that applies passed\n"
    "  2    bad usage\n"
    "  5    the report cannot be written (standard output closed or full)\n"
    "  11   step 1 failed: the file cannot be read, the library refuses the\n"
    "       target description, or its URI cannot be used\n"
    "  12   step 2 failed: the proxy setting cannot be used\n"
    "  13   step 3 failed: the name does not resolve\n"
    "  14   step 4 failed: no TCP connection\n"
    "  15   step 5 failed: the proxy wants (other) credentials\n"
    "  16   step 6 failed: the proxy gives no tunnel, or cannot reach the service\n"
    "  17   step 7 failed: no TLS, or the certificate is not trusted\n"
    "  18   step 8 failed: zelConnect failed\n"
    "  19   step 9 failed: zelDisconnect failed\n";

// A request type outside 0 to 3: zelCommsSendRequest then runs the connect
// step only and answers ZEL_COMMS_ERR_REQUEST_TYPE after a successful one.
constexpr int32_t kNoRequestType = -1;

// Entry n - 1 names step n, and the order is a contract: checkCommand prints entry i of the result
// of diagnose as step 2 + i, so entries 1 to 6 have to follow the order of that array.
const char *const kStepNames[] = {"target description", "proxy in use",         "name resolution",
                                  "TCP connect",        "proxy authentication", "proxy tunnel",
                                  "TLS handshake",      "zelConnect",           "zelDisconnect"};
constexpr int kSteps = static_cast<int>(sizeof kStepNames / sizeof kStepNames[0]);

// steady_clock is not set back when the system time is corrected, so no duration comes out
// negative, which Report::print would take for a step without a time.
double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// There is no default label, so a compiler can warn when Outcome gains a value; such a value would
// print as '?'. The longest word, 'not available', has 13 characters, exactly the width that
// Report::print gives this column.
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

// Why the library refuses a URI before any request, or "" when it does not.
std::string refusedUri(const std::string &uri, bool &secure) {
    using zel::transport::Blanks;
    if (uri.empty())
        return "the URI is empty";
    switch (zel::transport::blanksIn(uri.c_str())) {
    case Blanks::None:
        break;
    case Blanks::Around:
        return "the URI has blanks before or after it; the library refuses it with error " +
               std::to_string(ZEL_COMMS_ERR_CONNECTION) + " before any request";
    case Blanks::Inside:
        return "the URI has blanks inside it; the library refuses it with error " +
               std::to_string(ZEL_COMMS_ERR_CONNECTION) + " before any request";
    }
    zel::transport::UrlParts parts;
    switch (zel::transport::splitUrl(uri.c_str(), parts)) {
    case 0:
        secure = parts.scheme == zel::transport::inet::kSchemeHttps;
        return "";
    case zel::transport::inet::kErrorUnrecognizedScheme:
        return "the URI's scheme is neither http nor https (HTTP client error " +
               std::to_string(zel::transport::inet::kErrorUnrecognizedScheme) + ")";
    default:
        return "the URI cannot be split into host, port and path (HTTP client error " +
               std::to_string(zel::transport::inet::kErrorInvalidUrl) + ")";
    }
}

// The FaultString of a fault document, as text.
std::string faultString(const char *document) {
    // A document without the element, or none at all, gives an empty text, so the caller can
    // append the result without a test.
    if (document == nullptr)
        return "";
    const std::string doc = document;
    const size_t start = doc.find("<FaultString>");
    const size_t end = doc.find("</FaultString>");
    if (start == std::string::npos || end == std::string::npos || end < start)
        return "";
    // 13 is the length of '<FaultString>'. In '<FaultString>abc</FaultString>' start is 0 and end
    // is 16, so 3 characters are taken from position 13.
    std::string text = doc.substr(start + 13, end - start - 13);
    std::string out;
    // One pass from left to right, so decoded text is not decoded again: '&amp;lt;' becomes '&lt;'
    // and not '<'. Entities outside the table stay as they are.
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
                // The loop adds the last one itself: for '&amp;' n is 5, so i moves by 4 here and
                // by 1 in the loop.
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

// A line feed at the end adds no empty last line, while an empty line in the middle is kept. An
// empty text gives no lines, hence no detail lines in the report.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // Without a further line feed end is npos, and end - pos is then at least as large as what
        // is left; substr cuts it to the end of the text.
        out.push_back(text.substr(pos, end - pos));
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// The status callback's view of the library during steps 8 and 9.
struct LibraryWatch {
    const char *slot = nullptr; // the text slot of step 8
    // Set just before zelCommsCloseContext, so that a FAILED status from the connect in step 8 is
    // not taken for a failed disconnect.
    bool closing = false;
    bool disconnectFailed = false;
    std::string disconnectFaultText; // the slot's text goes with the context
    // self is the LibraryWatch that checkCommand hands to openContext, so that object has to live
    // until the context is closed.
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

// The report: every text goes through the library's password redaction. On a
// terminal, a step that may wait long shows its line first ("... (up to 60 s)").
class Report {
public:
    explicit Report(FILE *out) : out_(out), terminal_(ZEL_ISATTY(ZEL_FILENO(out)) != 0) {}

    void line(const std::string &text) {
        clearPending();
        std::fprintf(out_, "%s\n", zel::comms::redactPasswords(text).c_str());
        // A pipe or file is buffered in blocks, so without the flush its reader would see finished
        // steps only much later.
        std::fflush(out_);
    }

    // "8  zelConnect ...  (up to 70 s)", replaced by the step's line when it is done.
    void pending(const std::string &what, std::uint32_t upToMs) {
        // A file or pipe gets no waiting lines, since the erase sequence of clearPending would
        // land in it as plain bytes.
        if (!terminal_)
            return;
        clearPending();
        // Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 60000 ms gives
        // 60. This text goes out without redaction, so what has to be fixed wording, not something
        // from the target description.
        std::fprintf(out_, "%s ...  (up to %u s)", what.c_str(),
                     static_cast<unsigned>((upToMs + 999) / 1000));
        std::fflush(out_);
        pending_ = true;
    }
    void pending(int number, std::uint32_t upToMs) {
        char what[64];
        std::snprintf(what, sizeof what, "%2d  %s", number, kStepNames[number - 1]);
        pending(what, upToMs);
    }

    void print(int number, const Step &step) {
        char time[32] = "";
        // A negative time marks a step without a measurement and leaves the column blank. Short
        // times get two decimals, so 4.567 shows as 4.57 ms; from 10 on there is one, so 12.34
        // shows as 12.3 ms.
        if (step.milliseconds >= 0)
            std::snprintf(time, sizeof time, step.milliseconds < 10 ? "%.2f ms" : "%.1f ms",
                          step.milliseconds);
        char head[128];
        // The columns take 2 + 2 + 21 + 1 + 13 + 1 + 10 + 2 = 52 characters. That is the indent of
        // the detail and 'next:' lines below, which therefore start under the summary; a change to
        // this format has to change both.
        std::snprintf(head, sizeof head, "%2d  %-21s %-13s %10s  ", number, kStepNames[number - 1],
                      outcomeWord(step.outcome), time);
        std::string text = head + step.summary;
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        line(text);
        for (const std::string &detail : step.details)
            line(std::string(52, ' ') + detail);
        if (!step.nextStep.empty())
            line(std::string(52, ' ') + "next: " + step.nextStep);
        if (step.outcome == Outcome::kFailed && firstFailed_ == 0)
            firstFailed_ = number;
        printed_ = number;
    }
    bool failed() const { return firstFailed_ != 0; }

    // Shows the steps after the last one printed as not reached, then the result.
    int finish() {
        // After a stop at step 4 this prints 5 to 9 from default Steps, so the report has nine
        // step lines whichever step failed.
        for (int n = printed_ + 1; n <= kSteps; ++n)
            print(n, Step{});
        if (firstFailed_ == 0) {
            line("result: every step that applies passed (exit status 0)");
            return 0;
        }
        line("result: step " + std::to_string(firstFailed_) + ", " + kStepNames[firstFailed_ - 1] +
             ", failed (exit status " + std::to_string(kCheckFirstStep + firstFailed_) + ")");
        // A failure of step 4 has to give status 14, as the help lists it, which rests on
        // kCheckFirstStep being 10.
        return kCheckFirstStep + firstFailed_;
    }

private:
    // Returns to the start of the line and erases to its end, so a shorter line leaves no rest of
    // the waiting line. Does nothing when no such line is shown.
    void clearPending() {
        if (pending_)
            std::fputs("\r\033[K", out_);
        pending_ = false;
    }

    FILE *out_;
    bool terminal_;
    bool pending_ = false;
    int firstFailed_ = 0;
    int printed_ = 0;
};

// The proxy helper beside the library the contexts come from (its zelcomms/ folder), as the
// library finds it; empty when there is none.
std::string libraryProxyHelper() {
#ifdef _WIN32
    return "";
#else
    Dl_info info = {};
    if (::dladdr(reinterpret_cast<void *>(&zelCommsOpenContext), &info) == 0 ||
        info.dli_fname == nullptr)
        return "";
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) +
           "/zelcomms/zelcomms-proxy-helper";
    return ::access(path.c_str(), X_OK) == 0 ? path : "";
#endif
}

std::string secondsText(std::uint32_t ms) {
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// What to do next after a failed zelConnect, from the library's error and fault text.
std::string afterConnectFailure(int32_t error, const std::string &faultText,
                                std::uint32_t receiveTimeoutMs) {
    // Tested before the error number, so a fault text with this code gets the time-out advice
    // whatever the error was.
    if (faultText.find("12002") != std::string::npos)
        return "connected, no answer within the " + secondsText(receiveTimeoutMs) +
               " receive time-out: the service accepted the connection but did not answer; "
               "check the service";
    if (error == ZEL_COMMS_ERR_CONNECTION)
        return "the service's connect operation failed: see the fault text, and check the URI's "
               "path and the service";
    return "see the fault text";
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
        return finishOutput(kExitResponse, "the help text");
    }
    if (!haveTarget)
        return usageError("check", "missing --target FILE");

    Report report(out);
    report.line("zelcomms check: target description '" + targetPath + "'");

    // 1: the target description, read by the library and by the same rules here.
    using namespace zel::transport::diagnosis;
    Step step;
    Clock::time_point start = Clock::now();
    std::string target, problem, uri;
    LibraryWatch watch;
    zelCommsContext *context = nullptr;
    Input input;
    TargetValues values;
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
            XmlGetElement(target, kTagUri, uri);
            values = readTargetValues(target);
            std::string timeoutText;
            if (XmlGetElement(target, kTagTimeout, timeoutText))
                input.connectTimeoutSet = zel::transport::millisecondsFromRuntime(
                    XmlDecimal(timeoutText), input.connectTimeoutMs);
            bool secure = false;
            const std::string reason = refusedUri(uri, secure);
            if (!reason.empty()) {
                step.outcome = Outcome::kFailed;
                step.summary = reason + ": '" + uri + "'";
                step.nextStep = "write the URI without blanks, as http://host[:port]/path or "
                                "https://host[:port]/path";
            } else {
                step.outcome = Outcome::kOk;
                step.summary = "URI " + uri + ", connect time-out " + values.connectTimeoutText() +
                               ", poll interval " + std::to_string(values.pollIntervalSeconds) +
                               " s";
                for (const std::string &warning : values.warnings)
                    step.details.push_back("warning: " + warning);
            }
        }
    }
    step.milliseconds = millisecondsSince(start);
    report.print(1, step);

    // 2 to 7: the way to the service, as the library's HTTP client takes it.
    if (!report.failed()) {
        using namespace ZELNS::ACTCO;
        input.uri = uri;
        input.options.trustAnchorFile = seams.trustAnchorFile;
        input.options.proxyHelperPath =
            seams.proxyHelperPath.empty() ? libraryProxyHelper() : seams.proxyHelperPath;
        std::string problemText;
        if (XmlHasElement(target, kTagProxyDetails)) {
            // The library has read Port and Host already; the transport takes them as they are.
            const std::string details = XmlGetWholeElement(target, kTagProxyDetails);
            std::string portText;
            XmlGetElement(details, kTagPort, portText);
            input.hasProxy = true;
            input.proxy.port = XmlDecimal(portText);
            XmlGetElement(details, kTagHost, input.proxy.host);
            input.proxy.hasUser = XmlGetElement(details, kTagUserid, input.proxy.user);
            input.proxy.hasPassword = XmlGetElement(details, kTagPasswd, input.proxy.password);
            if (input.proxy.host.empty())
                problemText = "ProxyDetails has an empty Host";
            else if (input.proxy.port < 1 || input.proxy.port > 65535)
                problemText = "ProxyDetails' Port " + std::to_string(input.proxy.port) +
                              " is outside 1 to 65535";
        }
        if (!problemText.empty()) {
            step = Step{};
            step.outcome = Outcome::kFailed;
            step.summary = problemText;
            step.nextStep = "correct ProxyDetails in the target description";
            report.print(2, step);
        } else {
            // The client runs steps 2 to 7 before any of them is shown.
            input.beforeWait = [&report](StepIndex, std::uint32_t upToMs) {
                report.pending("2-7  the way to the service", upToMs);
            };
            const Result result = diagnose(input);
            for (int i = 0; i < kStepCount && !report.failed(); ++i)
                report.print(2 + i, result.steps[i]);
        }
    }

    // 8 and 9: the service's own connect and disconnect, through the library.
    if (!report.failed()) {
        step = Step{};
        report.pending(8, (input.connectTimeoutSet ? input.connectTimeoutMs
                                                   : zel::transport::kDefaultConnectTimeoutMs) +
                              seams.receiveTimeoutMs);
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
            const std::string faultText = watch.slot != nullptr ? watch.slot : "";
            step.details = lines(faultText);
            step.nextStep = afterConnectFailure(error, faultText, seams.receiveTimeoutMs);
        }
        report.print(8, step);
    }
    if (context != nullptr) {
        const bool disconnecting = !report.failed();
        step = Step{};
        if (disconnecting)
            report.pending(9, seams.receiveTimeoutMs);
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
                step.nextStep = "the service's disconnect operation failed: see the fault text";
            } else {
                step.outcome = Outcome::kOk;
                step.summary = "disconnected, context closed";
            }
            report.print(9, step);
        }
    }
    const int result = report.finish();
    // A report that did not reach its reader is no result.
    if (std::fflush(out) != 0 || std::ferror(out)) {
        std::fprintf(stderr, "zelcomms check: cannot write the report: %s\n", std::strerror(errno));
        return kExitLocalFile;
    }
    return result;
}

} // namespace zelcli
