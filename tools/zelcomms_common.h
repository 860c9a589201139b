// Pieces that every command of the command-line client shares (defined in
// zelcomms_common.cpp): exit statuses, names of the library's numbers, file
// reading and option parsing. Free of anything platform-specific in its
// interface.
#ifndef ZELCOMMS_TOOLS_COMMON_H
#define ZELCOMMS_TOOLS_COMMON_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelcli {

class Interrupts;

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

// Reads a whole file ("-" is standard input). On failure returns false and
// sets `problem` to the system's reason (e.g. "No such file or directory").
// With `interrupts`, waiting for input stops when an interrupt is requested.
bool readFile(const std::string &path, std::string &out, std::string &problem,
              const Interrupts *interrupts = nullptr);

// Command-line helpers shared by the commands.
int usageError(const char *command, const std::string &message); // returns kExitUsage
// Flushes standard output. When what was written there did not arrive (closed, full), says
// so on standard error ("zelcomms: cannot write WHAT: REASON") and returns kExitLocalFile;
// else returns `status`. Every command that writes to standard output ends through it.
int finishOutput(int status, const char *what);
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

// Descriptors 0 to 2 that are closed at start are opened on the null device, read-only: no
// socket or file opened later takes their place (a response written to a socket instead of a
// closed standard output would be lost unnoticed), and a write to them still fails.
void openClosedStandardDescriptors();

// The time values of a target description as the library and its transport use them, read by
// the library's rules (decimal reading; a Timeout counts seconds when positive, microseconds
// when negative, and 0 or a value out of range leaves the connect time-out at its default), with
// one warning per value that does not mean what it seems to. `check` and `send` show the same.
struct TargetValues {
    uint32_t connectTimeoutMs = 0;
    bool connectTimeoutIsDefault = true;
    int32_t pollIntervalSeconds = 0; // what a caller polls at (the default for one not positive)
    std::vector<std::string> warnings;
    // "5 s", "60 s (the default)", "250 ms"
    std::string connectTimeoutText() const;
};
TargetValues readTargetValues(const std::string &targetDescription);

} // namespace zelcli

#endif
