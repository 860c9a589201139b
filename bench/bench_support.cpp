#include "bench_support.h"

#include <fcntl.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#ifdef ZEL_HAVE_CALLGRIND
#include <valgrind/callgrind.h>
#endif

#ifndef ZEL_SERVICE_PATH
#error "ZEL_SERVICE_PATH must name the zel-activation-service binary"
#endif

namespace zelbench {

// std::exit does not destroy objects on the stack, so a ServiceProcess held by a caller sends no
// SIGTERM on this path. The service then stops because its standard input closes when this process
// ends.
void fail(const std::string &message) {
    std::fflush(stdout);
    std::fprintf(stderr, "benchmark failed: %s\n", message.c_str());
    std::exit(2);
}

std::string readFile(const std::string &path) {
    std::string text;
    if (!readWholeFile(path, text))
        fail("cannot read " + path);
    return text;
}

CapturedPost capturedPost(const std::string &wire) {
    CapturedPost c;
    if (!parseCapturedPost(wire, c))
        fail("the captured request has no header end");
    return c;
}

std::string withHandle(std::string body, const std::string &handle) {
    if (!putHandle(body, handle))
        fail("the captured request names no connection handle");
    return body;
}

std::string connectionHandle(const std::string &answer) {
    const std::string handle = handleIn(answer);
    if (handle.empty())
        fail("no connection handle in the answer to zelConnect");
    return handle;
}

std::string selfPath() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        fail("cannot read /proc/self/exe");
    return std::string(buf, static_cast<size_t>(n));
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.empty() ? 0 : v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void clearProxyEnvironment() {
    for (const char *name :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        unsetenv(name);
    // Clients that honour no_proxy take the single asterisk to mean every host.
    setenv("no_proxy", "*", 1);
}

pid_t startProcess(const std::vector<std::string> &args, int stdinFd, int stdoutFd) {
    // execvp wants writable char pointers, so the arguments are copied. argv points into these
    // strings, which must stay unchanged until the exec.
    std::vector<std::string> all = args;
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Nothing buffered here may be written a second time by the child.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        fail(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // The copies that dup2 makes on 0 and 1 do not inherit close-on-exec, so they survive the
        // exec while the pipe descriptors they came from are closed by it.
        if (stdinFd >= 0)
            dup2(stdinFd, 0);
        if (stdoutFd >= 0)
            dup2(stdoutFd, 1);
        execvp(argv[0], argv.data());
        // _exit leaves out the exit handlers and stdio flushing inherited from the parent. A
        // program that cannot be started therefore shows up later as exit status 127, not as an
        // error of this function.
        _exit(127);
    }
    return pid;
}

int waitProcess(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

ServiceProcess::ServiceProcess(std::vector<std::string> extraArgs) {
    int in[2], out[2];
    // Close-on-exec, so that measurement children started later do not hold
    // the service's standard input open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        fail(std::string("pipe: ") + std::strerror(errno));
    // Port 0 has the system choose a free port, which is why the real number has to be read back
    // below.
    std::vector<std::string> args = {ZEL_SERVICE_PATH, "--port", "0",
                                     "--max-seconds",  "900",    "--exit-on-stdin-eof"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    pid_ = startProcess(args, in[0], out[1]);
    // The parent must drop its copies of the child's ends. With out[1] still open here, a service
    // that dies at startup would give no end of file, and the loop below would sit out its full 20
    // seconds.
    close(in[0]);
    close(out[1]);
    stdinFd_ = in[1];

    // Read the one "listening on 127.0.0.1:<port>" line (bounded wait).
    std::string line;
    double deadline = monotonicSeconds() + 20;
    while (line.find('\n') == std::string::npos) {
        // Recomputed from the fixed deadline for each byte, so slow output cannot stretch the
        // wait. With 3.25 s left, poll gets 3250 ms; less than 1 ms truncates to 0 and ends the
        // loop.
        int left = static_cast<int>((deadline - monotonicSeconds()) * 1000);
        struct pollfd p = {out[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        char c;
        ssize_t n = read(out[0], &c, 1);
        if (n == 1)
            line += c;
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(out[0]);
    const std::string prefix = "listening on 127.0.0.1:";
    size_t at = line.find(prefix);
    if (at == std::string::npos) {
        // fail() will not run this object's destructor, so the child is killed and reaped here
        // first.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        fail("the activation service did not report its port (got \"" + line + "\")");
    }
    port_ = static_cast<uint16_t>(std::atoi(line.c_str() + at + prefix.size()));
    if (port_ == 0)
        fail("the activation service reported port 0");
}

ServiceProcess::~ServiceProcess() {
    if (stdinFd_ >= 0)
        close(stdinFd_);
    if (pid_ <= 0)
        return;
    // Asks first and forces later: 200 rounds of 10 ms give the service about 2 seconds to end
    // before SIGKILL. Each path that sees it exit also reaps it, so no zombie remains.
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

std::string ServiceProcess::endpoint() const {
    return endpointFor(port_);
}
std::string ServiceProcess::targetDescription() const {
    return targetDescriptionFor(port_);
}

long statusKb(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t len = std::strlen(field);
    while (std::getline(in, line)) {
        // The colon must follow the name directly, so a field whose name merely begins with the
        // given one does not match. From "VmHWM:   5120 kB", atol skips the blanks and stops
        // before the unit, giving 5120.
        if (line.compare(0, len, field) == 0 && line.size() > len && line[len] == ':')
            return std::atol(line.c_str() + len + 1);
    }
    return -1;
}

double monotonicSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double processCpuSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::map<std::string, std::string> runChild(const std::vector<std::string> &args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        fail(std::string("pipe: ") + std::strerror(errno));
    // The child writes its results to a copy of the write end that survives exec (no
    // close-on-exec); the parent closes both right after the fork.
    int w = dup(fds[1]);
    if (w < 0)
        fail(std::string("dup: ") + std::strerror(errno));
    // The link is resolved by the forked child, which is still this program at that moment, so
    // neither PATH nor the working directory matters.
    std::vector<std::string> all = {"/proc/self/exe"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("--result-fd");
    all.push_back(std::to_string(w));
    pid_t pid = startProcess(all);
    // Both write ends must be closed before reading, otherwise the parent itself would keep the
    // pipe open and the loop would not reach end of file.
    close(w);
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    // Waiting comes after reading: a child with more output than the pipe holds would block in
    // write, and a parent already waiting for its exit would block with it.
    int status = waitProcess(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string what;
        for (auto &a : args)
            what += " " + a;
        fail("measurement child failed:" + what);
    }
    std::map<std::string, std::string> result;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Split at the first space, so a value may contain spaces but a key may not: "mode a b"
        // stores "a b" under "mode". A line without a space is dropped, and a repeated key keeps
        // its last value.
        size_t sp = line.find(' ');
        if (sp != std::string::npos)
            result[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return result;
}

ResultWriter::ResultWriter(int fd) : fd_(fd) {}
ResultWriter::~ResultWriter() {
    if (fd_ >= 0)
        close(fd_);
}

void ResultWriter::put(const std::string &key, const std::string &value) {
    std::string line = key + " " + value + "\n";
    const char *p = line.data();
    size_t left = line.size();
    // write may accept just part of the line, so the loop moves on by what was taken until nothing
    // is left.
    while (left > 0) {
        ssize_t n = write(fd_, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("cannot write a result to the parent");
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void ResultWriter::put(const std::string &key, double value) {
    char buf[64];
    // Nine significant digits: 1234.56789012 is sent as 1234.56789.
    std::snprintf(buf, sizeof buf, "%.9g", value);
    put(key, std::string(buf));
}

void ResultWriter::put(const std::string &key, long value) {
    put(key, std::to_string(value));
}

std::map<std::string, std::string> parseOptions(int argc, char **argv, int first) {
    std::map<std::string, std::string> opts;
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        if (a.compare(0, 2, "--") != 0)
            fail("unexpected argument \"" + a + "\"");
        std::string name = a.substr(2);
        // The next argument is the value unless it starts with two dashes: "--size 10 --quick"
        // gives size "10" and an empty quick. A value such as -1 is accepted, and a repeated
        // option keeps the last one.
        if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0)
            opts[name] = argv[++i];
        else
            opts[name] = "";
    }
    return opts;
}

// /proc/net/tcp lines: "sl local_address rem_address st ..." with addresses
// as hex "IP:PORT". Each connection to the service appears with the service
// port on one side and the client's ephemeral port on the other (two entries
// while both ends are open; one, in TIME_WAIT, for 60 s after closing).
std::vector<std::string> tcpConnectionsTo(uint16_t port) {
    // A set, because both ends of an open connection are listed and yield the same client port. It
    // also supplies the sorted order that newConnections() needs.
    std::set<std::string> keys;
    for (const char *file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, remote;
            f >> sl >> local >> remote;
            size_t lc = local.rfind(':'), rc = remote.rfind(':');
            if (lc == std::string::npos || rc == std::string::npos)
                continue;
            // The part after the last colon is the port in hexadecimal: "0100007F:1F90" gives
            // 8080.
            unsigned long lport = std::strtoul(local.c_str() + lc + 1, nullptr, 16);
            unsigned long rport = std::strtoul(remote.c_str() + rc + 1, nullptr, 16);
            if (rport == 0)
                continue; // the listening socket
            if (lport == port)
                keys.insert(std::to_string(rport));
            else if (rport == port)
                keys.insert(std::to_string(lport));
        }
    }
    return std::vector<std::string>(keys.begin(), keys.end());
}

// Counts the keys of after that are absent from before. The binary search needs before in string
// order, in which "40000" precedes "5000"; tcpConnectionsTo() returns it that way.
size_t newConnections(const std::vector<std::string> &before,
                      const std::vector<std::string> &after) {
    size_t n = 0;
    for (const auto &k : after)
        if (!std::binary_search(before.begin(), before.end(), k))
            ++n;
    return n;
}

bool pinToCpu(int cpu) {
    // cpu_set_t is a bitmap of fixed size, so the number is checked before CPU_SET uses it as an
    // index.
    if (cpu < 0 || cpu >= CPU_SETSIZE)
        return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

std::vector<int> allowedCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &set))
                cpus.push_back(i);
    return cpus;
}

long minorFaults() {
    struct rusage usage;
    return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_minflt : 0;
}

SyscallCounter::SyscallCounter() {
    long id = -1;
    // The tracepoint's number differs between kernels, so it is read from the tracing file system,
    // which may be mounted at either place.
    for (const char *root : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
        std::ifstream in(std::string(root) + "/events/raw_syscalls/sys_enter/id");
        if (in >> id)
            break;
        // A failed extraction can leave 0 in id, which would pass the test below as a real number.
        id = -1;
    }
    if (id < 0)
        return;
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = static_cast<__u64>(id);
    // Lets threads created later count too, which is why runWorker() builds the counter before its
    // client.
    attr.inherit = 1;
    attr.exclude_kernel = 0;
    // Process 0 and CPU -1 select the caller on whichever CPU it runs. If the kernel refuses, fd_
    // becomes -1 and available() reports false.
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

SyscallCounter::~SyscallCounter() {
    if (fd_ >= 0)
        close(fd_);
}

long SyscallCounter::count() const {
    uint64_t value = 0;
    // With no read format set in the attributes, the kernel returns a single 64-bit value, so a
    // read of another length counts as failure.
    if (fd_ < 0 || read(fd_, &value, sizeof value) != static_cast<ssize_t>(sizeof value))
        return -1;
    return static_cast<long>(value);
}

namespace {

// Reads unbuffered, one byte at a time, up to the newline. A last line without a newline is still
// delivered, and the following call returns false; a read error is treated like end of input.
bool readCommand(std::string &line) {
    line.clear();
    for (;;) {
        char c;
        ssize_t n = read(0, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return !line.empty();
        if (c == '\n')
            return true;
        line += c;
    }
}

// Writes directly to descriptor 1. In a stdio buffer the line could stay behind while the parent
// waits for it and this process waits for the next command.
void reply(const std::string &line) {
    std::string out = line + "\n";
    const char *p = out.data();
    size_t left = out.size();
    while (left > 0) {
        ssize_t n = write(1, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            std::exit(3);
        p += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace

int runWorker(
    const std::map<std::string, std::string> &opts,
    const std::function<std::unique_ptr<WorkerClient>(uint16_t, const std::string &)> &make) {
    auto get = [&](const char *name) {
        auto it = opts.find(name);
        if (it == opts.end())
            fail(std::string("worker: --") + name + " missing");
        return it->second;
    };
    // Done first so that threads the client starts later inherit the binding.
    if (opts.count("cpu") && !pinToCpu(std::atoi(opts.at("cpu").c_str())))
        fail("worker: cannot run on CPU " + opts.at("cpu"));
    const uint16_t port = static_cast<uint16_t>(std::atoi(get("port").c_str()));
    const std::string request = requestTextFor(static_cast<size_t>(std::atol(get("size").c_str())));
    const std::string expected = responseTextFor(request);
    // Taken once both texts exist, so their memory belongs to the baseline and not to the client's
    // share of the final readings.
    const long baseHwm = statusKb("VmHWM"), baseRss = statusKb("VmRSS");
    // Before the client exists, so that threads it starts are counted too.
    const SyscallCounter syscalls;
    std::unique_ptr<WorkerClient> client = make(port, request);
    // The warm-up keeps one-time costs, such as first allocations, out of the timed runs, and
    // shows that the client works before anything is measured.
    client->exchange();
    if (!client->check(expected))
        fail("worker: wrong response to the warm-up exchange");
    reply("ready " + std::to_string(baseHwm) + " " + std::to_string(baseRss));
    std::string line;
    while (readCommand(line)) {
        if (line.compare(0, 4, "run ") == 0) {
            long n = std::atol(line.c_str() + 4);
            // The fault and system call counters are read outside the clock readings, so reading
            // them adds nothing to the measured wall or CPU time.
            const long f0 = minorFaults(), s0 = syscalls.count();
            double w0 = monotonicSeconds(), c0 = processCpuSeconds();
            for (long i = 0; i < n; ++i)
                client->exchange();
            const double wall = monotonicSeconds() - w0, cpu = processCpuSeconds() - c0;
            const long faults = minorFaults() - f0, s1 = syscalls.count();
            char buf[128];
            // If either counter reading failed, the difference would be meaningless, so -1 is
            // sent. A reply looks like "0.012500000 0.010000000 3 40".
            std::snprintf(buf, sizeof buf, "%.9f %.9f %ld %ld", wall, cpu, faults,
                          s0 < 0 || s1 < 0 ? -1L : s1 - s0);
            reply(buf);
        } else if (line.compare(0, 6, "count ") == 0) {
            long n = std::atol(line.c_str() + 6);
#ifdef ZEL_HAVE_CALLGRIND
            // Zeroing here and dumping right after the loop leaves startup, the warm-up and
            // earlier commands out of the counted figures.
            CALLGRIND_ZERO_STATS;
#endif
            for (long i = 0; i < n; ++i)
                client->exchange();
#ifdef ZEL_HAVE_CALLGRIND
            CALLGRIND_DUMP_STATS_AT("counted");
#endif
            reply("counted");
        } else if (line == "end") {
            // Checked here and not in the loops, where comparing texts would add to the measured
            // cost. Memory is read before client.reset(), since freeing the client could lower
            // VmRSS.
            bool ok = client->check(expected);
            const long hwm = statusKb("VmHWM"), rss = statusKb("VmRSS");
            client.reset();
            reply(std::to_string(hwm) + " " + std::to_string(rss) + (ok ? " ok" : " wrong"));
            return 0;
        } else {
            fail("worker: unknown command \"" + line + "\"");
        }
    }
    // End of input is a normal stop, so closing the pipe is enough to end an idle worker.
    return 0;
}

WorkerProcess::WorkerProcess(const std::vector<std::string> &args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        fail(std::string("pipe: ") + std::strerror(errno));
    // Returns without waiting for the worker, so several can start up side by side; ready() does
    // the waiting.
    pid_ = startProcess(args, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
}

WorkerProcess::~WorkerProcess() {
    if (toChild_ >= 0)
        close(toChild_);
    if (fromChild_ >= 0)
        close(fromChild_);
    // finish() sets pid_ and toChild_ to -1, so a finished worker is neither signalled nor has its
    // input closed twice. One that is still running is killed at once.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string WorkerProcess::readLine() {
    for (;;) {
        // A read may bring part of a line or more than one, so the remainder stays in pending_ for
        // the next call: "a\nb" returns "a" and keeps "b".
        size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        // A worker under callgrind may take minutes for one command.
        struct pollfd p = {fromChild_, POLLIN, 0};
        // 1200 * 1000 ms is 20 minutes, counted afresh for each wait for data.
        int rc = poll(&p, 1, 1200 * 1000);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            fail("a worker did not answer in time");
        char buf[256];
        ssize_t n = read(fromChild_, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("a worker ended before it answered");
        pending_.append(buf, static_cast<size_t>(n));
    }
}

std::string WorkerProcess::ready() {
    std::string line = readLine();
    if (line.compare(0, 6, "ready ") != 0)
        fail("a worker did not get ready (\"" + line + "\")");
    // Strips the six characters of "ready ", leaving the two baseline figures, as in "5120 4800".
    return line.substr(6);
}

std::string WorkerProcess::command(const std::string &line) {
    std::string out = line + "\n";
    // Commands are short enough for one write to a pipe, so a partial write is treated as a
    // failure and not continued.
    if (write(toChild_, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
        fail("cannot write to a worker");
    return readLine();
}

WorkerProcess::Ending WorkerProcess::end() {
    std::istringstream in(command("end"));
    Ending e;
    std::string verdict;
    in >> e.hwm >> e.rss >> verdict;
    e.right = verdict == "ok";
    return e;
}

bool WorkerProcess::finish() {
    // Closing the input makes the worker's readCommand() return false, so the wait below can end.
    // Call this once: pid_ is -1 afterwards, and waitpid(-1) would wait for any child.
    close(toChild_);
    toChild_ = -1;
    int status = waitProcess(pid_);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double callgrindInstructions(const std::string &file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // The first matching line decides, and atof reads just the first number after the colon:
        // "totals: 123456 789" gives 123456.
        if (line.compare(0, 8, "summary:") == 0 || line.compare(0, 7, "totals:") == 0)
            return std::atof(line.c_str() + line.find(':') + 1);
    }
    return -1;
}

} // namespace zelbench
