// The exchange that `zelcomms send` and `zelcomms demo` run, and the
// interrupt handling around it.
#include "tools/zelcomms_cli.h"
#include "transport/client_options.h"

#ifdef _WIN32
#include <windows.h>

#include <io.h>
#define STDERR_FILENO 2
#else
#include <pthread.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace zelcli {

// ---------------------------------------------------------------------------
// Interrupts

namespace {
#ifndef _WIN32
sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR2); // wakes the signal thread when the program ends
    return set;
}
#endif

const char *signalName(int sig) {
    switch (sig) {
    case SIGINT:
        return "SIGINT";
#ifdef SIGBREAK
    case SIGBREAK:
        return "Ctrl-Break";
#endif
    case SIGTERM:
        return "SIGTERM";
#ifdef SIGHUP
    case SIGHUP:
        return "SIGHUP";
#endif
    default:
        return "signal";
    }
}
} // namespace

#ifdef _WIN32
namespace {
Interrupts *gConsoleInterrupts = nullptr;
} // namespace

int __stdcall Interrupts::consoleEvent(unsigned long event) {
    int sig;
    switch (event) {
    case CTRL_C_EVENT:
        sig = SIGINT;
        break;
    case CTRL_BREAK_EVENT:
        sig = SIGBREAK;
        break;
    case CTRL_CLOSE_EVENT:
        sig = SIGTERM;
        break;
    default:
        return FALSE;
    }
    if (gConsoleInterrupts != nullptr)
        gConsoleInterrupts->deliver(sig);
    return TRUE;
}

Interrupts::Interrupts() {
    gConsoleInterrupts = this;
    SetConsoleCtrlHandler(consoleEvent, TRUE);
}

Interrupts::~Interrupts() {
    SetConsoleCtrlHandler(consoleEvent, FALSE);
    gConsoleInterrupts = nullptr;
}

void Interrupts::run() {}
#else
Interrupts::Interrupts() : set_(handledSignals()) {
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    thread_ = std::thread([this] { run(); });
}

Interrupts::~Interrupts() {
    quitting_ = true;
    pthread_kill(thread_.native_handle(), SIGUSR2);
    thread_.join();
}

void Interrupts::run() {
    for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0)
            continue;
        if (sig == SIGUSR2) {
            if (quitting_)
                return;
            continue;
        }
        deliver(sig);
    }
}
#endif

void Interrupts::attach(zelCommsContext *context) {
    std::lock_guard<std::mutex> lock(mutex_);
    context_ = context;
}

void Interrupts::setForcedExitHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    forcedExitHook_ = std::move(hook);
}

bool Interrupts::waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, timeout, [this] { return requested_.load(); });
}

void Interrupts::operationStarted(std::chrono::steady_clock::time_point endsBy) {
    std::lock_guard<std::mutex> lock(mutex_);
    operationRunning_ = true;
    operationEndsBy_ = endsBy;
}

void Interrupts::operationEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    operationRunning_ = false;
}

const char *Interrupts::lineStart() const {
    // A notice stands on a line of its own: not after the live line, nor after the "^C" that a
    // terminal echoes.
    if (liveLine_)
        return "\r\033[K";
    return isatty(STDERR_FILENO) ? "\n" : "";
}

void Interrupts::deliver(int sig) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!requested_) {
        signal_ = sig;
        requested_ = true;
        // Only a poll that is running reacts to this; between polls the
        // waiting loop sees requested() instead.
        if (context_)
            zelCommsCancelPolling(context_);
        const bool running = operationRunning_;
        const auto left = std::chrono::ceil<std::chrono::seconds>(operationEndsBy_ -
                                                                  std::chrono::steady_clock::now());
        wake_.notify_all();
        lock.unlock();
        const char *clear = lineStart();
        if (running)
            std::fprintf(stderr,
                         "%szelcomms: %s received, cancelling; waiting for the running operation "
                         "(up to %lld s); Ctrl-C again quits\n",
                         clear, signalName(sig),
                         static_cast<long long>(std::max<long long>(1, left.count())));
        else
            std::fprintf(stderr, "%szelcomms: %s received, cancelling (again to quit at once)\n",
                         clear, signalName(sig));
        std::fflush(stderr);
        return;
    }
    std::function<void()> hook = forcedExitHook_;
    lock.unlock();
    std::fprintf(stderr, "%szelcomms: %s received again, quitting without closing the context\n",
                 lineStart(), signalName(sig));
    if (hook)
        hook();
    std::fflush(stderr);
    _exit(kExitForced);
}

bool isLiveTerminal(FILE *stream) {
#ifdef _WIN32
    HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode))
        return false;
    // ENABLE_VIRTUAL_TERMINAL_PROCESSING: consoles before Windows 10 refuse it.
    return (mode & 0x0004) != 0 || SetConsoleMode(console, mode | 0x0004) != 0;
#else
    if (!isatty(fileno(stream)))
        return false;
    const char *term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
#endif
}

// ---------------------------------------------------------------------------
// The exchange

namespace {
using Clock = std::chrono::steady_clock;

struct Run {
    const ExchangeOutput *output = nullptr;
    Interrupts *interrupts = nullptr;
    Clock::time_point start;
    zelCommsContext *context = nullptr;
    // The text slot registered with every send; the context writes into it
    // until it is closed, so it lives as long as the context.
    const char *slot = nullptr;
    TargetValues values;
    std::string targetPath; // as given, for the pointer to `check` after a failure
    bool live = false;      // a live line at a terminal folds the polls' status changes
    bool quiet = false;     // no status changes
    bool counterShown = false;
    bool closing = false;
    long polls = 0;

    double elapsed() const { return std::chrono::duration<double>(Clock::now() - start).count(); }
    void clearCounter() {
        if (counterShown) {
            std::fputs("\r\033[K", output->diag);
            counterShown = false;
        }
    }
    void showCounter(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void say(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // A service operation starts: an interrupt now waits for it, for as long as its
    // connect and receive time-outs can hold it.
    void operationStarts() {
        interrupts->operationStarted(
            Clock::now() + std::chrono::milliseconds(int64_t{values.connectTimeoutMs} +
                                                     zel::transport::kDefaultReceiveTimeoutMs));
    }
};

void Run::showCounter(const char *format, ...) {
    std::fprintf(output->diag, "\r[%7.3fs] ", elapsed());
    va_list args;
    va_start(args, format);
    std::vfprintf(output->diag, format, args);
    va_end(args);
    std::fputs(" (Ctrl-C cancels)\033[K", output->diag);
    std::fflush(output->diag);
    counterShown = true;
}

void Run::say(const char *format, ...) {
    clearCounter();
    va_list args;
    va_start(args, format);
    std::vfprintf(output->diag, format, args);
    va_end(args);
    std::fflush(output->diag);
}

void printText(FILE *to, const char *label, const char *text) {
    size_t n = std::strlen(text);
    std::fprintf(to, "%s\n%s%s", label, text, n && text[n - 1] == '\n' ? "" : "\n");
}

const char *plural(long count) {
    return count == 1 ? "" : "s";
}

int32_t onStatusChange(void *userData, int32_t oldStatus, int32_t newStatus) {
    Run &run = *static_cast<Run *>(userData);
    // At a live terminal the polls' changes fold into the live line instead of two lines each.
    const bool folded =
        run.live && (newStatus == ZEL_COMMS_POLLING || newStatus == ZEL_COMMS_NO_RESPONSE);
    if (!run.quiet) {
        if (folded && newStatus == ZEL_COMMS_POLLING)
            run.showCounter("poll %ld running, %s(%" PRId32 ") -> %s(%" PRId32 ")", run.polls + 1,
                            statusName(oldStatus), oldStatus, statusName(newStatus), newStatus);
        else if (folded)
            run.showCounter("poll %ld: no response yet", run.polls + 1);
        else
            run.say("[%7.3fs] %s(%" PRId32 ") -> %s(%" PRId32 ")\n", run.elapsed(),
                    statusName(oldStatus), oldStatus, statusName(newStatus), newStatus);
    }
    // The connect operation is done; the request operation starts now.
    if (newStatus == ZEL_COMMS_CONNECTED && !run.interrupts->requested())
        run.operationStarts();
    if (run.closing && newStatus == ZEL_COMMS_FAILED) {
        // The close reports a failed disconnect only here and in the text slot.
        int32_t error = zelCommsGetLastError(run.context);
        run.say("zelcomms: warning: disconnecting failed: error %" PRId32 " %s (%s)\n", error,
                errorName(error), errorMeaning(error));
        if (run.slot)
            printText(run.output->diag, "fault text:", run.slot);
    }
    // An interrupt cancels at the next change, except a change to 11: a
    // response that has arrived is kept rather than thrown away.
    if (run.interrupts->requested() && newStatus != ZEL_COMMS_FAILED &&
        newStatus != ZEL_COMMS_RESPONSE_RECEIVED) {
        if (!run.quiet)
            run.say("[%7.3fs] cancelling at this change\n", run.elapsed());
        return 1;
    }
    return 0;
}

// A path as a shell takes it: as it is when it holds only safe characters, else quoted.
std::string shellWord(const std::string &path) {
    bool safe = !path.empty();
    for (const char c : path)
        safe = safe && (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_./-+,:@", c));
    if (safe)
        return path;
    std::string out = "'";
    for (const char c : path)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void reportFailure(Run &run, ExchangeResult &result) {
    FILE *diag = run.output->diag;
    result.lastError = zelCommsGetLastError(run.context);
    // After an interrupt the failure is what the awaited operation ended with.
    run.say("zelcomms: %s: error %" PRId32 " %s (%s)\n",
            run.interrupts->requested() ? "the running operation failed meanwhile"
                                        : "exchange failed",
            result.lastError, errorName(result.lastError), errorMeaning(result.lastError));
    // After an error the registered text slot holds the fault text.
    if (run.slot) {
        result.faultText = run.slot;
        printText(diag, "fault text:", run.slot);
    }
    if (const char *document = zelCommsGetFault(run.context)) {
        result.faultDocument = document;
        printText(diag, "fault document:", document);
    }
    // Where to look next: the way to the service, step by step, and the exchange's trace.
    const char *trace = std::getenv("ZELCOMMS_TRACE");
    const std::string traceHint =
        trace != nullptr && *trace != '\0'
            ? "; the exchange's trace is in " + shellWord(trace)
            : std::string("; for support, send again with --trace FILE to record a trace");
    run.say("zelcomms: to see how far this machine gets towards the service, run: zelcomms "
            "check --target %s%s\n",
            run.targetPath == "-" ? "FILE (the target description)"
                                  : shellWord(run.targetPath).c_str(),
            traceHint.c_str());
    std::fflush(diag);
}

int takeResponse(Run &run, ExchangeResult &result) {
    const char *text = zelCommsGetRecvData(run.context);
    result.response = text ? text : "";
    run.clearCounter();
    FILE *out = run.output->out;
    if (run.output->labelled) {
        printText(out, "response:", result.response.c_str());
    } else {
        std::fwrite(result.response.data(), 1, result.response.size(), out);
        if (isatty(fileno(out)) && (result.response.empty() || result.response.back() != '\n'))
            std::fputc('\n', out);
    }
    if (std::fflush(out) != 0 || std::ferror(out)) {
        const int problem = errno;
        run.say("zelcomms: cannot write the response: %s%s\n", std::strerror(problem),
                problem == EBADF ? " (standard output is closed or not open for writing)" : "");
        return kExitLocalFile;
    }
    return kExitResponse;
}

int cancelled(Run &run) {
    run.say("zelcomms: cancelled after %ld poll%s\n", run.polls, plural(run.polls));
    return kExitCancelled;
}

// Interprets one result of the library; returns -1 when polling goes on.
int settle(Run &run, int32_t result, ExchangeResult &out) {
    switch (result) {
    case ZEL_COMMS_RESPONSE_RECEIVED:
        return takeResponse(run, out);
    case ZEL_COMMS_FAILED:
        reportFailure(run, out);
        // A person who cancelled learns why the operation ended, but the outcome is theirs.
        return run.interrupts->requested() ? cancelled(run) : kExitFailed;
    case ZEL_COMMS_CANCELLED: {
        int32_t status = zelCommsGetStatus(run.context);
        if (status == ZEL_COMMS_RESPONSE_RECEIVED) {
            // The receive of a cancelled poll still fetched a response.
            run.say("zelcomms: the response arrived before the cancel took effect\n");
            return takeResponse(run, out);
        }
        if (status == ZEL_COMMS_FAILED)
            reportFailure(run, out);
        return cancelled(run);
    }
    case ZEL_COMMS_AWAITING_RESPONSE:
    case ZEL_COMMS_POLLING:
        return -1;
    default:
        run.say("zelcomms: unexpected result %" PRId32 " %s from the library\n", result,
                statusName(result));
        return kExitFailed;
    }
}

int pollUntilDone(Run &run, const ExchangeOptions &options, ExchangeResult &out) {
    using std::chrono::milliseconds;
    // A PollInterval that is not positive was warned about when the context opened.
    const int64_t intervalMs =
        options.pollMs >= 0 ? options.pollMs : int64_t{run.values.pollIntervalSeconds} * 1000;
    const bool hasDeadline = options.deadlineSeconds > 0;
    const Clock::time_point deadlineAt =
        run.start + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(hasDeadline ? options.deadlineSeconds : 0));

    for (;;) {
        if (run.interrupts->requested())
            return cancelled(run);
        if (options.maxPolls > 0 && run.polls >= options.maxPolls) {
            run.say("zelcomms: no response after %ld poll%s (--max-polls)\n", run.polls,
                    plural(run.polls));
            return kExitNoResponse;
        }
        Clock::time_point now = Clock::now();
        if (hasDeadline && now >= deadlineAt) {
            run.say("zelcomms: no response within %g s (--deadline), %ld poll%s\n",
                    options.deadlineSeconds, run.polls, plural(run.polls));
            return kExitNoResponse;
        }
        // The last poll runs at the deadline at the latest.
        Clock::time_point wake = now + milliseconds(intervalMs);
        if (hasDeadline && wake > deadlineAt)
            wake = deadlineAt;
        while ((now = Clock::now()) < wake) {
            auto left = std::chrono::ceil<milliseconds>(wake - now);
            if (run.live)
                run.showCounter("%ld poll%s, no response yet; next in %.1fs", run.polls,
                                plural(run.polls), static_cast<double>(left.count()) / 1000.0);
            if (run.interrupts->waitFor(run.live ? std::min(left, milliseconds(200)) : left))
                break;
        }
        if (run.interrupts->requested())
            return cancelled(run);
        run.operationStarts();
        int32_t result = zelCommsPollForResponse(run.context);
        run.interrupts->operationEnded();
        ++run.polls;
        out.polls = run.polls;
        int done = settle(run, result, out);
        if (done >= 0)
            return done;
    }
}
} // namespace

ExchangeResult runExchange(const ExchangeOptions &options, const ExchangeOutput &output,
                           Interrupts &interrupts) {
    ExchangeResult result;
    Run run;
    run.output = &output;
    run.interrupts = &interrupts;
    run.start = Clock::now();
    run.quiet = options.quiet;
    run.targetPath = options.targetPath;
    run.live = output.liveAtTerminal && !options.quiet && isLiveTerminal(output.diag);
    // The interrupt notice goes to standard error: it clears the live line only there.
    interrupts.setLiveLine(run.live && output.diag == stderr);

    std::string target, problem;
    if (!readFile(options.targetPath, target, problem, nullptr)) {
        run.say("zelcomms: cannot read target file '%s': %s\n", options.targetPath.c_str(),
                problem.c_str());
        result.exitStatus = kExitLocalFile;
        return result;
    }
    if (target.find('\0') != std::string::npos) {
        run.say("zelcomms: target file '%s' contains a NUL byte; a target description is text\n",
                options.targetPath.c_str());
        result.exitStatus = kExitLocalFile;
        return result;
    }

    int32_t opened = zelCommsOpenContext(target.c_str(), &run.context, onStatusChange, &run);
    if (!run.context) {
        run.say("zelcomms: cannot create an exchange context (result %" PRId32 ")\n", opened);
        result.exitStatus = kExitFailed;
        return result;
    }
    interrupts.attach(run.context);

    if (opened == ZEL_COMMS_OPENED) {
        run.values = readTargetValues(target);
        for (const std::string &warning : run.values.warnings)
            run.say("zelcomms: warning: %s\n", warning.c_str());
        run.operationStarts();
        int32_t sent =
            zelCommsSendRequest(run.context, options.requestType, options.requestText.c_str(),
                                &run.slot, options.block ? 1 : 0);
        interrupts.operationEnded();
        result.exitStatus = settle(run, sent, result);
        if (result.exitStatus < 0)
            result.exitStatus = pollUntilDone(run, options, result);
    } else {
        result.exitStatus = settle(run, opened, result);
        if (result.exitStatus < 0)
            result.exitStatus = kExitFailed;
    }
    result.polls = run.polls;

    // A signal from now on must not reach a context that is being destroyed.
    interrupts.attach(nullptr);
    run.clearCounter();
    run.closing = true;
    // Closing a connected context runs the disconnect operation.
    run.operationStarts();
    zelCommsCloseContext(run.context);
    interrupts.operationEnded();
    interrupts.setLiveLine(false);
    run.context = nullptr;
    return result;
}

} // namespace zelcli
