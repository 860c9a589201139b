// Pieces that the commands of the command-line client share: names of the
// library's numbers, file reading and option parsing.
#include "tools/zelcomms_cli.h"
#include "transport/client_options.h"
#include "transport/runtime_timeout.h"
#include "xml/extract.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <unistd.h>
// Texts are read byte for byte.
#define O_CLOEXEC O_BINARY
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

namespace zelcli {

// Turns library numbers into names, reads whole files, walks option lists and works out the time
// values of a target description. The functions hand results back through reference parameters or
// a returned struct and keep no state between calls. forEachOption owns the loop over the
// arguments and prints usage errors itself, while its three callbacks decide what each option name
// means and may use parseCount or parseSeconds to check a value. readTargetValues passes each
// element's text through unclearReading, isWholeNumber and quoted to build its warnings.
const char *statusName(int32_t status) {
    switch (status) {
    case ZEL_COMMS_FAILED:
        return "FAILED";
    case ZEL_COMMS_CLOSED:
        return "CLOSED";
    case ZEL_COMMS_CREATED:
        return "CREATED";
    case ZEL_COMMS_CANCELLED:
        return "CANCELLED";
    case ZEL_COMMS_OPENED:
        return "OPENED";
    case ZEL_COMMS_CONNECTED:
        return "CONNECTED";
    case ZEL_COMMS_AWAITING_RESPONSE:
        return "AWAITING_RESPONSE";
    case ZEL_COMMS_POLLING:
        return "POLLING";
    case ZEL_COMMS_NO_RESPONSE:
        return "NO_RESPONSE";
    case ZEL_COMMS_RESPONSE_RECEIVED:
        return "RESPONSE_RECEIVED";
    case ZEL_COMMS_ERR_REQUEST_TYPE:
        return "ERR_REQUEST_TYPE";
    case ZEL_COMMS_ERR_NO_CONTEXT:
        return "ERR_NO_CONTEXT";
    default:
        // A number that is not listed still gets a printable string, so the result can go straight
        // into a printf.
        return "UNKNOWN";
    }
}

const char *errorName(int32_t error) {
    switch (error) {
    case ZEL_COMMS_ERR_NONE:
        return "ERR_NONE";
    case ZEL_COMMS_ERR_TARGET:
        return "ERR_TARGET";
    case ZEL_COMMS_ERR_RECEIVE:
        return "ERR_RECEIVE";
    case ZEL_COMMS_ERR_REQUEST:
        return "ERR_REQUEST";
    case ZEL_COMMS_ERR_CONNECTION:
        return "ERR_CONNECTION";
    default:
        return "UNKNOWN";
    }
}

const char *errorMeaning(int32_t error) {
    switch (error) {
    case ZEL_COMMS_ERR_NONE:
        return "no error recorded";
    case ZEL_COMMS_ERR_TARGET:
        return "target description missing or not readable";
    case ZEL_COMMS_ERR_RECEIVE:
        return "the receive-data operation failed";
    case ZEL_COMMS_ERR_REQUEST:
        return "the request operation failed";
    case ZEL_COMMS_ERR_CONNECTION:
        return "the connect or disconnect operation failed";
    default:
        return "unknown error number";
    }
}

bool readFile(const std::string &path, std::string &out, std::string &problem,
              const Interrupts *interrupts) {
    // Whatever was read before a failure or an interrupt stays in `out`, so only the return value
    // tells whether the text is complete.
    out.clear();
    const bool isStdin = path == "-";
    int fd = isStdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#ifdef _WIN32
    if (isStdin)
        _setmode(fd, _O_BINARY);
#endif
    if (fd < 0) {
        problem = std::strerror(errno);
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        // Wait in short steps so that Ctrl-C is noticed while a terminal or a
        // pipe keeps us waiting for input (on Windows the read itself ends at
        // Ctrl-C).
#ifndef _WIN32
        if (interrupts) {
            struct pollfd p = {fd, POLLIN, 0};
            int ready = ::poll(&p, 1, 200);
            // Tested before the result of poll, so an interrupt wins even when input is already
            // waiting.
            if (interrupts->requested()) {
                problem = "interrupted";
                ok = false;
                break;
            }
            // A time-out or a signal starts another round. Other outcomes, a hang-up or a poll
            // error included, go on to read, which then reports the end of input or the error.
            if (ready == 0 || (ready < 0 && errno == EINTR))
                continue;
        }
#endif
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            problem = std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0)
            break;
        // The length is passed because the buffer has no terminator and the input may contain zero
        // bytes.
        out.append(buffer, static_cast<size_t>(n));
    }
    // Standard input was not opened here and stays open for the process.
    if (!isStdin)
        ::close(fd);
    return ok;
}

namespace {

// Reads "--name value" and "--name=value" options.
struct Options {
    Options(int count, char **args) : argc(count), argv(args) {}
    int argc;
    char **argv;
    // Index of the next unread argument. forEachOption moves it too when it takes an option's
    // value from the following argument.
    int next = 0;
    std::string name;
    std::string inlineValue;
    bool hasInline = false;

    // Splits at the first '=' and only after two dashes: "--a=b=c" gives the name "--a" and the
    // value "b=c", while "-x=1" stays whole as a name. inlineValue keeps its old content when
    // there is no '=', so it counts only while hasInline is true.
    bool advance() {
        if (next >= argc)
            return false;
        std::string arg = argv[next++];
        hasInline = false;
        size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            inlineValue = arg.substr(eq + 1);
            hasInline = true;
        } else {
            name = arg;
        }
        return true;
    }
};

} // namespace

int finishOutput(int status, const char *what) {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int error = errno;
    if (flushed && !std::ferror(stdout))
        return status;
    // An earlier write that failed leaves only the error flag behind, not its reason.
    std::fprintf(stderr, "zelcomms: cannot write %s: %s\n", what,
                 !flushed && error != 0 ? std::strerror(error) : "write error");
    return kExitLocalFile;
}

// A null `command` leaves the command name out of both lines, for errors that belong to no
// command.
int usageError(const char *command, const std::string &message) {
    std::fprintf(stderr, "zelcomms%s%s: %s\nTry 'zelcomms%s%s --help'.\n", command ? " " : "",
                 command ? command : "", message.c_str(), command ? " " : "",
                 command ? command : "");
    return kExitUsage;
}

// Walks the options of a command; `handle` returns false after a usage error.
bool forEachOption(
    int argc, char **argv, const char *command, bool &help, int &status,
    const std::function<bool(const std::string &, const std::string *, std::string &)> &flag,
    const std::function<bool(const std::string &, const std::string &, std::string &)> &valued,
    const std::function<bool(const std::string &)> &takesValue) {
    Options o(argc, argv);
    help = false;
    std::string problem;
    while (o.advance()) {
        // Help ends the walk with success and leaves `status` untouched. Later arguments are not
        // looked at, so callers must test `help` before they act on the options.
        if (o.name == "--help" || o.name == "-h") {
            help = true;
            return true;
        }
        // A lone "-" counts as a positional argument and is refused here, but it can still be an
        // option's value, because values are taken below without this test.
        if (o.name.rfind("-", 0) != 0 || o.name == "-") {
            status = usageError(command, "unexpected argument '" + o.name + "'");
            return false;
        }
        if (takesValue(o.name)) {
            std::string value;
            if (o.hasInline) {
                value = o.inlineValue;
            } else if (o.next < o.argc) {
                // The next argument is taken whatever it looks like: in "--service --help" the
                // path becomes "--help" and no help is shown.
                value = o.argv[o.next++];
            } else {
                status = usageError(command, "option '" + o.name + "' needs a value");
                return false;
            }
            if (!valued(o.name, value, problem)) {
                status = usageError(command, problem);
                return false;
            }
            continue;
        }
        // The pointer lets the handler tell "--name=" (an empty value) from "--name" (null).
        if (!flag(o.name, o.hasInline ? &o.inlineValue : nullptr, problem)) {
            status = usageError(command, problem);
            return false;
        }
    }
    return true;
}

bool parseCount(const std::string &text, long &out) {
    // strtol alone would also take leading blanks and a sign, so those are refused first. `out`
    // keeps its value on every failure.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    char *end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    // A number too large for long sets errno to ERANGE and is refused rather than clamped.
    if (errno != 0 || *end != '\0')
        return false;
    out = value;
    return true;
}

bool parseSeconds(const std::string &text, double &out) {
    // Leaves out signs, exponents, hexadecimal, "inf" and "nan", all of which strtod would accept.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos)
        return false;
    char *end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // The end test catches misplaced points: "1.2.3" stops at ".3", and "." converts nothing.
    if (*end != '\0' || value > 1e9)
        return false;
    out = value;
    return true;
}

void openClosedStandardDescriptors() {
#ifndef _WIN32
    // Going upwards matters: all lower descriptors are already open when a number is tried, so the
    // lowest free one is `fd` itself.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open() takes the lowest free number, which is this one.
        const int opened = ::open("/dev/null", O_RDONLY);
        if (opened >= 0 && opened != fd)
            ::close(opened);
    }
#endif
}

namespace {

bool isSpace(char c) {
    // These are the blanks that isspace knows in the C locale. Comparing them directly is
    // independent of the locale and works for negative char values.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// True when decimal reading takes the whole text: blanks around an optional sign and digits,
// and a value within the 32-bit range (beyond it the reading saturates).
bool isWholeNumber(const std::string &text) {
    size_t from = 0, to = text.size();
    while (from < to && isSpace(text[from]))
        ++from;
    while (to > from && isSpace(text[to - 1]))
        --to;
    if (from < to && (text[from] == '+' || text[from] == '-'))
        ++from;
    // Ten digits always fit into a long long, so the conversion below cannot overflow.
    if (from == to || to - from > 10)
        return false;
    for (size_t i = from; i < to; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    const long long value = std::strtoll(text.substr(from, to - from).c_str(), nullptr, 10);
    // The sign was skipped above, so this compares the magnitude.
    return value <= INT32_MAX;
}

// The element's text as shown in a warning: quoted, shortened, control characters as '?'.
std::string quoted(const std::string &text) {
    constexpr size_t kLimit = 32;
    std::string shown = "'";
    // The cast keeps bytes from 0x80 upwards, as in UTF-8 text, from being negative and turning
    // into '?' where char is signed.
    for (size_t i = 0; i < text.size() && i < kLimit; ++i)
        shown += static_cast<unsigned char>(text[i]) < 0x20 ? '?' : text[i];
    return shown + (text.size() > kLimit ? "...'" : "'");
}

// Why a value read from `text` needs a word, before its consequence; empty when it does not.
std::string unclearReading(const std::string &text, int32_t value) {
    size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    if (i == text.size())
        return "is empty (read as 0)";
    if (!isWholeNumber(text))
        return "is not a whole number (read as " + std::to_string(value) + ")";
    return "";
}

} // namespace

std::string TargetValues::connectTimeoutText() const {
    // 5000 gives "5 s", but 1500 gives "1500 ms" because it is not a whole number of seconds.
    std::string text = connectTimeoutMs % 1000 == 0 ? std::to_string(connectTimeoutMs / 1000) + " s"
                                                    : std::to_string(connectTimeoutMs) + " ms";
    return connectTimeoutIsDefault ? text + " (the default)" : text;
}

TargetValues readTargetValues(const std::string &targetDescription) {
    using namespace ZELNS::ACTCO;
    TargetValues values;
    // Both defaults are set first, so a target without these elements keeps them and gets no
    // warning.
    values.connectTimeoutMs = zel::transport::kDefaultConnectTimeoutMs;
    values.pollIntervalSeconds = ZEL_COMMS_DEFAULT_POLL_INTERVAL;

    std::string text;
    if (XmlGetElement(targetDescription, kTagTimeout, text)) {
        const int32_t timeout = XmlDecimal(text);
        // A complaint about the text itself comes first; the reasons below are used only when this
        // one is empty.
        std::string why = unclearReading(text, timeout);
        // What the transport hands its client, by the transport's own rule.
        if (zel::transport::millisecondsFromRuntime(timeout, values.connectTimeoutMs)) {
            values.connectTimeoutIsDefault = false;
            if (timeout < 0 && why.empty())
                why = "is negative, which counts microseconds";
        } else if (why.empty()) {
            // Reached when the transport refused the value. INT32_MAX / 1000 is 2147483, the most
            // whole seconds whose milliseconds fit into 32 bits; -500 would be half a millisecond.
            why = timeout == 0  ? "is 0, which sets none"
                  : timeout > 0 ? "is over " + std::to_string(INT32_MAX / 1000) + " s"
                                : "is negative, which counts microseconds, and under 1 ms";
        }
        if (!why.empty())
            values.warnings.push_back("the target's Timeout " + quoted(text) + " " + why +
                                      "; the connect time-out is " + values.connectTimeoutText());
    }
    text.clear();
    if (XmlGetElement(targetDescription, kTagPollInterval, text)) {
        const int32_t interval = XmlDecimal(text);
        std::string why = unclearReading(text, interval);
        // A positive reading is used even when the text was unclear, and the warning then names
        // the interval without "(the default)".
        if (interval > 0)
            values.pollIntervalSeconds = interval;
        else if (why.empty())
            why = "is not positive";
        if (!why.empty())
            values.warnings.push_back("the target's PollInterval " + quoted(text) + " " + why +
                                      "; the poll interval is " +
                                      std::to_string(values.pollIntervalSeconds) + " s" +
                                      (interval > 0 ? "" : " (the default)"));
    }
    return values;
}

} // namespace zelcli
