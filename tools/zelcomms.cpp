// zelcomms: the command-line client of the library. `send` carries one
// request to the activation service and waits for its response; `demo` runs
// one exchange of each request type against the bundled local service.
#include "tools/zelcomms_check.h"
#include "tools/zelcomms_cli.h"
#include "transport/trace.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#endif
#ifdef ZELCOMMS_CLI_CURL
#include <curl/curl.h>
#endif

#ifndef ZELCOMMS_CLI_VERSION
// Applies when the build defines no version. A definition given by the build has to be a string
// literal as well, since printVersions passes it to %s.
#define ZELCOMMS_CLI_VERSION "unknown"
#endif

namespace zelcli {

const char kExitStatusHelp[] =
    "exit statuses:\n"
    "  0    a response was received (written to standard output)\n"
    "  1    the exchange failed: the library recorded an error (error number,\n"
    "       fault text and fault document on standard error)\n"
    "  2    bad usage: unknown command or option, unknown type, missing --target\n"
    "  3    cancelled by Ctrl-C (SIGINT), SIGTERM or SIGHUP, also when the operation\n"
    "       waited for failed meanwhile\n"
    "  4    no response within --max-polls or --deadline\n"
    "  5    a local file problem: the target or request file cannot be read,\n"
    "       or the response (or any other output, this text too) cannot be\n"
    "       written (standard output closed or full)\n"
    "  130  a second interrupt ended the program without closing the context\n";

namespace {

// Goes to standard error when no command is given and to standard output when help was asked for.
// The empty line at its end separates it from kExitStatusHelp, which follows it only in the second
// case.
const char kMainHelp[] =
    "usage: zelcomms <command> [options]\n"
    "       zelcomms --help | --version | -V\n"
    "\n"
    "Carries request texts to the activation service and brings the responses back.\n"
    "\n"
    "commands:\n"
    "  send   send one request and wait for its response\n"
    "  demo   start the bundled local activation service and run one exchange of\n"
    "         each request type against it\n"
    "  check  check step by step how far this machine gets towards the service\n"
    "         of a target description (its own exit statuses: 'zelcomms check --help')\n"
    "\n"
    "'zelcomms <command> --help' describes the options of a command; --version\n"
    "(-V) shows the versions of the library, its HTTP client, TLS library and SOAP\n"
    "runtime.\n"
    "\n";

const char kSendHelp[] =
    "usage: zelcomms send --target FILE --type TYPE [--request FILE|-] [--block]\n"
    "                     [--max-polls N] [--deadline SECONDS] [--poll-ms MS] [-q]\n"
    "                     [--trace FILE]\n"
    "\n"
    "Opens an exchange context from the target description in FILE, sends one\n"
    "request text, and when the answer carries no response yet, polls for it at\n"
    "the target's poll interval until it arrives. Every status change goes to\n"
    "standard error as it happens, as '[elapsed] OLD(n) -> NEW(n)'. When standard\n"
    "error is a terminal (not TERM=dumb), the polls' POLLING and NO_RESPONSE\n"
    "changes fold into one live line with the poll counter. The response text goes\n"
    "to standard output unchanged (a newline is added only on a terminal).\n"
    "\n"
    "  --target FILE       the target description (XML: URI, Timeout, PollInterval,\n"
    "                      ProxyDetails); '-' reads standard input; required\n"
    "  --type TYPE         activate, return, repair or general; required\n"
    "  --request FILE      the request text; '-' (the default) reads standard input\n"
    "  --block             pass block=true with the request\n"
    "  --max-polls N       give up after N polls (default 0: no limit)\n"
    "  --deadline SECONDS  give up when no response has arrived SECONDS after the\n"
    "                      start (default 300; 0: no limit). The last poll runs at\n"
    "                      the deadline; a service operation under way is bounded\n"
    "                      by the target's Timeout, not by this\n"
    "  --poll-ms MS        poll every MS milliseconds instead of the target's\n"
    "                      PollInterval (for tests and demonstrations)\n"
    "  -q, --quiet         no status changes: only warnings, failures and the\n"
    "                      outcome on standard error\n"
    "  --trace FILE        append a trace of the exchange for support to FILE, as\n"
    "                      ZELCOMMS_TRACE=FILE does: time stamps, the proxy and its\n"
    "                      source, addresses, TLS and certificate, every request and\n"
    "                      answer head, body sizes; passwords and credentials hidden.\n"
    "                      Bodies only with ZELCOMMS_TRACE_BODY=1. A new file gets\n"
    "                      mode 0600; a link is refused. When FILE cannot be\n"
    "                      written, a warning says so and the exchange goes on\n"
    "  --help              show this text\n"
    "\n"
    "Ctrl-C cancels a wait between polls at once. A running service operation (the\n"
    "connect, the request or a poll) is not abandoned halfway, since the service\n"
    "may already have handed out the response: zelcomms says at once that it waits\n"
    "for it and for how long at most, and cancels when it ends (a poll through\n"
    "zelCommsCancelPolling, a connect or request at its next status change). The\n"
    "context is closed (and the connection ended) in every case; the exit status\n"
    "is 3, unless the awaited operation brought the response, which is then written\n"
    "out (exit status 0). A second Ctrl-C quits at once.\n"
    "\n";

} // namespace

// Compares the whole text, with case: 'repair' gives ZEL_COMMS_REQUEST_REPAIR, while 'Repair' and
// 'rep' match no row. When nothing matches, out keeps its old value, so a caller has to test the
// result before using it.
bool parseRequestType(const std::string &text, int32_t &out) {
    static const struct {
        const char *name;
        int32_t type;
    } kTypes[] = {{"activate", ZEL_COMMS_REQUEST_ACTIVATE},
                  {"return", ZEL_COMMS_REQUEST_RETURN},
                  {"repair", ZEL_COMMS_REQUEST_REPAIR},
                  {"general", ZEL_COMMS_REQUEST_GENERAL}};
    for (const auto &t : kTypes) {
        if (text == t.name) {
            out = t.type;
            return true;
        }
    }
    return false;
}

int sendCommand(int argc, char **argv, Interrupts &interrupts) {
    ExchangeOptions options;
    options.deadlineSeconds = 300;
    std::string requestPath = "-";
    std::string tracePath;
    bool haveTarget = false, haveType = false, help = false;
    int status = kExitUsage;

    auto takesValue = [](const std::string &name) {
        return name == "--target" || name == "--type" || name == "--request" ||
               name == "--max-polls" || name == "--deadline" || name == "--poll-ms" ||
               name == "--trace";
    };
    auto flag = [&](const std::string &name, const std::string *value, std::string &problem) {
        if (name == "--block" || name == "--quiet" || name == "-q") {
            if (value) {
                problem = "option '" + name + "' takes no value";
                return false;
            }
            (name == "--block" ? options.block : options.quiet) = true;
            return true;
        }
        problem = "unknown option '" + name + "'";
        return false;
    };
    auto valued = [&](const std::string &name, const std::string &value, std::string &problem) {
        if (name == "--target") {
            options.targetPath = value;
            haveTarget = true;
        } else if (name == "--type") {
            if (!parseRequestType(value, options.requestType)) {
                problem = "unknown type '" + value + "' (activate, return, repair or general)";
                return false;
            }
            haveType = true;
        } else if (name == "--request") {
            requestPath = value;
        } else if (name == "--trace") {
            if (value.empty()) {
                problem = "--trace needs a file name";
                return false;
            }
            tracePath = value;
        } else if (name == "--max-polls") {
            if (!parseCount(value, options.maxPolls)) {
                problem = "--max-polls needs a whole number, not '" + value + "'";
                return false;
            }
        } else if (name == "--deadline") {
            if (!parseSeconds(value, options.deadlineSeconds)) {
                problem = "--deadline needs a number of seconds, not '" + value + "'";
                return false;
            }
        } else if (name == "--poll-ms") {
            if (!parseCount(value, options.pollMs)) {
                problem = "--poll-ms needs a whole number of milliseconds, not '" + value + "'";
                return false;
            }
        }
        return true;
    };
    if (!forEachOption(argc, argv, "send", help, status, flag, valued, takesValue))
        return status;
    if (help) {
        std::fputs(kSendHelp, stdout);
        std::fputs(kExitStatusHelp, stdout);
        return finishOutput(kExitResponse, "the help text");
    }
    if (!haveTarget)
        return usageError("send", "missing --target FILE");
    if (!haveType)
        return usageError("send", "missing --type (activate, return, repair or general)");

    if (options.targetPath == "-" && requestPath == "-")
        return usageError("send",
                          "the target and the request cannot both come from standard input");

    std::string problem;
    if (requestPath == "-" && isatty(STDIN_FILENO) && !options.quiet)
        std::fputs("zelcomms: reading the request from standard input (end it with Ctrl-D)\n",
                   stderr);
    if (!readFile(requestPath, options.requestText, problem, &interrupts)) {
        if (interrupts.requested()) {
            std::fputs("zelcomms: cancelled\n", stderr);
            return kExitCancelled;
        }
        if (requestPath == "-")
            std::fprintf(stderr, "zelcomms: cannot read the request from standard input: %s\n",
                         problem.c_str());
        else
            std::fprintf(stderr, "zelcomms: cannot read request file '%s': %s\n",
                         requestPath.c_str(), problem.c_str());
        return kExitLocalFile;
    }
    if (options.requestText.find('\0') != std::string::npos) {
        std::fprintf(stderr, "zelcomms: request '%s' contains a NUL byte; a request is text\n",
                     requestPath.c_str());
        return kExitLocalFile;
    }

    if (!tracePath.empty()) {
        // The library reports a trace it cannot write only in a failure's detail: say it now.
        zel::transport::TraceFile probe;
        if (!probe.open(tracePath))
            std::fprintf(stderr,
                         "zelcomms: warning: the trace file '%s' cannot be written (%s); the "
                         "exchange goes on without a trace\n",
                         tracePath.c_str(), probe.error().c_str());
        if (!zel::transport::setTraceEnvironment(tracePath))
            std::fputs("zelcomms: warning: ZELCOMMS_TRACE cannot be set; no trace\n", stderr);
    }

    ExchangeOutput output;
    return runExchange(options, output, interrupts).exitStatus;
}

namespace {

// `zelcomms --version`: what support needs to know of the build, as `curl --version` does.
void printVersions() {
    std::printf("zelcomms %s (library and command-line client)\n", ZELCOMMS_CLI_VERSION);
#ifdef ZELCOMMS_CLI_CURL
    // Asks the libcurl loaded at run time, which can be newer or older than the headers the
    // program was built with. The structure belongs to libcurl and must not be freed.
    const curl_version_info_data *curl = curl_version_info(CURLVERSION_NOW);
    std::printf("HTTP client: libcurl %s\n", curl->version);
    // ssl_version is null in a libcurl built without TLS, and a null pointer must not reach %s.
    std::printf("TLS library: %s\n", curl->ssl_version ? curl->ssl_version : "none");
#elif defined(_WIN32)
    // The system's own libraries: their version is that of Windows.
    unsigned long major = 0, minor = 0, build = 0;
    using GetVersion = long(__stdcall *)(OSVERSIONINFOW *);
    // RtlGetVersion gives the real Windows version, whereas GetVersionEx may report an older one
    // to a program whose manifest does not name the running release. ntdll is loaded in every
    // Windows process, so a handle lookup is enough and nothing has to be released. If a step
    // fails, the three numbers stay 0 and are printed that way.
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        OSVERSIONINFOW info = {};
        info.dwOSVersionInfoSize = sizeof info;
        auto get = reinterpret_cast<GetVersion>(
            reinterpret_cast<void *>(GetProcAddress(ntdll, "RtlGetVersion")));
        if (get != nullptr && get(&info) == 0) {
            major = info.dwMajorVersion;
            minor = info.dwMinorVersion;
            build = info.dwBuildNumber;
        }
    }
    std::printf("HTTP client: WinInet of Windows %lu.%lu (build %lu)\n", major, minor, build);
    std::printf("TLS library: Schannel of Windows %lu.%lu (build %lu)\n", major, minor, build);
#endif
#ifdef ZELCOMMS_RUNTIME_VERSION_NUMBER
    // The runtime compiled into the library, e.g. 208124 for 2.8.124.
    const long runtime = ZELCOMMS_RUNTIME_VERSION_NUMBER;
    // With 208124, dividing by 100000 gives 2; dividing by 1000 gives 208, whose last two digits
    // are 8; the remainder by 1000 is 124. The result reads 2.8.124.
    std::printf("SOAP runtime: gSOAP %ld.%ld.%ld\n", runtime / 100000, runtime / 1000 % 100,
                runtime % 1000);
#endif
}

} // namespace

} // namespace zelcli

int main(int argc, char **argv) {
    using namespace zelcli;
    // Before anything opens a descriptor: a socket must not become standard output.
    openClosedStandardDescriptors();
    // A closed standard output shows up as a write error, not a silent death.
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef _WIN32
    // The response goes out byte for byte, without line ends made into CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
#endif

    if (argc < 2) {
        std::fputs(kMainHelp, stderr);
        return kExitUsage;
    }
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kMainHelp, stdout);
        std::fputs(kExitStatusHelp, stdout);
        return finishOutput(kExitResponse, "the help text");
    }
    if (command == "--version" || command == "-V") {
        printVersions();
        return finishOutput(kExitResponse, "the versions");
    }
    if (command == "check")
        return checkCommand(argc - 2, argv + 2);
    if (command.size() > 1 && command[0] == '-')
        return usageError(nullptr, "unknown option '" + command + "'");
    if (command != "send" && command != "demo")
        return usageError(nullptr, "unknown command '" + command + "'");

    // Before any other thread exists, so that every thread blocks the signals.
    Interrupts interrupts;
    if (command == "send")
        return sendCommand(argc - 2, argv + 2, interrupts);
    return demoCommand(argc - 2, argv + 2, interrupts);
}
