// Shared pieces of the `send` and `demo` commands: interrupt handling and the
// one exchange that both run (zelcomms_exchange.cpp).
#ifndef ZELCOMMS_TOOLS_CLI_H
#define ZELCOMMS_TOOLS_CLI_H

#include "api/zelcomms.h"
#include "tools/zelcomms_common.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zelcli {

// Turns SIGINT, SIGTERM and SIGHUP into a cancel request. The constructor
// blocks those signals in the calling thread (so it must run in main before
// any other thread exists, and every later thread inherits the mask) and
// starts one thread that waits for them with sigwait: no code runs in a
// signal handler. The first signal cancels the attached context's running
// poll through zelCommsCancelPolling and wakes a waiting caller; a second one
// runs the forced-exit hook and ends the process with kExitForced.
// On Windows the console's control events (Ctrl-C, Ctrl-Break, closing the
// console) do the same through a console control handler, which the system
// runs on a thread of its own.
class Interrupts {
public:
    Interrupts();
    ~Interrupts();
    Interrupts(const Interrupts &) = delete;
    Interrupts &operator=(const Interrupts &) = delete;

    // The context that a signal cancels; null detaches (before closing it).
    void attach(zelCommsContext *context);
    bool requested() const { return requested_.load(); }
    int signalNumber() const { return signal_.load(); }
    // Waits up to `timeout`; returns true when an interrupt was requested.
    bool waitFor(std::chrono::milliseconds timeout);
    // Runs on the signal thread just before a forced exit (e.g. stop a child).
    void setForcedExitHook(std::function<void()> hook);
    // A service operation is running and ends by `endsBy` at the latest: an interrupt then
    // says at once that it waits for it (a half-done operation may have fetched the
    // response). operationEnded() when the library returns.
    void operationStarted(std::chrono::steady_clock::time_point endsBy);
    void operationEnded();
    // Standard error shows a live line that a message first clears (an escape sequence).
    void setLiveLine(bool live) { liveLine_ = live; }

private:
    void run();
    // One interrupt: the first cancels, a second quits at once.
    void deliver(int sig);
    // What a notice starts with so that it stands on a line of its own.
    const char *lineStart() const;
#ifdef _WIN32
    static int __stdcall consoleEvent(unsigned long event);
#else
    sigset_t set_;
#endif
    std::mutex mutex_;
    std::condition_variable wake_;
    zelCommsContext *context_ = nullptr;
    std::function<void()> forcedExitHook_;
    std::atomic<bool> requested_{false};
    std::atomic<int> signal_{0};
    std::atomic<bool> quitting_{false};
    std::atomic<bool> liveLine_{false};
    bool operationRunning_ = false;
    std::chrono::steady_clock::time_point operationEndsBy_;
    std::thread thread_;
};

struct ExchangeOptions {
    std::string targetPath; // read at the start of the exchange
    int32_t requestType = ZEL_COMMS_REQUEST_GENERAL;
    std::string requestText;
    bool block = false;
    long maxPolls = 0;          // 0: no limit
    double deadlineSeconds = 0; // 0: no limit; counted from the start of the exchange
    long pollMs = -1;           // < 0: the context's poll interval
    bool quiet = false;         // only warnings, failures and the outcome on standard error
};

struct ExchangeOutput {
    FILE *diag = stderr;   // status changes, poll counter, failures
    FILE *out = stdout;    // the response text
    bool labelled = false; // "response: ..." lines (demo) instead of the bare text
    // At a terminal that understands escape sequences, a live line folds the polls; false
    // keeps one plain line per status change everywhere (the demo's transcript).
    bool liveAtTerminal = true;
};

// Whether `stream` is a terminal that takes the escape sequences of the live line (not one
// with TERM=dumb or without TERM). On Windows it switches the console to them if it can.
bool isLiveTerminal(FILE *stream);

struct ExchangeResult {
    int exitStatus = kExitFailed;
    long polls = 0;
    int32_t lastError = 0;
    std::string response;      // when one arrived
    std::string faultText;     // after a failure, the text slot's fault text
    std::string faultDocument; // after a failure, zelCommsGetFault
};

// One exchange: read the target file, open a context, send, poll, close.
ExchangeResult runExchange(const ExchangeOptions &options, const ExchangeOutput &output,
                           Interrupts &interrupts);

// The exit statuses of `send`, for the help texts (zelcomms.cpp).
extern const char kExitStatusHelp[];

int sendCommand(int argc, char **argv, Interrupts &interrupts);
int demoCommand(int argc, char **argv, Interrupts &interrupts);

} // namespace zelcli

#endif
