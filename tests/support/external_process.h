// Helpers for tests that run real programs (a TLS front end, a forward proxy,
// the openssl command): temporary folders, files, and child processes that
// always stop.
//
// A started program runs under `timeout`, in a process group of its own, with
// the test process as the parent that it follows into death: it is stopped
// (the whole group) by the destructor, by `timeout` after its time limit, and
// by the kernel's parent-death signal when the test process dies first.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zeltest {

// A fresh folder under $TMPDIR (or /tmp), mode 0700.
std::string makeTempDir(const std::string &prefix);
// Removes a folder and everything in it; no error when it is gone already.
void removeTree(const std::string &path);
void writeTextFile(const std::string &path, const std::string &content);
std::string readTextFile(const std::string &path); // empty when it cannot be read

// Runs a program to its end (at most maxSeconds), its output appended to
// logFile; returns its exit status, or -1 when it could not be run or was killed.
int runProgram(const std::vector<std::string> &argv, const std::string &logFile,
               int maxSeconds = 60);
// As runProgram, but throws std::runtime_error with the log's tail when the
// status is not 0.
void runProgramOrThrow(const std::vector<std::string> &argv, const std::string &logFile,
                       int maxSeconds = 60);

// Whether something accepts TCP connections on 127.0.0.1:port (or on address:port, "::1" too).
bool loopbackPortAccepts(uint16_t port, const std::string &address = "127.0.0.1");

class ExternalProcess {
public:
    // Starts argv[0] (looked up in PATH) with its standard output and error
    // appended to logFile and standard input from /dev/null.
    ExternalProcess(const std::vector<std::string> &argv, const std::string &logFile,
                    int maxSeconds = 300);
    ~ExternalProcess();
    ExternalProcess(const ExternalProcess &) = delete;
    ExternalProcess &operator=(const ExternalProcess &) = delete;

    pid_t pid() const { return pid_; }
    // Whether the program is still running (reaps it when it has ended).
    bool running();
    // Waits until the program accepts connections on 127.0.0.1:port (or address:port); false
    // when it ended or timeoutMs passed first.
    bool waitForPort(uint16_t port, int timeoutMs, const std::string &address = "127.0.0.1");
    // Stops the whole process group: SIGTERM, then SIGKILL after graceMs.
    void stop(int graceMs = 2000);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

} // namespace zeltest
