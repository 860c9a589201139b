// Shared pieces of the command-line client: exit statuses, interrupt handling,
// file reading and option parsing (zelcomms_common.cpp), and the one exchange
// that both `send` and `demo` run (zelcomms_exchange.cpp).
#ifndef ZELCOMMS_TOOLS_CLI_H
#define ZELCOMMS_TOOLS_CLI_H

#include "api/zelcomms.h"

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

// Exit statuses of the client; kept stable for scripts.
enum ExitStatus : int {
    kExitResponse = 0,   // a response text was received (and written to stdout)
    kExitFailed = 1,     // the exchange failed; an error was recorded by the library
    kExitUsage = 2,      // bad command line
    kExitCancelled = 3,  // cancelled by Ctrl-C (SIGINT), SIGTERM or SIGHUP
    kExitNoResponse = 4, // no response within --max-polls / --deadline
    kExitLocalFile = 5,  // a local file could not be read or written
    kExitForced = 130,   // a second interrupt ended the program at once
};

const char *statusName(int32_t status);
const char *errorName(int32_t error);
const char *errorMeaning(int32_t error);

// Turns SIGINT, SIGTERM and SIGHUP into a cancel request. The constructor
// blocks those signals in the calling thread (so it must run in main before
// any other thread exists, and every later thread inherits the mask) and
// starts one thread that waits for them with sigwait: no code runs in a
// signal handler. The first signal cancels the attached context's running
// poll through zelCommsCancelPolling and wakes a waiting caller; a second one
// runs the forced-exit hook and ends the process with kExitForced.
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

private:
    void run();

    sigset_t set_;
    std::mutex mutex_;
    std::condition_variable wake_;
    zelCommsContext *context_ = nullptr;
    std::function<void()> forcedExitHook_;
    std::atomic<bool> requested_{false};
    std::atomic<int> signal_{0};
    std::atomic<bool> quitting_{false};
    std::thread thread_;
};

// Reads a whole file ("-" is standard input). On failure returns false and
// sets `problem` to the system's reason (e.g. "No such file or directory").
// With `interrupts`, waiting for input stops when an interrupt is requested.
bool readFile(const std::string &path, std::string &out, std::string &problem,
              const Interrupts *interrupts = nullptr);

struct ExchangeOptions {
    std::string targetPath; // read at the start of the exchange
    int32_t requestType = ZEL_COMMS_REQUEST_GENERAL;
    std::string requestText;
    bool block = false;
    long maxPolls = 0;          // 0: no limit
    double deadlineSeconds = 0; // 0: no limit; counted from the start of the exchange
    long pollMs = -1;           // < 0: the context's poll interval
};

struct ExchangeOutput {
    FILE *diag = stderr;   // status changes, poll counter, failures
    FILE *out = stdout;    // the response text
    bool labelled = false; // "response: ..." lines (demo) instead of the bare text
};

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

// Command-line helpers shared by the commands.
extern const char kExitStatusHelp[];
int usageError(const char *command, const std::string &message); // returns kExitUsage
// Walks "--name value", "--name=value" and flag options. `takesValue` tells
// which names carry a value; `valued` and `flag` handle them and set
// `problem` when they refuse one. On a usage error returns false with
// `status` set; `help` reports --help.
bool forEachOption(int argc, char **argv, const char *command, bool &help, int &status,
                   const std::function<bool(const std::string &name, const std::string *value,
                                            std::string &problem)> &flag,
                   const std::function<bool(const std::string &name, const std::string &value,
                                            std::string &problem)> &valued,
                   const std::function<bool(const std::string &name)> &takesValue);
bool parseCount(const std::string &text, long &out);     // a non-negative whole number
bool parseSeconds(const std::string &text, double &out); // a non-negative number up to 1e9

int sendCommand(int argc, char **argv, Interrupts &interrupts);
int demoCommand(int argc, char **argv, Interrupts &interrupts);

} // namespace zelcli

#endif
