// Helpers shared by the benchmarks: the local activation service as a child
// process, memory and clock readings, and measurement children.
#ifndef ZEL_BENCH_SUPPORT_H
#define ZEL_BENCH_SUPPORT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_text.h"

namespace zelbench {

// Runs zel-activation-service on a free loopback port. The service stops by
// itself after its --max-seconds, when its standard input closes (this
// process died), and on SIGTERM from the destructor.
class ServiceProcess {
public:
    explicit ServiceProcess(std::vector<std::string> extraArgs = {});
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess &) = delete;
    ServiceProcess &operator=(const ServiceProcess &) = delete;

    uint16_t port() const { return port_; }
    std::string endpoint() const; // http://127.0.0.1:<port>/activation
    std::string targetDescription() const;

private:
    pid_t pid_ = -1;
    int stdinFd_ = -1;
    uint16_t port_ = 0;
};

// A field of /proc/self/status in KiB (VmRSS, VmHWM), -1 if absent.
long statusKb(const char *field);

double monotonicSeconds();
long minorFaults(); // page faults of this process served without I/O, so far

// System calls this process (and the threads it starts after the counter) enters, counted by
// the kernel's raw_syscalls:sys_enter tracepoint without slowing the process down. Where the
// tracepoint or perf events are not open to this user, available() is false and count() -1.
class SyscallCounter {
public:
    SyscallCounter();
    ~SyscallCounter();
    SyscallCounter(const SyscallCounter &) = delete;
    SyscallCounter &operator=(const SyscallCounter &) = delete;
    bool available() const { return fd_ >= 0; }
    long count() const;

private:
    int fd_ = -1;
};
double processCpuSeconds(); // all threads of this process

// This program's own path (valgrind would read /proc/self/exe as itself).
std::string selfPath();

// The median of v (of an even count, the mean of the middle two); 0 for none.
double median(std::vector<double> v);

// Removes the proxy variables from the environment, so that every client in
// the benchmarks talks to the loopback service directly.
void clearProxyEnvironment();

[[noreturn]] void fail(const std::string &message);

// The whole file at path; fails the benchmark when it cannot be read.
std::string readFile(const std::string &path);
// A captured request's parts (see parseCapturedPost); fails the benchmark on bytes without an
// end of head.
CapturedPost capturedPost(const std::string &wire);
// body with the connection handle in place of kCaptureHandle, and the handle in a zelConnect
// answer; each fails the benchmark where there is none.
std::string withHandle(std::string body, const std::string &handle);
std::string connectionHandle(const std::string &answer);

// Starts args[0] (looked up on PATH unless it names a path) with standard input and output
// from stdinFd and stdoutFd where they are not -1; returns its pid. Fails the benchmark when it
// cannot fork.
pid_t startProcess(const std::vector<std::string> &args, int stdinFd = -1, int stdoutFd = -1);
// Waits for a child (through interruptions) and returns its wait status.
int waitProcess(pid_t pid);

// Runs this program again (a fresh process, so VmHWM is its own) with args,
// and returns the "key value" lines it writes to the descriptor given as
// "--result-fd N" (appended to args). Fails when the child does not exit 0.
std::map<std::string, std::string> runChild(const std::vector<std::string> &args);

// In a child: the result stream named by --result-fd.
class ResultWriter {
public:
    explicit ResultWriter(int fd);
    ~ResultWriter();
    void put(const std::string &key, const std::string &value);
    void put(const std::string &key, double value);
    void put(const std::string &key, long value);

private:
    int fd_;
};

// Parses "--name value" options after argv[first]; flags ("--quick") map to "".
std::map<std::string, std::string> parseOptions(int argc, char **argv, int first = 1);

// Loopback TCP connections (any state, TIME_WAIT included) that have the given
// local or remote port, as "clientport" keys; see the README for why this counts
// connections opened by a run.
std::vector<std::string> tcpConnectionsTo(uint16_t port);
size_t newConnections(const std::vector<std::string> &before,
                      const std::vector<std::string> &after);

// Binds the calling process (all its threads to come) to one CPU; false when
// the CPU is not available to it.
bool pinToCpu(int cpu);

// The CPUs this process may run on, in order.
std::vector<int> allowedCpus();

// --- Measurement workers -------------------------------------------------------------------
//
// A worker is a process that makes exchanges with one client against one
// server, on the parent's command. It reads command lines on its standard
// input and answers each with one line on its standard output:
//   (at start)   -> "ready <VmHWM KiB> <VmRSS KiB>"   after the request text is
//                   built, before the client exists; then the client is opened
//                   and makes one checked warm-up exchange before the line is sent
//   "run N"      -> "<wall s> <CPU s> <minor faults> <system calls>" N exchanges
//                   (system calls -1 where they cannot be counted)
//   "count N"    -> "counted"                         N exchanges, and only
//                   they, counted by callgrind when the worker runs under it
//   "end"        -> "<VmHWM KiB> <VmRSS KiB> ok|wrong" the last response checked
//                   against the expected one; then the client is closed

class WorkerClient {
public:
    virtual ~WorkerClient() = default;
    virtual void exchange() = 0;
    virtual bool check(const std::string &expected) = 0;
};

// In a worker: options --port, --size and (optionally) --cpu; make opens the
// client. Returns the exit status.
int runWorker(const std::map<std::string, std::string> &opts,
              const std::function<std::unique_ptr<WorkerClient>(uint16_t port,
                                                                const std::string &request)> &make);

// In the parent: a worker process started from argv, with its pipes.
class WorkerProcess {
public:
    explicit WorkerProcess(const std::vector<std::string> &argv);
    ~WorkerProcess();
    WorkerProcess(const WorkerProcess &) = delete;
    WorkerProcess &operator=(const WorkerProcess &) = delete;

    // Waits for the worker's "ready" line.
    std::string ready();
    std::string command(const std::string &line);
    // Sends "end": the worker's peak and resident KiB, and whether its last response was right.
    struct Ending {
        long hwm = 0, rss = 0;
        bool right = false;
    };
    Ending end();
    // Waits for the worker to exit; false unless it exited with 0.
    bool finish();

private:
    std::string readLine();
    pid_t pid_ = -1;
    int toChild_ = -1, fromChild_ = -1;
    std::string pending_;
};

// Callgrind's summed instruction count in a file it wrote, -1 if none.
double callgrindInstructions(const std::string &file);

} // namespace zelbench

#endif
